/*
 * Collects the processes below a chosen root and asks them to terminate. inspect_tree() verifies
 * the root, reads the process table, lets tree_rows() pick the rows of the tree and turns each
 * into a TreeMember with member_of(). stop_tree() runs that inspection again, compares the result
 * with the approved identities and then signals member by member. Errors travel up as texts, and a
 * single unacceptable member fails the inspection, so a partial tree is not returned.
 */
#include "timeline/process_tree.hpp"

#include <unordered_set>

#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "process/controller.hpp"
#include "process/table.hpp"

namespace kelvane::timeline::process_tree {
namespace {

// In these messages "parent" is the chosen root of the tree.
constexpr const char* kParentExited = "Parent exited";
constexpr const char* kParentChanged = "Parent identity changed";
constexpr const char* kTooLarge = "Process tree is too large to safely control";
constexpr const char* kMemberExited = "Process exited";
constexpr const char* kUntouchable = "Tree includes protected, unknown, or different-user processes";
constexpr const char* kTreeChanged = "The process tree changed. Inspect it again before stopping.";

using Table = std::vector<process::table::ProcessRecord>;

// The root's pid, then every generation below it, each in the table's order.
std::expected<std::vector<std::size_t>, std::string> tree_rows(const Table& table, std::size_t root_row) {
  std::vector<std::size_t> rows{root_row};
  std::unordered_set<std::uint32_t> members{table[root_row].pid};
  // One pass over the table per generation, so the table may list children before parents. With
  // root 10 and rows 30 (parent 20), 20 (parent 10) and 10, the first pass finds 20, the second 30
  // and the third nothing, which gives 10, 20, 30.
  for (;;) {
    std::vector<std::size_t> generation;
    for (std::size_t row = 0; row < table.size(); ++row) {
      const auto& process = table[row];
      const std::uint32_t parent = process.facts.parentPid;
      // Parent 0 stands for no parent. Skipping pids that are already members keeps the root from
      // being added twice and ends the search even if parent links form a loop.
      if (parent == 0 || members.contains(process.pid) || !members.contains(parent)) continue;
      generation.push_back(row);
    }
    if (generation.empty()) return rows;
    // Pids join the set only after the full pass; added during it, a grandchild could land in its
    // parent's generation.
    for (const std::size_t row : generation) {
      rows.push_back(row);
      members.insert(table[row].pid);
    }
    // Checked after a generation has been added: 512 rows pass, 513 fail.
    if (rows.size() > kMaxTreeMembers) return std::unexpected(std::string(kTooLarge));
  }
}

std::expected<TreeMember, std::string> member_of(const process::table::ProcessRecord& process,
                                                 platform::Platform& system) {
  const platform::ProcessFacts& facts = process.facts;
  // A start of 0 means unknown, and without a start a reused pid could not be told from the
  // process that was inspected.
  if (platform::protected_process(process.pid, facts.name) || facts.uid != system.effective_uid() ||
      facts.startSecond == 0) {
    return std::unexpected(std::string(kUntouchable));
  }
  TreeMember member;
  member.identity = {process.pid, facts.startSecond};
  member.name = facts.name;
  if (facts.parentPid != 0) member.parentPid = facts.parentPid;
  // Unreadable arguments are no failure: the command just stays empty.
  if (auto arguments = system.command_line(process.pid)) {
    member.command.reserve(arguments->size());
    for (const auto& argument : *arguments) member.command.push_back(base::lossy_utf8(argument));
  }
  // The arguments must be those of the process in the table, not of a later one.
  auto started = system.start_second(process.pid);
  if (!started || *started != facts.startSecond) return std::unexpected(std::string(kMemberExited));
  return member;
}

}  // namespace

std::expected<std::vector<TreeMember>, std::string> inspect_tree(const records::ProcessIdentity& root) {
  if (auto verified = process::controller::inspect_identity(root.pid, root.startedAt); !verified)
    return std::unexpected(std::move(verified.error()));

  auto table = process::table::all();
  if (!table) return std::unexpected(std::move(table.error()));
  std::optional<std::size_t> root_row;
  for (std::size_t row = 0; row < table->size() && !root_row; ++row)
    if ((*table)[row].pid == root.pid) root_row = row;
  // The root was verified before the table was read, so it may have exited, or its pid may have
  // passed to another process, in between. Both are checked again against the table that the tree
  // is built from.
  if (!root_row) return std::unexpected(std::string(kParentExited));
  if ((*table)[*root_row].facts.startSecond != root.startedAt) return std::unexpected(std::string(kParentChanged));

  auto rows = tree_rows(*table, *root_row);
  if (!rows) return std::unexpected(std::move(rows.error()));

  auto& system = platform::current();
  std::vector<TreeMember> members;
  members.reserve(rows->size());
  for (const std::size_t row : *rows) {
    auto member = member_of((*table)[row], system);
    if (!member) return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  return members;
}

std::expected<void, std::string> stop_tree(const records::ProcessIdentity& root,
                                           const std::vector<records::ProcessIdentity>& approved,
                                           const StartTicks& start_ticks) {
  auto members = inspect_tree(root);
  if (!members) return std::unexpected(std::move(members.error()));

  using IdentitySet = std::unordered_set<records::ProcessIdentity, records::ProcessIdentityHash>;
  // As sets, order and repeated entries in the approved list do not matter. A new child, a
  // vanished member or a pid with another start each make the sets differ, and then nothing is
  // signalled.
  const IdentitySet wanted(approved.begin(), approved.end());
  IdentitySet current;
  for (const auto& member : *members) current.insert(member.identity);
  if (wanted != current) return std::unexpected(std::string(kTreeChanged));

  // Once the root has its signal, its children may well exit on their own before their
  // turn: they are skipped. A live member that refuses the signal does not stop the
  // others from getting theirs.
  std::optional<std::string> first_failure;
  for (const auto& member : *members) {
    // An empty std::function throws when called, so without a callback the ticks are left unset.
    const auto ticks = start_ticks ? start_ticks(member.identity) : std::nullopt;
    auto stopped = process::controller::stop_unless_exited(member.identity, false, ticks);
    if (!stopped && !first_failure) first_failure = std::move(stopped.error());
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace kelvane::timeline::process_tree
