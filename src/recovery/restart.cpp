// Restart with verified ports: check the owner, stop its launch tree, wait for the tree to exit and
// its ports to be free, relaunch the recorded command under the supervisor, verify the new tree.
#include "recovery/restart.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "capture/alive.hpp"
#include "capture/port_free.hpp"
#include "capture/supervisor.hpp"
#include "recovery/safety.hpp"
#include "recovery/service.hpp"
#include "timeline/ancestry.hpp"
#include "timeline/process_tree.hpp"

namespace kelvane::recovery {
namespace {

using records::PortEntry;
using records::ProcessIdentity;
using std::chrono::steady_clock;
using Members = std::unordered_set<ProcessIdentity, records::ProcessIdentityHash>;

Members identities(const std::vector<timeline::process_tree::TreeMember>& tree) {
  Members members;
  for (const auto& member : tree) members.insert(member.identity);
  return members;
}

std::optional<ProcessIdentity> known_owner(const PortEntry& entry) {
  if (!entry.pid || !entry.startedAt || *entry.startedAt == 0) return std::nullopt;
  return ProcessIdentity{*entry.pid, *entry.startedAt};
}

bool owned_by(const PortEntry& entry, const Members& members) {
  const auto owner = known_owner(entry);
  return owner && members.contains(*owner);
}

// The ports the members hold in this scan, ascending, each once.
std::set<std::uint16_t> owned_ports(const std::vector<PortEntry>& entries, const Members& members) {
  std::set<std::uint16_t> ports;
  for (const auto& entry : entries)
    if (owned_by(entry, members)) ports.insert(entry.port);
  return ports;
}

std::string joined(const std::set<std::uint16_t>& ports) { return fmt::format("{}", fmt::join(ports, ", ")); }

// Whether the new tree holds the port alone, over TCP, for the context's project.
bool reopened(std::uint16_t port, const std::vector<PortEntry>& entries, const ProcessIdentity& launched,
              const std::optional<std::string>& project) {
  bool any = false;
  for (const auto& entry : entries) {
    if (entry.port != port) continue;
    any = true;
    if (entry.protocol != "TCP") return false;
    const auto root = entry.project ? std::optional(entry.project->rootPath) : std::nullopt;
    if (root != project) return false;
    if (known_owner(entry) == launched) continue;
    const auto ancestors = timeline::ancestry::ancestors(entry);
    if (std::none_of(ancestors.begin(), ancestors.end(),
                     [&](const auto& ancestor) { return ancestor.identity == launched; }))
      return false;
  }
  return any;
}

// Notes a status of an id that names no context, dropping the oldest such statuses beyond the bound.
void keep_bounded(Store& store, const std::string& id) {
  std::erase(store.unknown, id);
  store.unknown.push_back(id);
  while (store.unknown.size() > kMaxUnknownStatuses) {
    if (!store.contexts.contains(store.unknown.front())) store.statuses.erase(store.unknown.front());
    store.unknown.pop_front();
  }
}

}  // namespace

std::expected<void, std::string> Recovery::relaunchable(const HeldContext& held) const {
  if (!held.capture) return std::unexpected(held.context->reason);
  if (auto valid = safety::validate_launch(*held.context, *held.capture, held.directory); !valid) return valid;
  return capture::supervisor::launchable(*held.capture, output_dir_);
}

void Recovery::progress(const std::string& id, RecoveryStatus& built, RecoveryState state, const char* message) {
  built.state = state;
  built.message = message;
  update(id, state, message);
}

std::expected<RecoveryStatus, std::string> Recovery::restart(const std::string& id, const ProcessIdentity& identity,
                                                             std::uint16_t port, bool force) {
  std::unique_lock operation(operation_lock_, std::try_to_lock);
  if (!operation.owns_lock()) return std::unexpected(std::string(kAnotherRecovery));
  RecoveryStatus built{RecoveryState::Validating, restart::kValidating, identity.pid, std::nullopt, {port}, {}};
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    (*store)->statuses.insert_or_assign(id, built);
  }
  // Pinned for the whole restart: the restart's own scans prune contexts whose root has ended,
  // and this one's old root is about to.
  std::optional<ContextPin> pin;
  if (auto pinned = pin_context(id)) pin.emplace(std::move(*pinned));

  if (auto done = restart_inner(id, identity, port, force, built); !done) {
    built.state = done.error().state;
    built.message = done.error().message;
    update(id, built.state, built.message);
    return std::unexpected(std::move(done.error().message));
  }
  if (auto final_status = status(id)) return *final_status;
  return built;
}

std::expected<void, Recovery::Failure> Recovery::restart_inner(const std::string& id, const ProcessIdentity& identity,
                                                               std::uint16_t port, bool force, RecoveryStatus& built) {
  using State = RecoveryState;
  const auto fail = [](State state, std::string message) { return std::unexpected(Failure{state, std::move(message)}); };

  HeldContext held;
  const auto take = [&](bool first_look) -> std::expected<void, Failure> {
    auto store = store_.lock();
    if (!store) return fail(State::CommandNotRecoverable, kRecoveryUnavailable);
    const auto found = (*store)->contexts.find(id);
    if (found == (*store)->contexts.end()) {
      if (first_look) keep_bounded(**store, id);
      return fail(State::CommandNotRecoverable, restart::kContextExpired);
    }
    if (!found->second.capture) return fail(State::CommandNotRecoverable, found->second.context->reason);
    held = found->second;
    return {};
  };
  if (auto taken = take(true); !taken) return taken;

  // The owner as the user saw it, still on the port.
  auto first = scan();
  if (!first) return fail(State::ProcessChanged, first.error());
  const auto owner = std::find_if(first->begin(), first->end(), [&](const PortEntry& entry) {
    return entry.port == port && identity.startedAt != 0 && known_owner(entry) == identity;
  });
  if (owner == first->end()) return fail(State::ProcessChanged, restart::kOwnerChanged);
  // The context as that scan left it: the scan attributes the project of a server that has only
  // just appeared.
  if (auto taken = take(false); !taken) return taken;
  const records::DisplayLaunchContext& context = *held.context;
  const capture::Capture& command = *held.capture;

  // Everything that could refuse the relaunch, before anything is stopped: the command, its
  // directory, the relaunch itself. A directory moved or replaced gives its own reason, not the
  // project's change it brings along.
  if (auto runnable = relaunchable(held); !runnable) return fail(State::CommandNotRecoverable, runnable.error());
  const auto owner_root = owner->project ? std::optional(owner->project->rootPath) : std::nullopt;
  if (owner_root != context.projectId) return fail(State::ProcessChanged, restart::kProjectChanged);

  auto tree = safety::validate(*owner, context, command, held.directory, held.rootTicks);
  if (!tree) return fail(State::CommandNotRecoverable, tree.error());
  const Members members = identities(*tree);
  const auto expected = owned_ports(*first, members);
  for (const auto& entry : *first)
    if (expected.contains(entry.port) && (entry.protocol != "TCP" || !owned_by(entry, members)))
      return fail(State::ProcessChanged, restart::kSharedPort);
  built.ports.assign(expected.begin(), expected.end());
  {
    auto store = store_.lock();
    if (!store) return fail(State::CommandNotRecoverable, kRecoveryUnavailable);
    if (const auto found = (*store)->statuses.find(id); found != (*store)->statuses.end())
      found->second.ports = built.ports;
  }

  // Nothing may have changed since the check: the tree, the ports it holds, who holds them.
  auto again = timeline::process_tree::inspect_tree(context.launchRoot);
  if (!again) return fail(State::ProcessChanged, again.error());
  if (identities(*again) != members) return fail(State::ProcessChanged, restart::kTreeChanged);
  auto second = scan();
  if (!second) return fail(State::ProcessChanged, second.error());
  if (owned_ports(*second, members) != expected) return fail(State::ProcessChanged, restart::kPortsChanged);
  for (const auto port_number : expected) {
    bool held = false;
    for (const auto& entry : *second) {
      if (entry.port != port_number) continue;
      held = true;
      if (!owned_by(entry, members)) return fail(State::ProcessChanged, restart::kOwnershipChanged);
    }
    if (!held) return fail(State::ProcessChanged, restart::kOwnershipChanged);
  }

  progress(id, built, State::Terminating, restart::kTerminating);
  if (auto stopped = safety::stop(*tree, force, held.rootTicks); !stopped)
    return fail(State::TerminationFailed, stopped.error());

  progress(id, built, State::WaitingForExit, restart::kWaitingForExit);
  const auto exit_deadline = steady_clock::now() + restart::kExitWait;
  while (safety::any_alive(*tree, held.rootTicks)) {
    if (steady_clock::now() >= exit_deadline) return fail(State::TerminationFailed, restart::kTreeDidNotExit);
    std::this_thread::sleep_for(restart::kExitPoll);
  }

  progress(id, built, State::WaitingForPortRelease, restart::kWaitingForRelease);
  const auto release_deadline = steady_clock::now() + restart::kReleaseWait;
  for (;;) {
    auto entries = scan();
    if (!entries) return fail(State::PortNotReleased, entries.error());
    if (std::all_of(expected.begin(), expected.end(),
                    [&](std::uint16_t free_port) { return capture::port_free(free_port, *entries); }))
      break;
    if (steady_clock::now() >= release_deadline) return fail(State::PortNotReleased, restart::kNotReleased);
    std::this_thread::sleep_for(restart::kReleasePoll);
  }

  if (auto valid = command.validate(); !valid) return fail(State::CommandNotRecoverable, valid.error());
  progress(id, built, State::Relaunching, restart::kRelaunching);
  auto launched = capture::supervisor::launch(command, output_dir_, supervisor_);
  if (!launched) return fail(State::LaunchFailed, launched.error());
  const ProcessIdentity started = launched->identity;

  // From here on the context names the new launch, whatever comes next.
  built.newPid = started.pid;
  std::optional<records::DisplayLaunchContext> relaunched;
  if (auto store = store_.lock()) {
    (*store)->outputs.insert_or_assign(id, launched->log.string());
    if (const auto found = (*store)->statuses.find(id); found != (*store)->statuses.end())
      found->second.newPid = started.pid;
    if (const auto found = (*store)->contexts.find(id); found != (*store)->contexts.end()) {
      found->second.change([&](records::DisplayLaunchContext& context) {
        context.launchRoot = started;
        context.relaunchedAt = base::now();
        context.recoveryConfidence = records::RecoveryConfidence::Exact;
      });
      (void)persist(*found->second.context);
      relaunched = *found->second.context;
    }
  }
  if (relaunched) {
    auto persistence = persistence_.lock();
    if (persistence && **persistence) (void)(**persistence)->start_run(*relaunched);
  }

  progress(id, built, State::VerifyingProcess, restart::kVerifyingProcess);
  if (started.startedAt == 0 || !capture::alive(started))
    return fail(State::LaunchFailed, restart::kExitedBeforeVerified);

  progress(id, built, State::VerifyingPort, restart::kVerifyingPort);
  const auto verify_deadline = steady_clock::now() + restart::kVerifyWait;
  int good = 0;
  std::vector<PortEntry> last;
  for (;;) {
    auto entries = scan();
    if (!entries) return fail(State::ExpectedPortNotOpened, entries.error());
    const bool running = capture::alive(started);
    const bool holds = std::all_of(expected.begin(), expected.end(), [&](std::uint16_t open_port) {
      return reopened(open_port, *entries, started, context.projectId);
    });
    if (running && holds) {
      if (++good == restart::kGoodScansNeeded) {
        last = std::move(*entries);
        break;
      }
    } else {
      good = 0;
    }
    if (!running || steady_clock::now() >= verify_deadline)
      return fail(State::ExpectedPortNotOpened,
                  fmt::format("Process relaunched, but expected ports {} did not reopen reliably. View output, "
                              "inspect the process, or open a terminal.",
                              joined(expected)));
    std::this_thread::sleep_for(restart::kVerifyPoll);
  }

  const auto on_port = std::find_if(last.begin(), last.end(), [&](const PortEntry& entry) { return entry.port == port; });
  const std::uint32_t new_pid = on_port != last.end() && on_port->pid ? *on_port->pid : started.pid;
  built.newPid = new_pid;
  if (auto store = store_.lock())
    if (const auto found = (*store)->statuses.find(id); found != (*store)->statuses.end())
      found->second.newPid = new_pid;
  const std::string done =
      fmt::format("Restarted successfully. PID {} → {}. Verified ports {}.", identity.pid, new_pid, joined(expected));
  built.state = State::Running;
  built.message = done;
  update(id, State::Running, done);
  return {};
}

}  // namespace kelvane::recovery
