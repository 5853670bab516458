/*
 * Starts a recorded command again without stopping anything, then checks that the new process tree
 * holds the ports it is expected to use. Control goes from `run`, which pins and restores the
 * context and takes the operation lock, to `run_locked`, which makes every check that can refuse
 * before it launches. The expected ports, worked out from the command's configuration or its
 * earlier runs, serve twice: they must be free before the launch and held by the new tree after
 * it. Progress goes to the id's status and the outcome to the run history.
 */
#include "recovery/run_again.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "capture/alive.hpp"
#include "capture/configured_ports.hpp"
#include "capture/launchers.hpp"
#include "capture/supervisor.hpp"
#include "recovery/port_waits.hpp"
#include "recovery/safety.hpp"

namespace kelvane::recovery::run_again {

// With nothing configured, newest runs that saw {3000, 5173} and {3000} give {3000}. Runs that saw
// {3000} and {5173} share nothing, so the newest one's {3000} stands. The result must stay
// ascending, as `run_locked` searches it with a binary search.
std::vector<std::uint16_t> expected_ports(const std::vector<std::uint16_t>& configured,
                                          const std::vector<CommandRun>& runs, const std::string& id) {
  std::set<std::uint16_t> ports(configured.begin(), configured.end());
  if (!ports.empty()) return {ports.begin(), ports.end()};
  std::vector<std::set<std::uint16_t>> observed;
  for (const auto& run : runs) {
    // Runs of other contexts and runs that saw no port are passed over before the count, so they
    // use up none of the `kNarrowingRuns` places.
    if (run.launchContextId != id || run.observedPorts.empty()) continue;
    std::set<std::uint16_t> seen;
    for (const auto& port : run.observedPorts) seen.insert(port.port);
    observed.push_back(std::move(seen));
    if (observed.size() == kNarrowingRuns) break;
  }
  // No configured and no observed port gives an empty list, which `run_locked` takes as nothing to
  // verify, not as an error.
  if (observed.empty()) return {};
  std::set<std::uint16_t> candidates = observed.front();
  if (observed.size() >= 2) {
    std::set<std::uint16_t> common;
    for (const auto port : candidates)
      if (std::all_of(observed.begin(), observed.end(), [&](const auto& seen) { return seen.contains(port); }))
        common.insert(port);
    if (!common.empty()) candidates = std::move(common);
  }
  return {candidates.begin(), candidates.end()};
}

std::string colon_ports(const std::vector<std::uint16_t>& ports) {
  std::string text;
  for (const auto port : ports) {
    if (!text.empty()) text += ", ";
    text += fmt::format(":{}", port);
  }
  return text;
}

namespace {

using records::ProcessIdentity;
using State = RecoveryState;

// Run again once its id is pinned and the operation lock is held.
std::expected<RecoveryStatus, std::string> run_locked(Recovery& recovery, const std::string& id, bool confirmed) {
  // Copies for the steps below; the launch details are later written to this `context` first and
  // then stored, persisted and recorded from it.
  records::DisplayLaunchContext context;
  capture::Capture command;
  std::optional<capture::DirectoryIdentity> directory;
  {
    auto held = recovery.held(id);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::unexpected(std::string(kLaunchContextUnavailable));
    if (!(*held)->capture) return std::unexpected((*held)->context->reason);
    context = *(*held)->context;
    command = *(*held)->capture;
    directory = (*held)->directory;
  }
  {
    auto persistence = recovery.persistence().lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(kStorageUnavailable));
    auto exact = (**persistence)->execution(id);
    if (!exact) return std::unexpected(exact.error());
    // An id with no stored execution passes here; only one that exists has its directory
    // validated.
    if (*exact)
      if (auto same = (*exact)->validate_directory(); !same) return std::unexpected(same.error());
  }
  if (auto valid = safety::validate_launch(context, command, directory); !valid) return std::unexpected(valid.error());
  // A user-defined command or one the launchers support needs no confirmation. Any other is
  // refused before it starts, and a second call with `confirmed` set gets past this point.
  if (context.source != records::Source::UserDefined && !confirmed && !capture::launchers::supported(command.argv))
    return std::unexpected(std::string(kConfirmationRequired));
  // Compared by fingerprint, not by id, so the same command alive under another context also
  // refuses the run.
  auto running = recovery.any_alive([&](const records::DisplayLaunchContext& held) { return held.fingerprint == context.fingerprint; });
  if (!running) return std::unexpected(running.error());
  if (*running) return std::unexpected(fmt::format(kAlreadyRunning, context.command));

  std::vector<std::uint16_t> expected;
  {
    auto persistence = recovery.persistence().lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
    auto runs = (**persistence)->runs(kRunsRead);
    if (!runs) return std::unexpected(runs.error());
    expected = run_again::expected_ports(capture::configured_ports(command), *runs, id);
  }
  auto entries = recovery.scan();
  if (!entries) return std::unexpected(entries.error());
  // Any entry on an expected port refuses the run, whatever its protocol or owner, since the old
  // tree is not there to be stopped. With no expected ports the loop refuses nothing.
  for (const auto& entry : *entries) {
    if (!std::binary_search(expected.begin(), expected.end(), entry.port)) continue;
    const std::string owner = entry.project ? entry.project->name : entry.process;
    return std::unexpected(fmt::format(kPortOwned, context.command, entry.port, owner));
  }

  // The status starts with the old root's pid and no new one. The refusals above return before it
  // is started, so their reason is in the returned error.
  RecoveryStatus built{State::Relaunching, fmt::format(kStarting, context.command), context.launchRoot.pid,
                       std::nullopt, expected, {}};
  if (auto started = recovery.start_status(id, std::move(built)); !started) return std::unexpected(started.error());
  auto launched = capture::supervisor::launch(command, recovery.output_dir(), recovery.supervisor());
  if (!launched) {
    recovery.update(id, State::LaunchFailed, launched.error());
    return std::unexpected(launched.error());
  }
  // From here on the command has been launched, and nothing below stops it: an error returned
  // after this point does not mean that nothing was started.
  const ProcessIdentity started = launched->identity;

  context.launchRoot = started;
  context.relaunchedAt = base::now();
  context.recoveryConfidence = records::RecoveryConfidence::Exact;
  {
    auto store = recovery.store().lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    const auto found = (*store)->contexts.find(id);
    if (found == (*store)->contexts.end()) return std::unexpected(std::string(kLaunchContextUnavailable));
    found->second = HeldContext{context, command};
    (*store)->ended.erase(id);
    (*store)->outputs.insert_or_assign(id, launched->log.string());
    if (const auto status = (*store)->statuses.find(id); status != (*store)->statuses.end())
      status->second.newPid = started.pid;
  }
  // The store's lock has gone out of scope by now. Unlike in a restart, a failure to persist the
  // context or to start its run ends the call with an error.
  if (auto saved = recovery.persist(context); !saved) return std::unexpected(saved.error());
  {
    auto persistence = recovery.persistence().lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
    // The run has to be started before `finish_run` or `mark_unverified` below, which name it only
    // by the context's id.
    if (auto run = (**persistence)->start_run(context); !run) return std::unexpected(run.error());
  }

  // Results of the run's bookkeeping from here on are ignored, as the command runs either way.
  const auto finish = [&](CommandRunState state, std::string_view reason) {
    auto persistence = recovery.persistence().lock();
    if (persistence && **persistence) (void)(**persistence)->finish_run(id, state, reason);
  };
  recovery.update(id, State::VerifyingProcess, kVerifyingProcess);
  // A start time of zero counts as an exit too, as the pid alone could not tell this process from
  // a later one that reuses it.
  if (started.startedAt == 0 || !capture::alive(started)) {
    finish(CommandRunState::Failed, kExitedRunReason);
    recovery.update(id, State::LaunchFailed, kExitedBeforeVerified);
    return std::unexpected(std::string(kExitedBeforeVerified));
  }

  const auto final_status = [&]() -> std::expected<RecoveryStatus, std::string> {
    if (auto current = recovery.status(id)) return *current;
    return std::unexpected(std::string(kStatusUnavailable));
  };
  // Without a port to wait for, the check that the root is alive is all there is, so the call
  // succeeds with the state `Unverified` rather than `Running`.
  if (expected.empty()) {
    {
      auto persistence = recovery.persistence().lock();
      if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
      if (auto marked = (**persistence)->mark_unverified(id, std::nullopt); !marked)
        return std::unexpected(marked.error());
    }
    recovery.update(id, State::Unverified, fmt::format(kNoPortStarted, context.command));
    return final_status();
  }

  recovery.update(id, State::VerifyingPort, kVerifyingPort);
  // Ports count as held only while the launched root is alive, and each look also reports when it
  // no longer is. Unlike in a restart, the entry's project is not compared.
  auto verified = port_waits::until_held([&] { return recovery.scan(); }, [&](const port_waits::Entries& entries) {
    const bool running = capture::alive(started);
    const bool holds = port_waits::holds_each(
        entries, expected, [&](const records::PortEntry& entry) { return port_waits::started_by(entry, started); });
    return port_waits::Look{running && holds, !running};
  }, recovery.verification());
  if (!verified) return std::unexpected(verified.error());
  if (verified->ending == port_waits::Ending::Held) {
    recovery.update(id, State::Running, fmt::format(kVerified, context.command, run_again::colon_ports(expected)));
    return final_status();
  }
  // Reached both when the root has exited and when it runs without its ports. Asking again whether
  // it is alive decides the history: a live one is marked unverified, an ended one finished as
  // failed. The status and the returned error are the same for both.
  const std::string message = fmt::format(kNotVerified, run_again::colon_ports(expected));
  if (capture::alive(started)) {
    auto persistence = recovery.persistence().lock();
    if (persistence && **persistence) (void)(**persistence)->mark_unverified(id, message);
  } else {
    finish(CommandRunState::Failed, message);
  }
  recovery.update(id, State::ExpectedPortNotOpened, message);
  return std::unexpected(message);
}

}  // namespace

// The pin and the operation lock are locals here, so both last until `run_locked` has returned,
// through the launch and the wait for the ports.
std::expected<RecoveryStatus, std::string> run(Recovery& recovery, const std::string& id, bool confirmed) {
  // Pinned before it is restored: the scans below prune contexts whose root has ended, and this
  // one's has; it must still be there when the launch is recorded on it.
  auto pin = recovery.pin_id(id);
  if (!pin) return std::unexpected(pin.error());
  if (auto restored = recovery.restore_record(id); !restored) return std::unexpected(restored.error());
  auto operation = recovery.try_operation();
  if (!operation.owns_lock()) return std::unexpected(std::string(kAnotherRecovery));
  return run_locked(recovery, id, confirmed);
}

}  // namespace kelvane::recovery::run_again
