// Run again and the profile test: start a command without stopping anything, under the relaunch
// supervisor, and verify that the new process tree opens the expected ports.
#include "recovery/run_again.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "capture/alive.hpp"
#include "capture/configured_ports.hpp"
#include "capture/display_context.hpp"
#include "capture/launchers.hpp"
#include "capture/port_free.hpp"
#include "capture/supervisor.hpp"
#include "recovery/profiles.hpp"
#include "recovery/safety.hpp"
#include "recovery/service.hpp"
#include "timeline/ancestry.hpp"

namespace kelvane::recovery {
namespace run_again {

std::vector<std::uint16_t> expected_ports(const std::vector<std::uint16_t>& configured,
                                          const std::vector<CommandRun>& runs, const std::string& id) {
  std::set<std::uint16_t> ports(configured.begin(), configured.end());
  if (!ports.empty()) return {ports.begin(), ports.end()};
  std::vector<std::set<std::uint16_t>> observed;
  for (const auto& run : runs) {
    if (run.launchContextId != id || run.observedPorts.empty()) continue;
    std::set<std::uint16_t> seen;
    for (const auto& port : run.observedPorts) seen.insert(port.port);
    observed.push_back(std::move(seen));
    if (observed.size() == kNarrowingRuns) break;
  }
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

}  // namespace run_again

namespace {

using records::PortEntry;
using records::ProcessIdentity;
using std::chrono::steady_clock;

std::optional<ProcessIdentity> owner_of(const PortEntry& entry) {
  if (!entry.pid || !entry.startedAt || *entry.startedAt == 0) return std::nullopt;
  return ProcessIdentity{*entry.pid, *entry.startedAt};
}

// The entry's owner is the launched process or was started by it.
bool owned_by_launch(const PortEntry& entry, const ProcessIdentity& launched) {
  if (owner_of(entry) == launched) return true;
  const auto ancestors = timeline::ancestry::ancestors(entry);
  return std::any_of(ancestors.begin(), ancestors.end(),
                     [&](const auto& ancestor) { return ancestor.identity == launched; });
}

// Every expected port is held, only over TCP, only by the new tree (and, when `project` is given,
// only for that project).
bool holds_all(const std::vector<PortEntry>& entries, const std::vector<std::uint16_t>& ports,
               const ProcessIdentity& launched, const std::optional<std::string>& project) {
  for (const auto port : ports) {
    bool any = false;
    for (const auto& entry : entries) {
      if (entry.port != port) continue;
      any = true;
      if (entry.protocol != "TCP" || !owned_by_launch(entry, launched)) return false;
      if (project && (!entry.project || entry.project->rootPath != *project)) return false;
    }
    if (!any) return false;
  }
  return true;
}

// Waits up to 20 s for three good scans in a row, 300 ms apart; a scan's failure ends the wait
// with its text.
std::expected<bool, std::string> verify(Recovery& recovery, const std::vector<std::uint16_t>& ports,
                                        const ProcessIdentity& launched, const std::optional<std::string>& project) {
  const auto deadline = steady_clock::now() + run_again::kVerifyWait;
  int good = 0;
  for (;;) {
    auto entries = recovery.scan();
    if (!entries) return std::unexpected(entries.error());
    const bool running = capture::alive(launched);
    if (running && holds_all(*entries, ports, launched, project)) {
      if (++good == run_again::kGoodScansNeeded) return true;
    } else {
      good = 0;
    }
    if (!running || steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(run_again::kVerifyPoll);
  }
}

}  // namespace

template <class Match>
std::expected<bool, std::string> Recovery::any_alive(Match match) {
  std::vector<std::pair<ProcessIdentity, std::optional<std::uint64_t>>> roots;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    for (const auto& [id, held] : (*store)->contexts)
      if (match(*held.context)) roots.emplace_back(held.context->launchRoot, held.rootTicks);
  }
  return std::any_of(roots.begin(), roots.end(), [](const auto& root) { return capture::alive(root.first, root.second); });
}

std::expected<RecoveryStatus, std::string> Recovery::run_again(const std::string& id, bool confirmed) {
  // Pinned before it is restored: the scans below prune contexts whose root has ended, and this
  // one's has; it must still be there when the launch is recorded on it.
  auto pin = pin_id(id);
  if (!pin) return std::unexpected(pin.error());
  if (auto restored = restore_record(id); !restored) return std::unexpected(restored.error());
  std::unique_lock operation(operation_lock_, std::try_to_lock);
  if (!operation.owns_lock()) return std::unexpected(std::string(kAnotherRecovery));
  return run_again_locked(id, confirmed);
}

std::expected<RecoveryStatus, std::string> Recovery::run_again_locked(const std::string& id, bool confirmed) {
  using State = RecoveryState;
  records::DisplayLaunchContext context;
  capture::Capture command;
  std::optional<capture::DirectoryIdentity> directory;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    const auto found = (*store)->contexts.find(id);
    if (found == (*store)->contexts.end()) return std::unexpected(std::string(kLaunchContextUnavailable));
    if (!found->second.capture) return std::unexpected(found->second.context->reason);
    context = *found->second.context;
    command = *found->second.capture;
    directory = found->second.directory;
  }
  {
    auto persistence = persistence_.lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(kStorageUnavailable));
    auto exact = (**persistence)->execution(id);
    if (!exact) return std::unexpected(exact.error());
    if (*exact)
      if (auto same = (*exact)->validate_directory(); !same) return std::unexpected(same.error());
  }
  if (auto valid = safety::validate_launch(context, command, directory); !valid) return std::unexpected(valid.error());
  if (context.source != records::Source::UserDefined && !confirmed && !capture::launchers::supported(command.argv))
    return std::unexpected(std::string(run_again::kConfirmationRequired));
  auto running = any_alive([&](const records::DisplayLaunchContext& held) { return held.fingerprint == context.fingerprint; });
  if (!running) return std::unexpected(running.error());
  if (*running) return std::unexpected(fmt::format(run_again::kAlreadyRunning, context.command));

  std::vector<std::uint16_t> expected;
  {
    auto persistence = persistence_.lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
    auto runs = (**persistence)->runs(kRunsRead);
    if (!runs) return std::unexpected(runs.error());
    expected = run_again::expected_ports(capture::launch_context::configured_ports(command), *runs, id);
  }
  auto entries = scan();
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (!std::binary_search(expected.begin(), expected.end(), entry.port)) continue;
    const std::string owner = entry.project ? entry.project->name : entry.process;
    return std::unexpected(fmt::format(run_again::kPortOwned, context.command, entry.port, owner));
  }

  RecoveryStatus built{State::Relaunching, fmt::format(run_again::kStarting, context.command), context.launchRoot.pid,
                       std::nullopt, expected, {}};
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    (*store)->statuses.insert_or_assign(id, built);
  }
  auto launched = capture::supervisor::launch(command, output_dir_, supervisor_);
  if (!launched) {
    update(id, State::LaunchFailed, launched.error());
    return std::unexpected(launched.error());
  }
  const ProcessIdentity started = launched->identity;

  context.launchRoot = started;
  context.relaunchedAt = base::now();
  context.recoveryConfidence = records::RecoveryConfidence::Exact;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    const auto found = (*store)->contexts.find(id);
    if (found == (*store)->contexts.end()) return std::unexpected(std::string(kLaunchContextUnavailable));
    found->second = HeldContext{context, command};
    (*store)->ended.erase(id);
    (*store)->outputs.insert_or_assign(id, launched->log.string());
    if (const auto status = (*store)->statuses.find(id); status != (*store)->statuses.end())
      status->second.newPid = started.pid;
  }
  if (auto saved = persist(context); !saved) return std::unexpected(saved.error());
  {
    auto persistence = persistence_.lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
    if (auto run = (**persistence)->start_run(context); !run) return std::unexpected(run.error());
  }

  // Results of the run's bookkeeping from here on are ignored, as the command runs either way.
  const auto finish = [&](CommandRunState state, std::string_view reason) {
    auto persistence = persistence_.lock();
    if (persistence && **persistence) (void)(**persistence)->finish_run(id, state, reason);
  };
  update(id, State::VerifyingProcess, run_again::kVerifyingProcess);
  if (started.startedAt == 0 || !capture::alive(started)) {
    finish(CommandRunState::Failed, run_again::kExitedRunReason);
    update(id, State::LaunchFailed, run_again::kExitedBeforeVerified);
    return std::unexpected(std::string(run_again::kExitedBeforeVerified));
  }

  const auto final_status = [&]() -> std::expected<RecoveryStatus, std::string> {
    if (auto current = status(id)) return *current;
    return std::unexpected(std::string(run_again::kStatusUnavailable));
  };
  if (expected.empty()) {
    {
      auto persistence = persistence_.lock();
      if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
      if (auto marked = (**persistence)->mark_unverified(id, std::nullopt); !marked)
        return std::unexpected(marked.error());
    }
    update(id, State::Unverified, fmt::format(run_again::kNoPortStarted, context.command));
    return final_status();
  }

  update(id, State::VerifyingPort, run_again::kVerifyingPort);
  auto verified = verify(*this, expected, started, std::nullopt);
  if (!verified) return std::unexpected(verified.error());
  if (*verified) {
    update(id, State::Running, fmt::format(run_again::kVerified, context.command, run_again::colon_ports(expected)));
    return final_status();
  }
  const std::string message = fmt::format(run_again::kNotVerified, run_again::colon_ports(expected));
  if (capture::alive(started)) {
    auto persistence = persistence_.lock();
    if (persistence && **persistence) (void)(**persistence)->mark_unverified(id, message);
  } else {
    finish(CommandRunState::Failed, message);
  }
  update(id, State::ExpectedPortNotOpened, message);
  return std::unexpected(message);
}

std::expected<std::pair<std::string, RecoveryStatus>, std::string> Recovery::test_profile(const std::string& project,
                                                                                          std::uint16_t port) {
  std::unique_lock operation(operation_lock_, std::try_to_lock);
  if (!operation.owns_lock()) return std::unexpected(std::string(kAnotherRecovery));
  std::optional<ContextPin> pin;
  return test_profile_locked(project, port, pin);
}

std::expected<std::pair<std::string, RecoveryStatus>, std::string> Recovery::test_profile_locked(
    const std::string& project, std::uint16_t port, std::optional<ContextPin>& pin) {
  using State = RecoveryState;
  const auto saved = profile(project);
  if (!saved) return std::unexpected(std::string(run_again::kNoProfile));
  if (!engine_) return std::unexpected(std::string(projects::engine::kUnavailable));
  if (auto known = engine_->known(project); !known) return std::unexpected(known.error());
  auto command = profile_capture(*saved);
  if (!command) return std::unexpected(command.error());
  auto entries = scan();
  if (!entries) return std::unexpected(entries.error());
  const bool in_use = std::any_of(entries->begin(), entries->end(), [&](const PortEntry& entry) {
    return entry.project && entry.project->rootPath == project;
  });
  if (in_use || !capture::port_free(port, *entries)) return std::unexpected(std::string(run_again::kProjectRunning));
  auto running = any_alive([&](const records::DisplayLaunchContext& held) { return held.projectId == project; });
  if (!running) return std::unexpected(running.error());
  if (*running) return std::unexpected(std::string(run_again::kLaunchStillRunning));

  // No launch root yet: {0, 0} never verifies, so nothing is ever taken for this launch's tree
  // before it has started.
  auto context = capture::launch_context::from_capture(*command, ProcessIdentity{0, 0}, records::Source::UserDefined);
  if (auto stored = persist_capture(context, *command); !stored) return std::unexpected(stored.error());
  auto launched = capture::supervisor::launch(*command, output_dir_, supervisor_);
  if (!launched) return std::unexpected(launched.error());
  const ProcessIdentity started = launched->identity;
  context.launchRoot = started;
  context.relaunchedAt = base::now();
  (void)persist(context);

  const std::string id = context.id;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    if ((*store)->contexts.size() >= kMaxContexts) prune(**store);
    // Pinned before anything else can see it, so that no scan of the test prunes it.
    ++(*store)->pinned[id];
    pin.emplace(ContextPin(shared_from_this(), id));
    (*store)->contexts.insert_or_assign(id, HeldContext{context, *command});
    (*store)->outputs.insert_or_assign(id, launched->log.string());
    (*store)->statuses.insert_or_assign(
        id, RecoveryStatus{State::VerifyingPort, fmt::format(run_again::kTesting, port), 0, started.pid, {port}, {}});
  }
  {
    std::optional<records::DisplayLaunchContext> copy;
    if (auto store = store_.lock())
      if (const auto found = (*store)->contexts.find(id); found != (*store)->contexts.end())
        copy = *found->second.context;
    if (copy) {
      auto persistence = persistence_.lock();
      if (persistence && **persistence) (void)(**persistence)->start_run(*copy);
    }
  }

  auto verified = verify(*this, {port}, started, project);
  if (!verified)
    update(id, State::ExpectedPortNotOpened, verified.error());
  else if (*verified)
    update(id, State::Running, fmt::format(run_again::kTestVerified, port));
  else
    update(id, State::ExpectedPortNotOpened, fmt::format(run_again::kTestNotVerified, port));
  auto final_status = status(id);
  if (!final_status) return std::unexpected(std::string(run_again::kStatusUnavailable));
  return std::pair{id, std::move(*final_status)};
}

}  // namespace kelvane::recovery
