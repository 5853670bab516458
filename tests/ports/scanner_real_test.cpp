// The scanner on the real kernel, with children the test starts. Only entries of our own
// children are looked at: the machine may have other listeners, some without a visible owner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>

#include "platform/platform.hpp"
#include "ports/scanner.hpp"
#include "support/listening_child.hpp"
#include "support/needs_root.hpp"
#include "support/run_as_user.hpp"

namespace kelvane::ports::scanner {
namespace {

using testing::ListeningChild;
using testing::SocketKind;

// Keeps the order of the scan, which the test below compares. An entry without a pid never equals
// a number, so ownerless entries drop out.
std::vector<records::PortEntry> entries_of(const std::vector<records::PortEntry>& entries, std::uint32_t pid) {
  std::vector<records::PortEntry> result;
  for (const records::PortEntry& entry : entries) {
    if (entry.pid == pid) result.push_back(entry);
  }
  return result;
}

// Falls back to the number for a uid without an account, as the scanner does. The name is copied
// into a string at once, since getpwuid may overwrite its storage on the next call.
std::string user_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

TEST(ScannerOnTheKernel, ListsExactlyTheChildsListenersAndForgetsThemOnceItIsGone) {
  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  // The fourth socket is bound but does not listen, so it must not appear among the entries.
  auto child = ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1"},
                                                  {SocketKind::TcpListen, "::1"},
                                                  {SocketKind::Udp, "0.0.0.0"},
                                                  {SocketKind::TcpBound, "127.0.0.1"}},
                                      .name = "kv-scan", .uid = {}, .cwd = {}, .extra_arguments = {}});
  const auto after = static_cast<std::uint64_t>(::time(nullptr));
  const auto& ports = child.sockets();
  Scanner scanner;
  const auto scanned = scanner.scan();
  ASSERT_TRUE(scanned) << scanned.error();
  const auto mine = entries_of(*scanned, child.upid());

  const std::string pid = std::to_string(child.pid());
  // An id is protocol, address, port and pid joined by colons, which is why ::1 gives "TCP:::1:"
  // at the front.
  std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {ports[0].port, "TCP:127.0.0.1:" + std::to_string(ports[0].port) + ":" + pid},
      {ports[1].port, "TCP:::1:" + std::to_string(ports[1].port) + ":" + pid},
      {ports[2].port, "UDP:0.0.0.0:" + std::to_string(ports[2].port) + ":" + pid}};
  // The ports are known only once the child runs, so the order cannot be written down beforehand.
  // Comparing pairs sorts by the number first, and by the id where ports are equal.
  std::sort(expected.begin(), expected.end());  // by port, then id
  std::vector<std::string> expected_ids;
  for (const auto& [port, id] : expected) expected_ids.push_back(id);
  std::vector<std::string> ids;
  for (const records::PortEntry& entry : mine) ids.push_back(entry.id);
  EXPECT_EQ(ids, expected_ids);

  const auto start = platform::current().start_second(child.upid());
  ASSERT_TRUE(start);
  // The same second of slack on both sides as in the platform test, as the start second is derived
  // from the boot time and may differ from the wall clock.
  EXPECT_GE(*start + 1, before);
  EXPECT_LE(*start, after + 1);
  for (const records::PortEntry& entry : mine) {
    EXPECT_EQ(entry.process, "kv-scan");
    EXPECT_EQ(entry.startedAt, *start);
    EXPECT_EQ(entry.parentPid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(entry.user, user_name(::geteuid()));
    EXPECT_FALSE(entry.system);
    EXPECT_FALSE(entry.isProtected);
    EXPECT_FALSE(entry.permissionLimited);
    // A share needs two samples, and this is the scanner's first sight of the process.
    EXPECT_EQ(entry.cpu, 0.0f);
    EXPECT_GT(entry.memory.value_or(0), 0u);
  }
  EXPECT_TRUE(scanner.seen_identities().contains({child.upid(), *start}));

  // Kept before stop(), to look for the old pid in the next scan.
  const std::uint32_t gone = child.upid();
  child.stop();
  // The same scanner is used again, so this also shows that the state it keeps does not bring back
  // entries of a process that has ended.
  const auto later = scanner.scan();
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(entries_of(*later, gone).empty());
}

TEST(ScannerOnTheKernel, AListenerWhoseOwnerWeMayNotReadIsStillListed) {
  KELVANE_SKIP_UNLESS_ROOT("starting a listener as another user");
  auto child = ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1"}},
                                      .name = "kv-nobody", .uid = testing::kNobodyUid, .cwd = {},
                                      .extra_arguments = {}});
  const std::uint16_t port = child.sockets()[0].port;
  // The colon at the end closes the port, so 300 does not match 3000. The pid would follow it; an
  // entry without an owner has the bare prefix as its id, and the search below finds both kinds.
  const std::string id_prefix = "TCP:127.0.0.1:" + std::to_string(port) + ":";

  // As root: owned by another user, so a system, protected process.
  Scanner scanner;
  const auto scanned = scanner.scan();
  ASSERT_TRUE(scanned) << scanned.error();
  const auto mine = entries_of(*scanned, child.upid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, id_prefix + std::to_string(child.pid()));
  EXPECT_EQ(mine[0].user, user_name(testing::kNobodyUid));
  EXPECT_TRUE(mine[0].system);
  EXPECT_TRUE(mine[0].isProtected);

  // As a third user the descriptors cannot be read: the port still shows as taken.
  const std::string seen = testing::run_as_uid(testing::kOtherUnprivilegedUid, [&] {
    // Made inside the call, so that nothing the scanner above learned as root is carried over.
    Scanner unprivileged;
    const auto entries = unprivileged.scan();
    if (!entries) return entries.error();
    std::string found;
    for (const records::PortEntry& entry : *entries) {
      if (entry.id.starts_with(id_prefix)) {
        // The word is added only if all three marks are set, and each matching entry adds its own
        // part.
        found += entry.id + " " + entry.process + (entry.system && entry.isProtected && entry.permissionLimited ? " marked" : "") + ";";
      }
    }
    return found;
  });
  // This one text states that there is a single entry, that its id ends without a pid, that the
  // process is unknown and that it carries every mark.
  EXPECT_EQ(seen, id_prefix + " Unknown process marked;");
}

}  // namespace
}  // namespace kelvane::ports::scanner
