/*
 * Checks which processes count as protected: very low pids, the application's own pid, and system
 * names, which must match as a whole but in any ASCII case.
 */
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/fake_platform.hpp"

namespace kelvane::platform {
namespace {

TEST(ProtectedProcess, LowPidsOwnPidAndSystemNames) {
  testing::FakePlatform fake;
  // protected_process takes no platform argument; the own pid reaches it through the fake that is
  // in place while this object lives.
  fake.pid = 4242;
  struct Case {
    std::uint32_t pid;
    std::string_view name;
    bool expected;
  };
  const Case cases[] = {
      {0, "node", true},           {4, "node", true},
      {5, "node", false},          {4242, "node", true},
      {900, "systemd", true},      {900, "SystemD", true},
      {900, "WindowServer", true}, {900, "secure system", true},
      {900, "dbus-daemon", true},  {900, "mDNSResponder", true},
      {900, "systemd-journal", false}, {900, "", false},
      {900, "init ", false},       {900, "\xC3\x8Dnit", false},  // only ASCII letters are lowered
  };
  for (const Case& c : cases) EXPECT_EQ(protected_process(c.pid, c.name), c.expected) << c.pid << " " << c.name;
}

}  // namespace
}  // namespace kelvane::platform
