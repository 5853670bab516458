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
  const std::pair<int, Kind> cases[] = {
      {ENOENT, Kind::NotFound},        {EACCES, Kind::PermissionDenied}, {EPERM, Kind::PermissionDenied},
      {ENOSYS, Kind::Unsupported},     {EOPNOTSUPP, Kind::Unsupported},  {EIO, Kind::Io},
      {ESRCH, Kind::Io},               {ELOOP, Kind::Io},
  };
  for (const auto& [code, kind] : cases) {
    const InspectionError error = inspection_error_from(platform::SystemError::from_errno(code));
    EXPECT_EQ(error.kind, kind) << code;
    EXPECT_EQ(error.code, code);
  }
  const auto io = inspection_error_from_errno(EIO);
  EXPECT_EQ(io.message, "Input/output error");
  EXPECT_EQ(inspection_error_from(std::make_error_code(std::errc::permission_denied)).kind, Kind::PermissionDenied);
}

TEST(Basic, ConvertsTheFacts) {
  testing::FakePlatform fake;
  fake.add_process(812, {.name = "no\xFF" "de", .parentPid = 1, .uid = 1000, .startSecond = 1700000000,
                         .residentBytes = 4096, .cpuNanoseconds = 25});
  const auto info = basic(812);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "no\xEF\xBF\xBD" "de");
  EXPECT_EQ(info->parentPid, 1u);
  EXPECT_EQ(info->uid, 1000u);
  EXPECT_EQ(info->startSecond, 1700000000u);
  EXPECT_EQ(info->residentBytes, 4096u);
  EXPECT_EQ(info->cpuNanoseconds, 25u);
}

TEST(Basic, FailuresByKind) {
  testing::FakePlatform fake;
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
  fake.add_process(2147483648u, {.name = "x", .parentPid = 1, .uid = 0, .startSecond = 1, .residentBytes = {}, .cpuNanoseconds = {}});
  EXPECT_EQ(basic(2147483648u).error().kind, Kind::NotFound);
  EXPECT_EQ(basic(4294967295u).error().kind, Kind::NotFound);
  EXPECT_TRUE(fake.facts_queries.empty());
}

TEST(Basic, MemoryAndCpuComeTogether) {
  testing::FakePlatform fake;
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
  EXPECT_GT(own->startSecond, 1'500'000'000u);
  EXPECT_LE(own->startSecond, static_cast<std::uint64_t>(::time(nullptr)));
  EXPECT_GT(own->residentBytes.value_or(0), 0u);
  EXPECT_TRUE(own->cpuNanoseconds);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(basic(static_cast<std::uint32_t>(child)).error().kind, Kind::NotFound);
}

}  // namespace
}  // namespace kelvane::process::facts
