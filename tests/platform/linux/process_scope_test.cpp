// Namespaces and control groups read from procfs: a child shares its parent's, a gone pid has none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/linux_platform.hpp"

namespace kelvane::platform {
namespace {

TEST(ProcessScope, AChildSharesItsParentsNamespacesAndGroupAndAGonePidHasNone) {
  LinuxPlatform system;
  const auto own = system.process_scope(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own) << own.error().message;
  // Only the prefix is fixed; the number in the brackets differs between namespaces and machines.
  EXPECT_TRUE(own->pidNamespace.starts_with("pid:[")) << own->pidNamespace;
  EXPECT_TRUE(own->userNamespace.starts_with("user:[")) << own->userNamespace;
  EXPECT_TRUE(own->controlGroup.starts_with("/")) << own->controlGroup;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The child needs no signal that it is ready, because fork() already places it in its parent's
  // namespaces and control group.
  const auto theirs = system.process_scope(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(*theirs, *own);

  // The child was reaped above, so its /proc entry is gone. Before the waitpid() it would still
  // have been there as a zombie.
  const auto gone = system.process_scope(static_cast<std::uint32_t>(child));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ENOENT);
}

}  // namespace
}  // namespace kelvane::platform
