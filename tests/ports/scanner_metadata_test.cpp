// The scan copies cached process details, and never waits for the metadata cache.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ports/scanner.hpp"
#include "process/inspector.hpp"
#include "support/fake_platform.hpp"

namespace kelvane::ports::scanner {
namespace {

using testing::FakePlatform;
namespace inspector = process::inspector;

class ScannerMetadataTest : public ::testing::Test {
 protected:
  ScannerMetadataTest() {
    platform::ProcessFacts node;
    node.name = "node";
    node.parentPid = 1;
    // The same user as the effective one, so the process counts as our own.
    node.uid = fake.euid;
    node.startSecond = 1'700'000'000;
    fake.add_process(812, node);
    fake.command_lines[812] = std::vector<std::string>{"node", "server.js"};
    fake.executables[812] = std::string("/usr/bin/node");
    fake.working_directories[812] = std::string("/home/dev/site");
    fake.socket_table = std::vector<platform::Socket>{testing::tcp_socket(platform::IpAddress::v4(127, 0, 0, 1), 3000, {812})};
    // The cache is shared by the whole test program, so it is reset before and after each test.
    // Otherwise details of pid 812 left by one test would show in the first scan of the next.
    inspector::explicit_retry();
  }
  ~ScannerMetadataTest() override { inspector::explicit_retry(); }

  FakePlatform fake;
};

TEST_F(ScannerMetadataTest, ScanCarriesWhatEnrichCached) {
  Scanner scanner;
  auto first = scanner.scan();
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)[0].command.empty()) << "nothing is inspected on the scan path";
  EXPECT_FALSE((*first)[0].cwd);

  // What counts here is the cache that enrich fills, not the list it changes: the details must
  // turn up in a new list from the next scan.
  inspector::enrich(*first);
  auto second = scanner.scan();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].command, (std::vector<std::string>{"node", "server.js"}));
  EXPECT_EQ((*second)[0].cwd, "/home/dev/site");
  EXPECT_FALSE((*second)[0].permissionLimited);
}

TEST_F(ScannerMetadataTest, ScanGoesOnWithoutTheCacheWhileAPassHoldsIt) {
  Scanner scanner;
  auto seed = scanner.scan();
  ASSERT_TRUE(seed);
  // Fills the cache first, so that an empty command further down can only mean that the scan
  // passed the cache by.
  inspector::enrich(*seed);

  std::promise<void> locked;
  std::promise<void> release;
  std::thread pass([&] {
    std::lock_guard lock(inspector::cache().mutex);
    locked.set_value();
    release.get_future().wait();
  });
  // Without this wait the scan could run before the thread holds the mutex, and would then find
  // the cached details.
  locked.get_future().wait();
  // The pass lets go of the cache only once the scan has answered: a scan that waited for it
  // would never answer.
  auto during = scanner.scan();
  // The thread is released and joined before anything is asserted, because a failed ASSERT returns
  // from the test and destroying a thread that is still joinable ends the program.
  release.set_value();
  pass.join();

  ASSERT_TRUE(during);
  EXPECT_TRUE((*during)[0].command.empty());
  EXPECT_FALSE((*during)[0].metadataAccess);
}

}  // namespace
}  // namespace kelvane::ports::scanner
