/*
 * Feeds fixed text in the formats of procfs to the parsers, so the results depend on no running
 * process or kernel. One helper builds a complete stat line around a chosen name, and other tests
 * write their lines out to vary the remaining fields. Parsed stat fields are passed on to the
 * checks for ending tasks and kernel threads. Text that lacks what a parser needs must give an
 * empty result, never a partly filled one.
 */
#include "platform/linux/proc_parse.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kelvane::platform::procfs {
namespace {

// Only the name varies. The size in bytes, 10485760, stands right before the 2560 resident pages,
// so a parser that is off by one field gives a visibly wrong number.
std::string stat_line(std::string_view name) {
  return "812 (" + std::string{name} +
         ") S 1 812 812 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 123456 10485760 2560 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcParse, StatNameRunsToTheLastParenthesis) {
  // The kernel does not escape parentheses in names. With "x) S 99 (" a parser that stopped at the
  // first closing one would read the name "x" and parent 99 instead of 1.
  for (std::string_view name : {"node", "a) b (c", "))", "", "with space", "x) S 99 ("}) {
    const std::string line = stat_line(name);
    const auto fields = parse_stat(line);
    ASSERT_TRUE(fields) << name;
    EXPECT_EQ(fields->name, name);
    EXPECT_EQ(fields->state, 'S') << name;
    EXPECT_EQ(fields->parentPid, 1u) << name;
    EXPECT_EQ(fields->userTicks, 250u);
    EXPECT_EQ(fields->systemTicks, 50u);
    EXPECT_EQ(fields->startTicks, 123456u);
    EXPECT_EQ(fields->residentPages, 2560u);
  }
}

TEST(ProcParse, StateLetterFollowsTheName) {
  for (const char state : {'R', 'Z', 'X'}) {
    std::string line = stat_line("kv) Z (");
    // The line begins "812 (kv) Z () S 1", and the search from the end finds the real state, two
    // characters into the match. Stopping at the first parenthesis would give Z for every letter.
    line[line.rfind(") S ") + 2] = state;
    const auto fields = parse_stat(line);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->state, state);
  }
}

TEST(ProcParse, ATaskIsEndingWhenExitingZombieOrDead) {
  // Z and X count as ending whatever the flags say, while the other states depend on the exiting
  // bit, worth 4: 4194560 + 4 = 4194564. Being a kernel thread is independent of that, so 2129988
  // is both.
  struct Case {
    const char* state;
    const char* flags;
    bool ending;
    bool kernel_thread = false;
  };
  // 4194560 is PF_RANDOMIZE | PF_FORKNOEXEC; 4194564 adds PF_EXITING; 2129984 is what kthreadd
  // shows, PF_KTHREAD among its flags.
  for (const Case& c : std::vector<Case>{{"I", "2129984", false, true},
                                         {"S", "2129988", true, true},
                                         {"S", "4194560", false},
                                         {"R", "4194560", false},
                                         {"D", "4194560", false},
                                         {"R", "4194564", true},
                                         {"D", "4194564", true},
                                         {"Z", "4194560", true},
                                         {"X", "0", true}}) {
    const std::string line = std::string{"812 (node) "} + c.state + " 1 812 812 0 -1 " + c.flags +
                             " 100 0 0 0 250 50 0 0 20 0 1 0 123456 10485760 2560 0 0 0\n";
    const auto fields = parse_stat(line);
    ASSERT_TRUE(fields) << line;
    EXPECT_EQ(fields->state, c.state[0]);
    EXPECT_EQ(task_ending(*fields), c.ending) << c.state << " " << c.flags;
    EXPECT_EQ(kernel_thread(*fields), c.kernel_thread) << c.flags;
  }
}

TEST(ProcParse, MalformedStatIsRefused) {
  // In order: no text, no parentheses, too few fields, and a line that reaches the resident pages
  // but has a letter as its parent pid.
  for (std::string_view text : {"", "812 node S 1", "812 (node) S 1 2 3", "812 (node) S x 812 812 0 -1 4 1 0 0 0 "
                                                                          "2 5 0 0 20 0 1 0 9 1 2"}) {
    EXPECT_FALSE(parse_stat(text)) << text;
  }
}

TEST(ProcParse, EffectiveUidIsTheSecondUidValue) {
  // The values are real, effective, saved and file system uid. An effective uid of 0 is a valid
  // result and must stay distinct from finding none.
  EXPECT_EQ(parse_effective_uid("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t1\t1\t1\t1\n"), 0u);
  EXPECT_EQ(parse_effective_uid("Uid:\t0\t65534\t0\t0\n"), 65534u);
  EXPECT_FALSE(parse_effective_uid("Name:\tx\nGid:\t1\t1\t1\t1\n"));
  // The line is there but has no second value, so the real uid must not stand in for it.
  EXPECT_FALSE(parse_effective_uid("Uid:\t1000\n"));
}

TEST(ProcParse, BootTimeAndStartSecond) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nctxt 9\nbtime 1700000000\nprocesses 7\n"), 1700000000u);
  EXPECT_FALSE(parse_boot_time("cpu 1 2\n"));
  // 12345 ticks at 100 per second are 123.45 s, of which 123 are added to the boot time.
  EXPECT_EQ(start_second_from_ticks(1700000000, 12345, 100), 1700000123u);  // whole seconds, rounded down
  EXPECT_EQ(start_second_from_ticks(1700000000, 99, 100), 1700000000u);
  EXPECT_EQ(ticks_to_nanoseconds(250, 100), 2'500'000'000u);
  // One tick is 10,000,000 ns here, so the product does not fit into 64 bits. The result stays at
  // the maximum instead of wrapping round to a small number.
  EXPECT_EQ(ticks_to_nanoseconds(std::numeric_limits<std::uint64_t>::max(), 100),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ProcParse, ProcNetRows) {
  // 127.0.0.1:8080 listening, as the kernel prints it on a little-endian machine.
  const auto v4 = parse_proc_net_row(
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
      "0000000000000000 100 0 0 10 0",
      IpAddress::Family::V4);
  ASSERT_TRUE(v4);
  // The address is printed as one number in host order, so 0100007F stands for the bytes 7F 00 00
  // 01. The port reads directly: 1F90 is 8080.
  EXPECT_EQ(v4->address, IpAddress::v4(127, 0, 0, 1));
  EXPECT_EQ(v4->port, 8080);
  EXPECT_EQ(v4->state, kTcpListen);
  EXPECT_EQ(v4->inode, 4242u);

  const auto v6 = parse_proc_net_row(
      "   1: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 99 2 0000000000000000 0",
      IpAddress::Family::V6);
  ASSERT_TRUE(v6);
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  // An IPv6 address is four such 32-bit words, each swapped by itself. The last word, 01000000,
  // therefore gives the bytes 00 00 00 01.
  EXPECT_EQ(v6->address, IpAddress::v6(loopback));
  EXPECT_EQ(v6->port, 53);
  EXPECT_EQ(v6->state, kTcpClose);

  // The heading of the table has no row number or address and must not be taken for a socket.
  EXPECT_FALSE(parse_proc_net_row("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
                                  IpAddress::Family::V4));
  EXPECT_FALSE(parse_proc_net_row("   0: 0100007F:1F90", IpAddress::Family::V4));
}

}  // namespace
}  // namespace kelvane::platform::procfs
