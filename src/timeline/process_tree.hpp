#pragma once
// The process tree under a chosen root: shown to the user before the whole tree is
// stopped, and stopped only while it is still exactly the tree the user approved.
//
// Every call reads its own fresh process table and keeps nothing, so it may run on any
// thread and takes no lock of the timeline.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/process_identity.hpp"

namespace kelvane::timeline::process_tree {

inline constexpr std::size_t kMaxTreeMembers = 512;  // the root included

// One member of an inspected tree. `command` is the unmasked argument vector; only its
// masked form is ever written out.
struct TreeMember {
  records::ProcessIdentity identity;  // startedAt is never 0
  std::string name;                   // invalid UTF-8 replaced
  std::optional<std::uint32_t> parentPid;
  std::vector<std::string> command;  // each argument with invalid UTF-8 replaced
  friend bool operator==(const TreeMember&, const TreeMember&) = default;
};

// The verified root first, then its children, then their children, generation by
// generation. Fails when the root cannot be verified, the tree holds more than 512
// processes, or any member is protected, of another user, or of unknown start.
std::expected<std::vector<TreeMember>, std::string> inspect_tree(const records::ProcessIdentity& root);

// Inspects the tree again and, only when its members are exactly the approved identities
// (as a set), asks each to terminate (SIGTERM) in tree order, root first, re-checking
// each identity right before its signal. A member that has exited meanwhile or whose pid
// was reused is skipped; a member that cannot be signalled fails the stop, after the
// others were tried, with the first such failure. `start_ticks` answers what a scan saw
// of a member's start in clock ticks, which its process must then match too.
using StartTicks = std::function<std::optional<std::uint64_t>(const records::ProcessIdentity&)>;
std::expected<void, std::string> stop_tree(const records::ProcessIdentity& root,
                                           const std::vector<records::ProcessIdentity>& approved,
                                           const StartTicks& start_ticks = {});

}  // namespace kelvane::timeline::process_tree
