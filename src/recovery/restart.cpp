// Restart with verified ports, in its steps: the checks before anything is stopped, the stop of the
// launch tree and the waits for its exit and its ports' release, the relaunch under the supervisor,
// and the verification of the new tree.
#include "recovery/restart.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "capture/alive.hpp"
#include "capture/supervisor.hpp"
#include "recovery/port_waits.hpp"
#include "recovery/safety.hpp"
#include "timeline/process_tree.hpp"

namespace kelvane::recovery::restart {
namespace {

using records::PortEntry;
using records::ProcessIdentity;
using State = RecoveryState;
using Members = std::unordered_set<ProcessIdentity, records::ProcessIdentityHash>;

struct Failure {
  State state;
  std::string message;
};
std::unexpected<Failure> fail(State state, std::string message) {
  return std::unexpected(Failure{state, std::move(message)});
}

Members identities(const std::vector<timeline::process_tree::TreeMember>& tree) {
  Members members;
  for (const auto& member : tree) members.insert(member.identity);
  return members;
}

bool owned_by(const PortEntry& entry, const Members& members) {
  const auto owner = entry.identity();
  return owner && members.contains(*owner);
}

// The ports the members hold in this scan, ascending, each once.
std::set<std::uint16_t> owned_ports(const std::vector<PortEntry>& entries, const Members& members) {
  std::set<std::uint16_t> ports;
  for (const auto& entry : entries)
    if (owned_by(entry, members)) ports.insert(entry.port);
  return ports;
}

std::optional<std::string> project_of(const PortEntry& entry) {
  return entry.project ? std::optional(entry.project->rootPath) : std::nullopt;
}

// The restart's status as it goes: in the service (while the id has one) and in `built` alike.
struct Progress {
  Recovery& recovery;
  const std::string& id;
  RecoveryStatus built;

  void step(State state, const char* message) {
    built.state = state;
    built.message = message;
    recovery.update(id, state, message);
  }
  void ports(const std::set<std::uint16_t>& ports) {
    built.ports.assign(ports.begin(), ports.end());
    recovery.edit_status(id, [&](RecoveryStatus& status) { status.ports = built.ports; });
  }
  void new_pid(std::uint32_t pid) {
    built.newPid = pid;
    recovery.edit_status(id, [&](RecoveryStatus& status) { status.newPid = pid; });
  }
};

// Notes a status of an id that names no context, dropping the oldest such statuses beyond the bound.
void keep_bounded(Store& store, const std::string& id) {
  std::erase(store.unknown, id);
  store.unknown.push_back(id);
  while (store.unknown.size() > kMaxUnknownStatuses) {
    if (!store.contexts.contains(store.unknown.front())) store.statuses.erase(store.unknown.front());
    store.unknown.pop_front();
  }
}

// What the checks found: the command to relaunch with what tells its root and directory from
// others (the root's start tick, the directory's identity), the tree to stop and the ports it holds.
struct Checked {
  records::DisplayLaunchContext context;
  capture::Capture command;
  std::optional<capture::DirectoryIdentity> directory;
  std::optional<std::uint64_t> rootTicks;
  std::vector<timeline::process_tree::TreeMember> tree;
  std::set<std::uint16_t> expected;
};

// The id's held context with its exact command, into `checked`.
std::expected<void, Failure> take(Recovery& recovery, const std::string& id, Checked& checked, bool first_look) {
  auto held = recovery.held(id);
  if (!held) return fail(State::CommandNotRecoverable, kRecoveryUnavailable);
  if (!*held) {
    if (auto store = recovery.store().lock(); first_look && store) keep_bounded(**store, id);
    return fail(State::CommandNotRecoverable, kContextExpired);
  }
  if (!(*held)->capture) return fail(State::CommandNotRecoverable, (*held)->context->reason);
  checked.context = *(*held)->context;
  checked.command = *(*held)->capture;
  checked.directory = (*held)->directory;
  checked.rootTicks = (*held)->rootTicks;
  return {};
}

// Whether the command can be run again as it was recorded, now: every check its relaunch could
// fail, made before anything is stopped for it.
std::expected<void, std::string> relaunchable(Recovery& recovery, const Checked& checked) {
  if (auto valid = safety::validate_launch(checked.context, checked.command, checked.directory); !valid) return valid;
  return capture::supervisor::launchable(checked.command, recovery.output_dir());
}

// Everything that is checked before anything is stopped: the context and its exact command, the
// owner as the user saw it (still on the port, still of the project), that the command can run
// again as recorded, the launch tree and its ports, and that none of it changed between two
// readings.
std::expected<Checked, Failure> check(Recovery& recovery, Progress& progress, const ProcessIdentity& identity,
                                      std::uint16_t port) {
  Checked checked;
  if (auto taken = take(recovery, progress.id, checked, true); !taken) return std::unexpected(std::move(taken.error()));

  auto first = recovery.scan();
  if (!first) return fail(State::ProcessChanged, first.error());
  const auto owner = std::find_if(first->begin(), first->end(), [&](const PortEntry& entry) {
    return entry.port == port && entry.identity() == identity;
  });
  if (owner == first->end()) return fail(State::ProcessChanged, kOwnerChanged);
  // The context as that scan left it: the scan attributes the project of a server that has only
  // just appeared.
  if (auto taken = take(recovery, progress.id, checked, false); !taken) return std::unexpected(std::move(taken.error()));
  const auto& context = checked.context;
  // A directory moved or replaced gives its own reason, not the project's change it brings along.
  if (auto runnable = relaunchable(recovery, checked); !runnable)
    return fail(State::CommandNotRecoverable, runnable.error());
  if (project_of(*owner) != context.projectId) return fail(State::ProcessChanged, kProjectChanged);

  auto tree = safety::validate(*owner, context, checked.command, checked.directory, checked.rootTicks);
  if (!tree) return fail(State::CommandNotRecoverable, tree.error());
  const Members members = identities(*tree);
  checked.expected = owned_ports(*first, members);
  for (const auto& entry : *first)
    if (checked.expected.contains(entry.port) && (entry.protocol != "TCP" || !owned_by(entry, members)))
      return fail(State::ProcessChanged, kSharedPort);
  progress.ports(checked.expected);

  // Nothing may have changed since the check: the tree, the ports it holds, who holds them.
  auto again = timeline::process_tree::inspect_tree(context.launchRoot);
  if (!again) return fail(State::ProcessChanged, again.error());
  if (identities(*again) != members) return fail(State::ProcessChanged, kTreeChanged);
  auto second = recovery.scan();
  if (!second) return fail(State::ProcessChanged, second.error());
  if (owned_ports(*second, members) != checked.expected) return fail(State::ProcessChanged, kPortsChanged);
  for (const auto port_number : checked.expected) {
    bool held = false;
    for (const auto& entry : *second) {
      if (entry.port != port_number) continue;
      held = true;
      if (!owned_by(entry, members)) return fail(State::ProcessChanged, kOwnershipChanged);
    }
    if (!held) return fail(State::ProcessChanged, kOwnershipChanged);
  }
  checked.tree = std::move(*tree);
  return checked;
}

// Stops the checked tree, waits for it to exit and for its ports to be free.
std::expected<void, Failure> stop(Recovery& recovery, Progress& progress, const Checked& checked, bool force) {
  progress.step(State::Terminating, kTerminating);
  if (auto stopped = safety::stop(checked.tree, force, checked.rootTicks); !stopped)
    return fail(State::TerminationFailed, stopped.error());

  progress.step(State::WaitingForExit, kWaitingForExit);
  if (!safety::until_exited(checked.tree, checked.rootTicks)) return fail(State::TerminationFailed, kTreeDidNotExit);

  progress.step(State::WaitingForPortRelease, kWaitingForRelease);
  const std::vector<std::uint16_t> ports(checked.expected.begin(), checked.expected.end());
  auto released = port_waits::until_released([&] { return recovery.scan(); }, ports);
  if (!released) return fail(State::PortNotReleased, released.error());
  if (*released != port_waits::Release::Freed) return fail(State::PortNotReleased, kNotReleased);
  return {};
}

// Relaunches the command under the supervisor; from here on the context names the new launch,
// whatever comes next. The new launch root.
std::expected<ProcessIdentity, Failure> relaunch(Recovery& recovery, Progress& progress, const Checked& checked) {
  if (auto valid = checked.command.validate(); !valid) return fail(State::CommandNotRecoverable, valid.error());
  progress.step(State::Relaunching, kRelaunching);
  auto launched = capture::supervisor::launch(checked.command, recovery.output_dir(), recovery.supervisor());
  if (!launched) return fail(State::LaunchFailed, launched.error());
  const ProcessIdentity started = launched->identity;

  progress.built.newPid = started.pid;
  std::optional<records::DisplayLaunchContext> relaunched;
  if (auto store = recovery.store().lock()) {
    (*store)->outputs.insert_or_assign(progress.id, launched->log.string());
    if (const auto found = (*store)->statuses.find(progress.id); found != (*store)->statuses.end())
      found->second.newPid = started.pid;
    if (const auto found = (*store)->contexts.find(progress.id); found != (*store)->contexts.end()) {
      found->second.change([&](records::DisplayLaunchContext& context) {
        context.launchRoot = started;
        context.relaunchedAt = base::now();
        context.recoveryConfidence = records::RecoveryConfidence::Exact;
      });
      (void)recovery.persist(*found->second.context);
      relaunched = *found->second.context;
    }
  }
  if (relaunched) {
    auto persistence = recovery.persistence().lock();
    if (persistence && **persistence) (void)(**persistence)->start_run(*relaunched);
  }
  return started;
}

// Waits until the new tree holds every expected port again, alone, over TCP, for the context's
// project; then the restart is done.
std::expected<void, Failure> verify(Recovery& recovery, Progress& progress, const Checked& checked,
                                    const ProcessIdentity& previous, const ProcessIdentity& started,
                                    std::uint16_t port) {
  progress.step(State::VerifyingProcess, kVerifyingProcess);
  if (started.startedAt == 0 || !capture::alive(started)) return fail(State::LaunchFailed, kExitedBeforeVerified);

  progress.step(State::VerifyingPort, kVerifyingPort);
  const std::vector<std::uint16_t> ports(checked.expected.begin(), checked.expected.end());
  const auto joined = fmt::format("{}", fmt::join(ports, ", "));
  auto verified = port_waits::until_held([&] { return recovery.scan(); }, [&](const port_waits::Entries& entries) {
    const bool running = capture::alive(started);
    const bool holds = port_waits::holds_each(entries, ports, [&](const PortEntry& entry) {
      return project_of(entry) == checked.context.projectId && port_waits::started_by(entry, started);
    });
    return port_waits::Look{running && holds, !running};
  }, recovery.verification());
  if (!verified) return fail(State::ExpectedPortNotOpened, verified.error());
  if (verified->ending != port_waits::Ending::Held)
    return fail(State::ExpectedPortNotOpened,
                fmt::format("Process relaunched, but expected ports {} did not reopen reliably. View output, "
                            "inspect the process, or open a terminal.",
                            joined));

  const auto& last = verified->last;
  const auto on_port = std::find_if(last.begin(), last.end(), [&](const PortEntry& entry) { return entry.port == port; });
  const std::uint32_t new_pid = on_port != last.end() && on_port->pid ? *on_port->pid : started.pid;
  progress.new_pid(new_pid);
  const std::string done =
      fmt::format("Restarted successfully. PID {} → {}. Verified ports {}.", previous.pid, new_pid, joined);
  progress.built.state = State::Running;
  progress.built.message = done;
  recovery.update(progress.id, State::Running, done);
  return {};
}

}  // namespace

std::expected<RecoveryStatus, std::string> run(Recovery& recovery, const std::string& id,
                                               const ProcessIdentity& identity, std::uint16_t port, bool force) {
  auto operation = recovery.try_operation();
  if (!operation.owns_lock()) return std::unexpected(std::string(kAnotherRecovery));
  Progress progress{recovery, id, {State::Validating, kValidating, identity.pid, std::nullopt, {port}, {}}};
  if (auto started = recovery.start_status(id, progress.built); !started) return std::unexpected(started.error());
  // Pinned for the whole restart: the restart's own scans prune contexts whose root has ended,
  // and this one's old root is about to.
  std::optional<Recovery::ContextPin> pin;
  if (auto pinned = recovery.pin_context(id)) pin.emplace(std::move(*pinned));

  auto done = [&]() -> std::expected<void, Failure> {
    auto checked = check(recovery, progress, identity, port);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (auto stopped = stop(recovery, progress, *checked, force); !stopped) return stopped;
    auto started = relaunch(recovery, progress, *checked);
    if (!started) return std::unexpected(std::move(started.error()));
    return verify(recovery, progress, *checked, identity, *started, port);
  }();
  if (!done) {
    progress.built.state = done.error().state;
    progress.built.message = done.error().message;
    recovery.update(id, progress.built.state, progress.built.message);
    return std::unexpected(std::move(done.error().message));
  }
  if (auto final_status = recovery.status(id)) return *final_status;
  return progress.built;
}

}  // namespace kelvane::recovery::restart
