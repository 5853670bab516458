#include "commands/ports.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "commands/table.hpp"
#include "platform/platform.hpp"
#include "support/fake_platform.hpp"
#include "support/listening_child.hpp"
#include "support/path_override.hpp"
#include "support/process_probe.hpp"
#include "support/scratch_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

using testing::call;

struct PortCommands : ::testing::Test {
  app::Services services;
  testing::TestLoop loop;
  app::BlockingPool pool{8};
  std::unique_ptr<app::Dispatcher> dispatcher;

  void SetUp() override {
    ASSERT_TRUE(app::register_scanner(services));
    dispatcher = std::make_unique<app::Dispatcher>(services, commands::command_table(), loop, pool);
  }
  app::Reply send(const std::string& name, nlohmann::json args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto answer = call(*dispatcher, loop, name, std::move(args), timeout);
    if (!answer) return std::unexpected(std::string("<no answer>"));
    return answer->reply;
  }
};

TEST_F(PortCommands, ScanPortsAnswersTheScannedEntriesForEveryRecordHistoryForm) {
  auto child = testing::ListeningChild::start({.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1"}}});
  const auto port = child.sockets()[0].port;
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"recordHistory", nullptr}},
                                     nlohmann::json{{"recordHistory", false}},
                                     nlohmann::json{{"recordHistory", true}, {"unrelated", 1}}}) {
    auto reply = send("scan_ports", args);
    ASSERT_TRUE(reply) << reply.error();
    const auto entries = nlohmann::json::parse(*reply);
    ASSERT_TRUE(entries.is_array());
    bool found = false;
    for (const auto& entry : entries) {
      if (entry["pid"] == child.upid() && entry["port"] == port) {
        found = true;
        EXPECT_EQ(entry["id"], fmt::format("TCP:127.0.0.1:{}:{}", port, child.upid()));
        EXPECT_EQ(entry["process"], "kv-listener");
        EXPECT_EQ(entry.size(), 23u);
      }
    }
    EXPECT_TRUE(found) << args.dump();
  }
}

TEST_F(PortCommands, TwoScansSentTogetherAreBothAnswered) {
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i)
    dispatcher->dispatch("scan_ports", nlohmann::json::object(), [&](app::Reply reply) {
      if (reply) ++answered;
    });
  for (int i = 0; i < 1000 && answered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered.load(), 2);
}

// The system's platform with a gate before every reading of the socket table: a scan that
// reached it is counted and waits until the gate opens. Installed while it lives.
class GatedPlatform final : public platform::Platform {
 public:
  template <typename T>
  using Result = std::expected<T, platform::SystemError>;

  GatedPlatform() : system_(platform::current()), installed_(*this) {}

  // Waits until `count` readings of the socket table have begun.
  void wait_for_readings(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return readings_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  Result<std::vector<platform::Socket>> sockets() override {
    std::unique_lock lock(mutex_);
    ++readings_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lock.unlock();
    return system_.sockets();
  }
  Result<std::vector<std::uint32_t>> process_ids() override { return system_.process_ids(); }
  Result<platform::ProcessFacts> process_facts(std::uint32_t pid) override { return system_.process_facts(pid); }
  Result<std::uint64_t> start_second(std::uint32_t pid) override { return system_.start_second(pid); }
  Result<std::vector<std::string>> command_line(std::uint32_t pid) override { return system_.command_line(pid); }
  Result<std::string> executable_path(std::uint32_t pid) override { return system_.executable_path(pid); }
  Result<std::string> working_directory(std::uint32_t pid) override { return system_.working_directory(pid); }
  Result<platform::ProcessScope> process_scope(std::uint32_t pid) override { return system_.process_scope(pid); }
  Result<platform::ProcessHandle> open_process(std::uint32_t pid) override { return system_.open_process(pid); }
  Result<void> send_signal(const platform::ProcessHandle& process, int signal) override {
    return system_.send_signal(process, signal);
  }
  Result<std::uint32_t> peer_uid(int socket) override { return system_.peer_uid(socket); }
  std::vector<platform::UserAccount> user_accounts() override { return system_.user_accounts(); }
  std::uint32_t effective_uid() override { return system_.effective_uid(); }
  std::uint32_t own_pid() override { return system_.own_pid(); }
  std::uint64_t monotonic_nanoseconds() override { return system_.monotonic_nanoseconds(); }
  Result<std::string> own_executable() override { return system_.own_executable(); }
  std::string own_executable_to_launch() override { return system_.own_executable_to_launch(); }
  Result<std::string> data_directory() override { return system_.data_directory(); }

 private:
  platform::Platform& system_;
  platform::ScopedOverride installed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int readings_ = 0;
  bool open_ = false;
};

// Whether thread `tid` of this process is in a futex call on a word from `first` up to `end`.
bool in_futex_on(pid_t tid, std::uintptr_t first, std::uintptr_t end) {
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
  long number = -1;
  std::string word;
  if (!(in >> number >> word) || number != SYS_futex) return false;
  const auto address = std::stoull(word, nullptr, 16);
  return address >= first && address < end;
}

// Whether thread `tid` waits for a round of `rounds` to end: in a futex call on its condition
// variable, the words after its mutex (which comes first; a caller still in the mutex's futex,
// or woken from it, has not joined a round yet).
template <class T>
bool waits_for_a_round(pid_t tid, const base::SharedRounds<T>& rounds) {
  const auto begin = reinterpret_cast<std::uintptr_t>(&rounds);
  return in_futex_on(tid, begin + sizeof(std::mutex), begin + sizeof rounds);
}

// While one scan is under way, calls that come in share one later scan: one answer for all of
// them, from a scan that started after they were made.
TEST_F(PortCommands, CallsDuringAScanShareTheNextScan) {
  GatedPlatform gated;
  auto first = std::async(std::launch::async, [&] { return shared_scan_ports(services, std::nullopt); });
  gated.wait_for_readings(1);
  auto child = testing::ListeningChild::start({.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1"}}});

  constexpr int kLater = 20;
  std::vector<std::atomic<pid_t>> tids(kLater);
  std::vector<app::SharedReply> later(kLater);
  std::vector<std::thread> callers;
  for (int i = 0; i < kLater; ++i)
    callers.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::gettid());
      later[i] = shared_scan_ports(services, std::nullopt);
    });
  // Every later call has joined the next round and waits for the one under way to end.
  EXPECT_TRUE(testing::eventually([&] {
    return std::ranges::all_of(tids, [&](const auto& tid) {
      return tid != 0 && waits_for_a_round(tid, services.scan_replies.recording);
    });
  }, std::chrono::seconds(60))) << "the later calls wait for the next round";
  gated.open();
  for (auto& caller : callers) caller.join();

  const auto earlier = first.get();
  ASSERT_TRUE(*earlier);
  const std::string id = fmt::format("\"id\":\"TCP:127.0.0.1:{}:{}\"", child.sockets()[0].port, child.upid());
  std::set<const app::Reply*> answers;
  for (const auto& reply : later) {
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_NE((*reply)->find(id), std::string::npos) << "each scan started after the listener";
    answers.insert(reply.get());
  }
  EXPECT_EQ(answers.size(), 1u) << "one shared answer";
  EXPECT_FALSE(answers.contains(earlier.get())) << "from a round after the one under way";
}

TEST_F(PortCommands, APoisonedScannerLockFailsEveryLaterScan) {
  auto scanner = services.scanner.get();
  try {
    auto locked = scanner->lock();
    throw std::runtime_error("a fault while scanning");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(send("scan_ports", nlohmann::json::object()).error(), kScannerUnavailable);
}

// Scans through the dispatcher with the timeline recording, as the page's port monitor runs them.
struct PortHistory : PortCommands {
  void SetUp() override {
    PortCommands::SetUp();
    services.timeline.set(std::make_shared<app::SharedTimeline>(std::in_place, dir.path() / "port-timeline.sqlite"));
  }
  // A machine loaded by a parallel build may take its time to answer.
  static constexpr std::chrono::seconds kPatience{60};
  nlohmann::json scan() {
    auto reply = send("scan_ports", nlohmann::json::object(), kPatience);
    EXPECT_TRUE(reply) << reply.error();
    auto entries = reply ? nlohmann::json::parse(*reply) : nlohmann::json::array();
    const std::scoped_lock lock(listed_mutex);
    for (const auto& entry : entries) {
      if (entry["address"] == "127.0.0.1") listed.insert(entry["port"].get<std::uint16_t>());
    }
    return entries;
  }
  // Whether any scan of this history listed 127.0.0.1:`port`. Other tests' listeners come and go
  // beside this one: a port the history already saw held may rightly come back as a reclaim or a
  // restart, so a test that expects a first claim takes a port the history never saw.
  bool ever_listed(std::uint16_t port) {
    const std::scoped_lock lock(listed_mutex);
    return listed.contains(port);
  }
  nlohmann::json page(nlohmann::json query) {
    auto reply = send("timeline_query", {{"query", std::move(query)}}, kPatience);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json{{"events", nlohmann::json::array()},
                                                                  {"recurring", nlohmann::json::array()}};
  }
  std::int64_t latest_sequence() {
    const auto answered = page({{"limit", 1}});
    const auto& events = answered.at("events");
    return events.empty() ? 0 : events[0]["sequence"].get<std::int64_t>();
  }
  // The events of 127.0.0.1:`port` recorded after sequence `after`, oldest first.
  std::vector<nlohmann::json> events_on(std::uint16_t port, std::int64_t after) {
    std::vector<nlohmann::json> found;
    const auto answered = page({{"port", port}, {"limit", 200}});
    for (const auto& event : answered.at("events")) {
      if (event["address"] == "127.0.0.1" && event["sequence"].get<std::int64_t>() > after) found.push_back(event);
    }
    std::reverse(found.begin(), found.end());
    return found;
  }
  testing::ScratchDir dir;
  std::mutex listed_mutex;
  std::set<std::uint16_t> listed;
};

std::vector<std::string> types_of(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["eventType"]);
  return types;
}

// How many entries of a scan are on 127.0.0.1:`port`, and how many of them name no owner.
struct OnPort {
  int listed = 0;
  int ownerless = 0;
};
OnPort on_port(const nlohmann::json& entries, std::uint16_t port) {
  OnPort found;
  for (const auto& entry : entries) {
    if (entry["port"] != port || entry["address"] != "127.0.0.1") continue;
    ++found.listed;
    if (entry["pid"].is_null()) ++found.ownerless;
  }
  return found;
}

std::optional<std::uint64_t> started_at(const nlohmann::json& entries, std::uint32_t pid) {
  for (const auto& entry : entries) {
    if (entry["pid"] == pid && !entry["startedAt"].is_null()) return entry["startedAt"].get<std::uint64_t>();
  }
  return std::nullopt;
}

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A free port that none of `used` was and the history never saw held, added to `used`: a port
// used again within the reclaim window is rightly a reclaim.
std::uint16_t new_free_port(std::set<std::uint16_t>& used, PortHistory& history) {
  for (;;) {
    if (const auto port = free_port(); !history.ever_listed(port) && used.insert(port).second) return port;
  }
}

// A listener with file watchers, like a development server: when it ends, its socket stays in the
// kernel's table for some milliseconds after its descriptors are gone.
testing::ListeningChild start_listener() {
  return testing::ListeningChild::start({.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1"}},
                                         .name = "kv-listener",
                                         .uid = {},
                                         .cwd = {},
                                         .extra_arguments = {},
                                         .watchers = 12});
}

// A listener on a port the history never saw held, by an earlier round or by anyone else: the
// kernel may hand a port out again, and a port back within the reclaim window is rightly a
// reclaim, not a claim.
testing::ListeningChild start_listener_on_a_new_port(PortHistory& history) {
  for (;;) {
    auto child = start_listener();
    if (!history.ever_listed(child.sockets()[0].port)) return child;
  }
}

// The page scans right after every Stop: the socket may still be in the kernel's table while its
// process has already let go of it. It is never shown as held by an unknown process, and the
// history holds the claim and the release only.
TEST_F(PortHistory, AListenerStoppedAndScannedAtOnceIsNeverListedWithoutItsOwner) {
  scan();  // the session's first scan: everything already listening is merely observed
  int ownerless = 0;
  for (int round = 0; round < 8; ++round) {
    auto child = start_listener_on_a_new_port(*this);
    const auto port = child.sockets()[0].port;
    const auto after = latest_sequence();
    const auto started = started_at(scan(), child.upid());
    ASSERT_TRUE(started) << "round " << round;
    auto stopped = send("control_process", {{"pid", child.upid()}, {"startedAt", *started}, {"action", "kill"}}, kPatience);
    ASSERT_TRUE(stopped) << stopped.error();
    OnPort seen{1, 0};
    const auto patience = std::chrono::steady_clock::now() + kPatience;
    while (seen.listed > 0 && std::chrono::steady_clock::now() < patience) {
      seen = on_port(scan(), port);
      ownerless += seen.ownerless;
    }
    EXPECT_EQ(seen.listed, 0) << "round " << round;
    EXPECT_EQ(types_of(events_on(port, after)), (std::vector<std::string>{"PORT_CLAIMED", "PORT_RELEASED"}))
        << "round " << round;
  }
  EXPECT_EQ(ownerless, 0);
}

TEST_F(PortHistory, AListenerKilledWhileScansRunBackToBackIsNeverListedWithoutItsOwner) {
  scan();
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  int ownerless = 0;
  for (int round = 0; round < 8; ++round) {
    auto child = start_listener_on_a_new_port(*this);
    const auto port = child.sockets()[0].port;
    const auto after = latest_sequence();
    std::atomic<bool> seen{false};
    std::atomic<int> unowned{0};
    std::thread scans([&] {
      bool gone = false;
      const auto patience = std::chrono::steady_clock::now() + kPatience;
      while (!gone && std::chrono::steady_clock::now() < patience) {
        const OnPort found = on_port(scan(), port);
        unowned += found.ownerless;
        if (found.listed > 0) seen = true;
        gone = seen && found.listed == 0;
      }
    });
    EXPECT_TRUE(testing::eventually([&] { return seen.load(); }, kPatience));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    child.stop();
    scans.join();
    ownerless += unowned;
    EXPECT_EQ(types_of(events_on(port, after)), (std::vector<std::string>{"PORT_CLAIMED", "PORT_RELEASED"}))
        << "round " << round;
  }
  EXPECT_EQ(ownerless, 0);
}

// A development server run again from the same directory with the same command (another pid):
// told apart from an owner change by the command, working directory and executable of the new
// owner, which a scan that sees it first does not carry yet.
TEST_F(PortHistory, AServiceStartedAgainWithTheSameCommandIsARestart) {
  struct Case {
    const char* name;
    bool released_first;  // a scan sees the port free in between
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"replaced between two scans", false, {"PORT_CLAIMED", "PROCESS_RESTARTED"}},
      {"back after its release", true, {"PORT_CLAIMED", "PORT_RELEASED", "PROCESS_RESTARTED"}},
  };
  scan();
  std::set<std::uint16_t> used;
  for (const Case& c : cases) {
    const auto port = new_free_port(used, *this);
    const std::string marker = std::string("--story-") + (c.released_first ? "back" : "replaced");
    const testing::ListeningChildOptions options{.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1", port}},
                                                 .name = "kv-service",
                                                 .uid = {},
                                                 .cwd = dir.path().string(),
                                                 .extra_arguments = {"--serve", marker}};
    const auto after = latest_sequence();
    auto first = testing::ListeningChild::start(options);
    const auto first_pid = first.upid();
    scan();
    first.stop();
    if (c.released_first) {
      EXPECT_EQ(on_port(scan(), port).listed, 0) << c.name;
    }
    auto second = testing::ListeningChild::start(options);
    scan();

    const auto events = events_on(port, after);
    ASSERT_EQ(types_of(events), c.types) << c.name;
    const auto& restart = events.back();
    EXPECT_EQ(restart["previousProcess"]["process"]["pid"], first_pid) << c.name;
    EXPECT_EQ(restart["process"]["process"]["pid"], second.upid()) << c.name;
    EXPECT_EQ(restart["process"]["process"]["cwd"], dir.path().string()) << c.name;
    EXPECT_EQ(restart["correlationId"], c.released_first ? events[1]["id"] : nlohmann::json()) << c.name;

    // The first owner's claim is found by a word of its command.
    bool claim_found = false;
    const auto searched = page({{"search", marker}});
    for (const auto& event : searched.at("events")) {
      claim_found = claim_found || (event["eventType"] == "PORT_CLAIMED" && event["process"]["process"]["pid"] == first_pid);
    }
    EXPECT_TRUE(claim_found) << c.name;
    second.stop();
    scan();
  }
}

TEST_F(PortHistory, AServiceThatKeepsRestartingShowsAsARecurringRestart) {
  const auto port = free_port();
  const testing::ListeningChildOptions options{.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1", port}},
                                               .name = "kv-service",
                                               .uid = {},
                                               .cwd = dir.path().string(),
                                               .extra_arguments = {"--serve"}};
  scan();
  std::optional<testing::ListeningChild> current;
  current.emplace(testing::ListeningChild::start(options));
  std::vector<std::uint32_t> pids = {current->upid()};
  scan();
  // Three restarts: the default threshold.
  for (int restart = 0; restart < 3; ++restart) {
    current->stop();
    current.reset();
    current.emplace(testing::ListeningChild::start(options));
    pids.push_back(current->upid());
    scan();
  }
  const auto recurring = page({{"port", port}})["recurring"];
  ASSERT_EQ(recurring.size(), 1u) << recurring.dump();
  EXPECT_EQ(recurring[0]["count"], 3);
  EXPECT_EQ(recurring[0]["process"]["process"]["pid"], pids.back());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(recurring[0]["previousPids"], nlohmann::json(pids));
}

TEST(PortCommandsFake, AnUnreadableSocketTableIsTheCommandsError) {
  testing::FakePlatform fake;
  fake.socket_table = std::unexpected(platform::SystemError::from_errno(EACCES));
  app::Services services;
  ASSERT_TRUE(app::register_scanner(services));
  auto result = scan_ports(services, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Unable to inspect local sockets: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(". Some sockets may require permission from their owner.")) << result.error();
}

TEST(OpenPort, AddressIsAlwaysLocalhostWithTheProtocolAndPort) {
  EXPECT_EQ(local_port_url(5173, "https"), "https://localhost:5173");
  EXPECT_EQ(local_port_url(80, "http"), "http://localhost:80");
  for (auto [port, protocol] : std::vector<std::pair<std::uint16_t, std::string>>{
           {0, "http"}, {80, "HTTP"}, {80, "ftp"}, {80, ""}, {80, "https "}})
    EXPECT_EQ(check_open_port(port, protocol).error(), kBadOpenPortArgs) << port << protocol;
  EXPECT_TRUE(check_open_port(65535, "http"));
}

// A stand-in for xdg-open at the front of PATH, so the real opener code path runs.
struct FakeOpener : ::testing::Test {
  testing::TempDir dir;
  std::optional<testing::PathPrefix> path;
  void install(const std::string& body) {
    const auto script = dir.write("bin/xdg-open", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    path.emplace((dir.path() / "bin").string());
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir.path() / name);
    std::string text;
    std::getline(in, text);
    return text;
  }
};

TEST_F(FakeOpener, OpenPortHandsTheAddressToTheOpenerAsOneArgument) {
  install("printf '%s|%s' \"$#\" \"$1\" > " + (dir.path() / "seen").string());
  ASSERT_TRUE(open_port(5173, "https"));
  EXPECT_EQ(read("seen"), "1|https://localhost:5173");
}

TEST_F(FakeOpener, AFailingOpenerIsReportedWithItsStatus) {
  install("exit 4");
  EXPECT_EQ(open_port(8080, "http").error(), "Unable to open browser: xdg-open failed (exit status: 4)");
}

TEST_F(FakeOpener, AnOpenerThatStaysInTheForegroundDoesNotHoldTheCaller) {
  install("echo $$ > " + (dir.path() / "pid").string() + "\nexec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(open_port(3000, "http"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  // It came back while the opener still runs: the opener wrote its pid first and now sleeps.
  ASSERT_TRUE(testing::eventually([&] { return !read("pid").empty(); }, std::chrono::seconds(60)));
  const auto pid = std::stoi(read("pid"));
  EXPECT_TRUE(testing::running(pid)) << "the opener had ended";
  ::kill(pid, SIGKILL);  // only the stand-in this test started
}

}  // namespace
}  // namespace kelvane::commands
