/*
 * Decides whether the process tree behind a port may be stopped, and stops it.
 * Recovery::stop_for_conflict enriches the port entry, copies the capture held in memory, then
 * calls validate, stop and until_exited in that order. The member list that validate returns is
 * the one signalled and then waited on. Checking that the command could be launched again comes
 * before anything is signalled, so a command that fails those checks keeps running.
 */
#include "recovery/safety.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "capture/alive.hpp"
#include "process/controller.hpp"
#include "process/privacy.hpp"
#include "recovery/service.hpp"
#include "timeline/ancestry.hpp"

namespace kelvane::recovery {
namespace safety {
namespace {

bool is_directory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory passes; an empty path or any stat error
  // counts as no directory.
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether `path` is `root` or lies below it, compared by whole components.
bool inside(const std::string& path, const std::string& root) {
  // The root needs its own case, because below "/" the character after the prefix is the first
  // letter of a name, not a slash.
  if (root == "/") return path.starts_with('/');
  // With root "/srv/app", "/srv/app/web" has a slash at index 8 and passes, while "/srv/app2" has
  // a '2' there and fails. Equality is tested first, so the index is within the text.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

// The first failing check supplies the message. A capture with no arguments is called "Executable"
// in those messages.
std::expected<void, std::string> validate_launch(const records::DisplayLaunchContext& context,
                                                 const capture::Capture& capture) {
  const std::string typed = capture.argv.empty() ? std::string("Executable") : capture.argv.front();
  if (!is_directory(capture.cwd))
    return std::unexpected(
        fmt::format("Cannot run this command. The original working directory no longer exists: {}", capture.cwd));
  if (!is_regular_file(capture.executable))
    return std::unexpected(
        fmt::format("Unable to run command. {} could not be found in the current environment.", typed));
  if (auto valid = capture.validate(); !valid) return std::unexpected(valid.error());
  // A context without a project skips the containment check. With one, both paths go through
  // accessible_path first, so they are compared in the same form.
  if (context.projectId) {
    const auto project = process::privacy::accessible_path(*context.projectId);
    if (!project) return std::unexpected(std::string(kProjectGone));
    const auto directory = process::privacy::accessible_path(capture.cwd);
    if (!directory) return std::unexpected(std::string(kDirectoryUnavailable));
    if (!inside(*directory, *project)) return std::unexpected(std::string(kOutsideProject));
  }
  if (!capture::resolve_executable(capture.executable, capture.cwd, capture::PathRule::AbsoluteOnly))
    return std::unexpected(fmt::format("{} could not be found in the current environment.", typed));
  // Tested last, so a missing directory or executable is reported by its specific message before
  // this general one.
  if (!context.recoverable) return std::unexpected(std::string(kNotRecoverable));
  return {};
}

// On success the tree is that of the context's launch root, which may be an ancestor of the port's
// owner, so a launcher and its children are taken together.
std::expected<std::vector<timeline::process_tree::TreeMember>, std::string> validate(
    const records::PortEntry& entry, const records::DisplayLaunchContext& context, const capture::Capture& capture) {
  if (auto launch = validate_launch(context, capture); !launch) return std::unexpected(launch.error());
  if (entry.isProtected || entry.protocol != "TCP") return std::unexpected(std::string(kNotRecoverable));
  const auto owner = entry.identity();
  if (!owner) return std::unexpected(std::string(kIdentityUnavailable));
  // A pid can be reused by the system, so the start time is checked along with it.
  if (auto confirmed = process::controller::inspect_identity(owner->pid, owner->startedAt); !confirmed)
    return std::unexpected(confirmed.error());
  // When the owner is not the launch root itself, the root must still be among its ancestors;
  // otherwise the tree would not be the one holding the port.
  if (context.launchRoot != *owner) {
    const auto ancestors = timeline::ancestry::ancestors(entry);
    if (std::none_of(ancestors.begin(), ancestors.end(),
                     [&](const auto& ancestor) { return ancestor.identity == context.launchRoot; }))
      return std::unexpected(std::string(kAncestryChanged));
  }
  return timeline::process_tree::inspect_tree(context.launchRoot);
}

// One failure does not end the loop: the remaining members are still signalled, and the first
// error is returned afterwards.
std::expected<void, std::string> stop(const std::vector<timeline::process_tree::TreeMember>& members, bool force) {
  std::optional<std::string> first_failure;
  for (const auto& member : members) {
    if (!capture::alive(member.identity)) continue;
    auto stopped = process::controller::stop_unless_exited(member.identity, force);
    // A member that exited between the check and its signal is done, not a failure.
    if (!stopped && !first_failure && capture::alive(member.identity)) first_failure = std::move(stopped.error());
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

bool until_exited(const std::vector<timeline::process_tree::TreeMember>& members, std::chrono::milliseconds wait,
                  std::chrono::milliseconds poll) {
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (std::none_of(members.begin(), members.end(), [](const auto& member) { return capture::alive(member.identity); }))
      return true;
    // Checked after the members, so even a zero wait looks once. With a wait of 100 ms and a poll
    // of 40 ms, the looks fall at about 0, 40, 80 and 120 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace safety

// True means the whole tree has exited, false that the entry has no recoverable launch and nothing
// was signalled; an error may come before or after signals were sent.
std::expected<bool, std::string> Recovery::stop_for_conflict(const records::PortEntry& owner, bool force) {
  std::vector<records::PortEntry> entries{owner};
  if (engine_) {
    engine_->resolve(entries, false);
    engine_->enrich(entries, false);
  }
  enrich(entries);
  const auto& entry = entries.front();
  if (!entry.launch || !entry.launch->recoverable) return false;

  capture::Capture capture;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    const auto found = (*store)->contexts.find(entry.launch->id);
    if (found == (*store)->contexts.end() || !found->second.capture)
      return std::unexpected(std::string(kRuntimeUnavailable));
    // Copied so that the store lock is released before the checks, signals and waiting below,
    // which can take long.
    capture = *found->second.capture;
  }
  auto tree = safety::validate(entry, *entry.launch, capture);
  if (!tree) return std::unexpected(tree.error());
  if (auto stopped = safety::stop(*tree, force); !stopped) return std::unexpected(stopped.error());
  if (!safety::until_exited(*tree)) return std::unexpected(std::string(kTreeDidNotStop));
  return true;
}

}  // namespace kelvane::recovery
