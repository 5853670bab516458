// A process killed in the middle of writing leaves a history file that opens and is intact.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "support/timeline_fixtures.hpp"
#include "timeline/reconciler.hpp"
#include "timeline/repository.hpp"

namespace kelvane::timeline::repository {
namespace {

// The writer reports each scan it committed on a pipe. Its prune keeps the last ten scans, so
// the events of the last scan it reported are in the file whatever it was doing when killed.
// Its scans count from `first`, which each round of the test moves on, so one round's events
// are never taken for another's.
constexpr std::uint64_t kKeptScans = 10;

[[noreturn]] void write_scans_until_killed(const std::filesystem::path& file, int report, std::uint64_t first) {
  auto repository = Repository::open(file);
  if (!repository) ::_exit(2);
  std::vector<models::Observation> owners;
  for (std::uint16_t port = 1; port <= 50; ++port) owners.push_back(testing::owner({.port = port, .pid = port}));
  for (std::uint64_t scan = first;; ++scan) {
    std::vector<models::Event> events;
    for (int index = 0; index < 20; ++index) {
      events.push_back(reconciler::event(owners[index], std::nullopt, models::EventType::PortClaimed, scan, "s", false,
                                         std::nullopt));
    }
    owners[scan % owners.size()].process.memory = scan;
    if (!repository->record(events, owners, {"s", 0, scan, std::nullopt, "Monitoring resumed"}, std::nullopt)) {
      ::_exit(3);
    }
    if (::write(report, &scan, sizeof scan) != sizeof scan) ::_exit(4);
    if (scan % 7 == 0) (void)repository->prune(1, scan + 86'400 - kKeptScans);
  }
}

// The scans the writer reported: blocks until `at_least` have come, or reads what is left once
// the writer is gone (`at_least` 0).
std::vector<std::uint64_t> read_reports(int from, std::size_t at_least) {
  std::vector<std::uint64_t> scans;
  std::uint64_t scan = 0;
  std::size_t have = 0;
  for (;;) {
    if (at_least != 0 && scans.size() >= at_least) return scans;
    const auto got = ::read(from, reinterpret_cast<char*>(&scan) + have, sizeof scan - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return scans;
    have += static_cast<std::size_t>(got);
    if (have == sizeof scan) {
      scans.push_back(scan);
      have = 0;
    }
  }
}

TEST(HistoryCrash, KillNineDuringAWriteLoopLeavesAnIntactFile) {
  testing::ScratchDir dir;
  const auto file = dir.path() / "port-timeline.sqlite";
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(pipe[0]);
      write_scans_until_killed(file, pipe[1], 1'000'000 * (round + 1));
    }
    ::close(pipe[1]);
    // Killed after its first commit, and in later rounds some commits further on.
    const auto reported = read_reports(pipe[0], 1 + 5 * round);
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    const auto later = read_reports(pipe[0], 0);
    ::close(pipe[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    ASSERT_EQ(reported.size(), 1 + 5 * round) << "the writer reported its commits";
    const std::uint64_t last = later.empty() ? reported.back() : later.back();

    auto reopened = Repository::open(file);
    ASSERT_TRUE(reopened) << reopened.error();
    auto check = reopened->connection().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->text(0), "ok");
    const auto owners = reopened->owners();
    ASSERT_TRUE(owners) << owners.error();
    EXPECT_EQ(owners->size(), 50u) << "the owners row of a committed scan reads back";
    // The last reported scan's twenty claims, ports 1 to 20; the one after it may be there too.
    const auto events = reopened->query({.since = last});
    ASSERT_TRUE(events) << events.error();
    std::set<std::uint16_t> ports;
    for (const auto& event : *events) {
      if (event.timestamp == last) ports.insert(event.port);
    }
    EXPECT_EQ(ports.size(), 20u) << "scan " << last;
    EXPECT_EQ(ports.empty() ? 0 : *ports.begin(), 1);
    EXPECT_EQ(ports.empty() ? 0 : *ports.rbegin(), 20);
  }
}

}  // namespace
}  // namespace kelvane::timeline::repository
