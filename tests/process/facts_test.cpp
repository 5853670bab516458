/*
 * Checks how raw platform facts about a process become the values and error kinds that callers
 * see. Most tests feed basic() from a FakePlatform, which can return facts, an errno or unreadable
 * details, and then look at the converted result. The name helper whole_name() is tested by itself
 * and again through basic(), which supplies it with the command line. The last test uses the
 * running system, where the test process and a reaped child serve as samples.
 */
#include "process/facts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/fake_platform.hpp"

namespace kelvane::process::facts {
namespace {

using Kind = InspectionError::Kind;

TEST(InspectionErrorMapping, ByErrorKind) {
  // ESRCH maps to Io in this general conversion, whereas basic() turns the same code into
  // NotFound, as FailuresByKind shows.
  const std::pair<int, Kind> cases[] = {
      {ENOENT, Kind::NotFound},        {EACCES, Kind::PermissionDenied}, {EPERM, Kind::PermissionDenied},
      {ENOSYS, Kind::Unsupported},     {EOPNOTSUPP, Kind::Unsupported},  {EIO, Kind::Io},
      {ESRCH, Kind::Io},               {ELOOP, Kind::Io},
  };
  for (const auto& [code, kind] : cases) {
    const InspectionError error = inspection_error_from(platform::SystemError::from_errno(code));
    EXPECT_EQ(error.kind, kind) << code;
    // The original errno is kept beside the kind, so codes that share a kind can still be told
    // apart.
    EXPECT_EQ(error.code, code);
  }
  const auto io = inspection_error_from_errno(EIO);
  EXPECT_EQ(io.message, "Input/output error");
  EXPECT_EQ(inspection_error_from(std::make_error_code(std::errc::permission_denied)).kind, Kind::PermissionDenied);
}

TEST(Basic, ConvertsTheFacts) {
  testing::FakePlatform fake;
  // The name literal is split because a hex escape takes in every hex digit that follows, and "de"
  // would become part of it. The byte FF cannot occur in UTF-8.
  fake.add_process(812, {.name = "no\xFF" "de", .parentPid = 1, .uid = 1000, .startSecond = 1700000000,
                         .residentBytes = 4096, .cpuNanoseconds = 25});
  const auto info = basic(812);
  ASSERT_TRUE(info);
  // The invalid byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and the letters around
  // it survive.
  EXPECT_EQ(info->name, "no\xEF\xBF\xBD" "de");
  EXPECT_EQ(info->parentPid, 1u);
  EXPECT_EQ(info->uid, 1000u);
  EXPECT_EQ(info->startSecond, 1700000000u);
  EXPECT_EQ(info->residentBytes, 4096u);
  EXPECT_EQ(info->cpuNanoseconds, 25u);
}

TEST(WholeName, ACutNameIsMadeWholeFromArgvZeroOrTheExecutable) {
  struct Case {
    const char* comm;
    const char* argv0;
    const char* executable;
    const char* expected;
  };
  // The kernel keeps 15 bytes of a name, so a name of that length may be cut. For
  // "kelvane-test-br", argv[0] loses its directory, and "kelvane-test-bridge" is accepted because
  // it begins with the cut name. With "bridge" as argv[0] that test fails and the executable's
  // base name is tried next.
  const Case cases[] = {
      // A process title set by the program itself: argv[0] has no directory.
      {"next-server (v1", "next-server (v15.1.0)", "/usr/bin/node", "next-server (v15.1.0)"},
      {"kelvane-test-br", "/work/build/bin/kelvane-test-bridge", "/work/build/bin/kelvane-test-bridge", "kelvane-test-bridge"},
      // argv[0] says nothing (a wrapper, a changed title): the executable's base name.
      {"kelvane-test-br", "bridge", "/opt/kelvane/kelvane-test-bridge", "kelvane-test-bridge"},
      // Neither begins with the name: it stays as the kernel has it.
      {"python-language", "/usr/bin/python3", "/usr/bin/python3.11", "python-language"},
      {"abcdefghijklmno", "", "", "abcdefghijklmno"},
      // Exactly 15 bytes long and whole: nothing longer to find.
      {"systemd-journal", "/lib/systemd/systemd-journald", "/lib/systemd/systemd-journald", "systemd-journald"},
      {"exactly15bytes!", "exactly15bytes!", "/bin/exactly15bytes!", "exactly15bytes!"},
      // Shorter names are never cut, whatever argv[0] says.
      {"node", "node-but-longer", "/usr/bin/node", "node"},
      {"", "/usr/bin/anything", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_name(c.comm, c.argv0, c.executable), c.expected) << c.comm;
  // The candidate has 15 + 1000 = 1015 bytes and begins with the cut name, so it is chosen and
  // then shortened to exactly kMaxNameBytes.
  const std::string huge = "abcdefghijklmno" + std::string(1000, 'x');
  EXPECT_EQ(whole_name("abcdefghijklmno", huge, "").size(), kMaxNameBytes);
}

TEST(Basic, ACutNameIsReadWholeOnlyWhenCut) {
  testing::FakePlatform fake;
  fake.add_process(30, {.name = "kelvane-test-br", .parentPid = 1, .uid = 0, .startSecond = 1, .residentBytes = {}, .cpuNanoseconds = {}});
  // The directory part "./" is dropped and the arguments after the first play no role in the name.
  fake.command_lines[30] = std::vector<std::string>{"./kelvane-test-bridge", "--port", "0"};
  fake.add_process(31, {.name = "node", .parentPid = 1, .uid = 0, .startSecond = 1, .residentBytes = {}, .cpuNanoseconds = {}});
  // "node" has 4 bytes and cannot have been cut, so this longer argv[0] must not replace it.
  fake.command_lines[31] = std::vector<std::string>{"/usr/bin/node-longer"};
  // An unreadable command line and executable leave the cut name.
  fake.add_process(32, {.name = "next-server (v1", .parentPid = 1, .uid = 0, .startSecond = 1, .residentBytes = {}, .cpuNanoseconds = {}});
  EXPECT_EQ(basic(30)->name, "kelvane-test-bridge");
  EXPECT_EQ(basic(31)->name, "node");
  EXPECT_EQ(basic(32)->name, "next-server (v1");
}

TEST(Basic, FailuresByKind) {
  testing::FakePlatform fake;
  // A process that ends while being read can show up as either ESRCH or ENOENT, and both must read
  // as NotFound.
  fake.fail_process(10, ESRCH);
  fake.fail_process(11, ENOENT);
  fake.fail_process(12, EACCES);
  fake.fail_process(13, EIO);
  EXPECT_EQ(basic(10).error().kind, Kind::NotFound);
  EXPECT_EQ(basic(11).error().kind, Kind::NotFound);
  EXPECT_EQ(basic(12).error().kind, Kind::PermissionDenied);
  EXPECT_EQ(basic(13).error().kind, Kind::Io);
  EXPECT_EQ(basic(13).error().message, "Input/output error");
}

TEST(Basic, PidOutOfRangeIsNotFoundWithoutAQuery) {
  testing::FakePlatform fake;
  // 2147483648 is 2^31, one more than a signed 32-bit pid can hold. The fake does know this pid,
  // so NotFound can only come from the range check, which the empty query list confirms.
  fake.add_process(2147483648u, {.name = "x", .parentPid = 1, .uid = 0, .startSecond = 1, .residentBytes = {}, .cpuNanoseconds = {}});
  EXPECT_EQ(basic(2147483648u).error().kind, Kind::NotFound);
  EXPECT_EQ(basic(4294967295u).error().kind, Kind::NotFound);
  EXPECT_TRUE(fake.facts_queries.empty());
}

TEST(Basic, MemoryAndCpuComeTogether) {
  testing::FakePlatform fake;
  // Memory is given but CPU time is missing. The result must drop the 4096 bytes too, so a reader
  // finds both figures or neither.
  fake.add_process(20, {.name = "x", .parentPid = 1, .uid = 0, .startSecond = 1, .residentBytes = 4096, .cpuNanoseconds = {}});
  const auto info = basic(20);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->residentBytes);
  EXPECT_FALSE(info->cpuNanoseconds);
}

TEST(BasicOnTheRealSystem, OwnProcessAndAnEndedOne) {
  const auto own = basic(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->parentPid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(own->uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_FALSE(own->name.empty());
  // The lower bound lies in 2017, which shows that the value counts seconds since the epoch and
  // not since boot. The upper bound rules out a start in the future.
  EXPECT_GT(own->startSecond, 1'500'000'000u);
  EXPECT_LE(own->startSecond, static_cast<std::uint64_t>(::time(nullptr)));
  EXPECT_GT(own->residentBytes.value_or(0), 0u);
  EXPECT_TRUE(own->cpuNanoseconds);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // The child must be reaped before basic() is called, because a zombie still has readable facts
  // and would not be NotFound.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(basic(static_cast<std::uint32_t>(child)).error().kind, Kind::NotFound);
}

}  // namespace
}  // namespace kelvane::process::facts
