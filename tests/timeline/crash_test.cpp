// A process killed in the middle of writing leaves a history file that opens and is intact.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "support/timeline_fixtures.hpp"
#include "timeline/reconciler.hpp"
#include "timeline/repository.hpp"

namespace kelvane::timeline::repository {
namespace {

TEST(HistoryCrash, KillNineDuringAWriteLoopLeavesAnIntactFile) {
  testing::ScratchDir dir;
  const auto file = dir.path() / "port-timeline.sqlite";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      auto repository = Repository::open(file);
      if (!repository) ::_exit(2);
      std::vector<models::Observation> owners;
      for (std::uint16_t port = 1; port <= 50; ++port) owners.push_back(testing::owner({.port = port, .pid = port}));
      for (std::uint64_t scan = 0;; ++scan) {
        std::vector<models::Event> events;
        for (int index = 0; index < 20; ++index) {
          events.push_back(reconciler::event(owners[index], std::nullopt, models::EventType::PortClaimed, scan, "s",
                                             false, std::nullopt));
        }
        owners[scan % owners.size()].process.memory = scan;
        (void)repository->record(events, owners, {"s", 0, scan, std::nullopt, "Monitoring resumed"}, std::nullopt);
        if (scan % 7 == 0) (void)repository->prune(1, scan + 86'400 + 3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 150 * round));
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto reopened = Repository::open(file);
    ASSERT_TRUE(reopened) << reopened.error();
    auto check = reopened->connection().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->text(0), "ok");
    EXPECT_TRUE(reopened->owners()) << "the owners row reads back";
    EXPECT_TRUE(reopened->query({}));
  }
}

}  // namespace
}  // namespace kelvane::timeline::repository
