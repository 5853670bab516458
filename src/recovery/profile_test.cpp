/*
 * Launches a project's saved command and watches whether the new process tree opens the expected
 * port. The entry point takes the operation lock without waiting and keeps it, with the pin on the
 * new context, for the whole test. Under the lock, the checks that can refuse come first, then the
 * context is stored, the command launched, the launch handed to the recovery service, and the port
 * polled. An error returned before the launch means that nothing was started; once polling begins,
 * its outcome is recorded as the context's status.
 */
#include "recovery/profile_test.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "capture/alive.hpp"
#include "capture/display_context.hpp"
#include "capture/port_free.hpp"
#include "capture/supervisor.hpp"
#include "recovery/port_waits.hpp"
#include "recovery/profiles.hpp"
#include "recovery/run_again.hpp"

namespace kelvane::recovery::profile_test {
namespace {

using records::PortEntry;
using records::ProcessIdentity;
using State = RecoveryState;

// The test once the operation lock is held; `pin` keeps the new context from its launch on.
std::expected<std::pair<std::string, RecoveryStatus>, std::string> run_locked(
    Recovery& recovery, const std::string& project, std::uint16_t port, std::optional<Recovery::ContextPin>& pin) {
  const auto saved = recovery.profile(project);
  if (!saved) return std::unexpected(std::string(kNoProfile));
  if (auto known = recovery.known_project(project); !known) return std::unexpected(known.error());
  auto command = profile_capture(*saved);
  if (!command) return std::unexpected(command.error());
  auto entries = recovery.scan();
  if (!entries) return std::unexpected(entries.error());
  // Matches the project on any port, not just the expected one: a project listening on 3000 blocks
  // a test for port 4000.
  const bool in_use = std::any_of(entries->begin(), entries->end(), [&](const PortEntry& entry) {
    return entry.project && entry.project->rootPath == project;
  });
  if (in_use || !capture::port_free(port, *entries)) return std::unexpected(std::string(kProjectRunning));
  // The scan lists only port entries, so a launch of this project that has opened no port is
  // looked for among the held contexts instead.
  auto running =
      recovery.any_alive([&](const records::DisplayLaunchContext& held) { return held.projectId == project; });
  if (!running) return std::unexpected(running.error());
  if (*running) return std::unexpected(std::string(kLaunchStillRunning));

  // No launch root yet: {0, 0} never verifies, so nothing is ever taken for this launch's tree
  // before it has started.
  auto context = capture::display::from_capture(*command, ProcessIdentity{0, 0}, records::Source::UserDefined);
  // Stored before the launch, so a failure to store ends the test while there is still no process
  // to account for.
  if (auto stored = recovery.persist_capture(context, *command); !stored) return std::unexpected(stored.error());
  auto launched = capture::supervisor::launch(*command, recovery.output_dir(), recovery.supervisor());
  if (!launched) return std::unexpected(launched.error());
  const ProcessIdentity started = launched->identity;
  // Replaces the {0, 0} placeholder with the real identity; the context is then persisted again
  // and copied into the held launch below.
  context.launchRoot = started;
  context.relaunchedAt = base::now();
  (void)recovery.persist(context);

  const std::string id = context.id;
  // The old pid is 0 because a test replaces no earlier process.
  auto held = recovery.hold_launch(
      HeldContext{context, *command}, launched->log.string(),
      RecoveryStatus{State::VerifyingPort, fmt::format(kTesting, port), 0, started.pid, {port}, {}});
  if (!held) return std::unexpected(held.error());
  pin.emplace(std::move(*held));
  {
    // The block releases the persistence lock before the polling below, which can last many
    // seconds. Failing to record the run does not fail the test.
    auto copy = recovery.held(id);
    if (copy && *copy) {
      auto persistence = recovery.persistence().lock();
      if (persistence && **persistence) (void)(**persistence)->start_run(*(*copy)->context);
    }
  }

  // The tree must be alive, and each entry on the port must come from it and carry this project's
  // root path. A port opened by the new tree but attributed to another project does not count. As
  // `held` includes `alive`, one look can never be both held and ended.
  auto verified = port_waits::until_held([&] { return recovery.scan(); }, [&](const port_waits::Entries& found) {
    const bool alive = capture::alive(started);
    const bool holds = port_waits::holds_each(found, {port}, [&](const PortEntry& entry) {
      return port_waits::started_by(entry, started) && entry.project && entry.project->rootPath == project;
    });
    return port_waits::Look{alive && holds, !alive};
  }, recovery.verification());
  // A failed scan keeps its own text; an ended tree and a passed deadline share one message.
  if (!verified)
    recovery.update(id, State::ExpectedPortNotOpened, verified.error());
  else if (verified->ending == port_waits::Ending::Held)
    recovery.update(id, State::Running, fmt::format(kTestVerified, port));
  else
    recovery.update(id, State::ExpectedPortNotOpened, fmt::format(kTestNotVerified, port));
  auto final_status = recovery.status(id);
  if (!final_status) return std::unexpected(std::string(run_again::kStatusUnavailable));
  return std::pair{id, std::move(*final_status)};
}

}  // namespace

std::expected<std::pair<std::string, RecoveryStatus>, std::string> run(Recovery& recovery, const std::string& project,
                                                                       std::uint16_t port) {
  auto operation = recovery.try_operation();
  if (!operation.owns_lock()) return std::unexpected(std::string(kAnotherRecovery));
  // Declared after the lock and so destroyed before it: the pin is dropped while the operation is
  // still locked.
  std::optional<Recovery::ContextPin> pin;
  return run_locked(recovery, project, port, pin);
}

}  // namespace kelvane::recovery::profile_test
