// restart_bench: what a verified restart costs beyond stopping and starting the command by hand.
//
//   restart_bench [--compare] [rounds]
//   A small Python server in a project of its own (it exits on SIGTERM at once and listens within
//   about 100 ms of starting) is restarted `rounds` times (default 5) through Recovery::restart with
//   the real supervisor. Printed beside each other:
//   1. the wall time from Recovery::restart to RUNNING (target: at most 2 s, median and worst);
//   2. the same server stopped and started directly: SIGTERM, wait until the port is free, start,
//      wait until it listens;
//   3. the median of one Recovery::scan, the scans each restart makes, and the reads and writes of
//      recent-projects.json per restart (each scan resolves projects).
//   --compare fails when the target is missed. Every server started is killed by pid at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "capture/launch_context.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"
#include "process/inspector.hpp"
#include "recovery/restart.hpp"
#include "recovery/service.hpp"
#include "support/stats.hpp"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::records::PortEntry;
using kelvane::recovery::Recovery;

constexpr double kTargetMs = 2000;

// The port comes from a file beside the script, not from the command line, so a server started
// again with the same arguments returns to the same port. SO_REUSEADDR lets it bind while closed
// connections from the probes are still in TIME_WAIT. With no SIGTERM handler, the signal's
// default action ends it.
constexpr const char* kServer = R"PY(import os, socket, sys
port = int(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'port')).read())
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(16)
while True:
    c, _ = s.accept()
    c.close()
)PY";

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "kelvane-restart-bench-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the string must be writable and afterwards holds the
  // path of the created directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed again so that the Python server can bind the number.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The kernel completes the handshake once the server has called listen, so a successful connect
// marks the moment it listens, even before its accept loop runs. The loop drops the probe's
// connection.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Sets SO_REUSEADDR as the server does: connections left in TIME_WAIT don't count as occupying the
// port, while a listening socket still makes the bind fail. Without the option, the wait after a
// stop could last until those connections expire.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Tests the condition before the deadline, so it runs at least once, and throws after about 10 s.
// The 2 ms sleep bounds the precision of timings that include a wait.
template <typename Condition>
void wait_for(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) throw std::runtime_error("timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Opens (reads) and replacements (writes) of one file name, from inotify on its directory.
class FileWatch {
 public:
  // The watch is on the directory because a file replaced by rename is a new inode, which a watch
  // on the old file would not follow. IN_NONBLOCK is what lets drain() return once the queue is
  // empty.
  FileWatch(const fs::path& directory, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileWatch() { ::close(fd_); }
  void drain() {
    // Events are read in place as inotify_event, hence the alignment. A read returns whole events,
    // so the inner loop never meets a partial one.
    alignas(inotify_event) char buffer[65'536];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // An event about the directory itself has no name and len 0. Names are NUL-terminated, so
        // comparing them as C strings ignores the padding.
        if (event->len > 0 && name_ == event->name) {
          if (event->mask & IN_OPEN) ++opens;
          // A temporary file renamed onto the name adds one write and no open; writing the file in
          // place adds one of each, as opening it for writing also raises IN_OPEN.
          if (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) ++writes;
        }
        // len includes the padding after the name, so this lands on the next event's header.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }
  // Both counters add up across drain() calls until the caller resets them.
  std::size_t opens = 0;
  std::size_t writes = 0;

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  bool compare = false;
  int rounds = 5;
  // The last number given wins. Text that isn't a number parses as 0 and is raised to 1, so there
  // is at least one sample to take a median of and no division by zero.
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--compare") == 0) compare = true;
    else rounds = std::max(1, std::atoi(argv[index]));
  }
  if (!fs::exists("/usr/bin/python3")) {
    std::puts("restart_bench: needs /usr/bin/python3; skipped");
    return 0;
  }
  const fs::path root = scratch();
  const fs::path project = root / "web-app";
  fs::create_directories(project);
  std::ofstream(project / "package.json") << R"({"name": "web-app"})";
  std::ofstream(project / "serve.py") << kServer;
  const std::uint16_t port = unused_port();
  // Each temporary stream is flushed and closed at the end of its statement, so the files are
  // complete before the server reads them.
  std::ofstream(project / "port") << port;

  kelvane::app::Services services;
  if (auto registered = kelvane::app::register_scanner(services); !registered) {
    std::fprintf(stderr, "restart_bench: %s\n", registered.error().c_str());
    return 1;
  }
  auto engine = kelvane::projects::ProjectEngine::create(root / "recent-projects.json");
  const auto own = kelvane::platform::current().own_executable();
  // Goes up two levels from this executable: build/bench/restart_bench gives build/bin/kelvane. If
  // the own path is unknown, the empty path fails the check below.
  const fs::path kelvane_binary = own ? fs::path(*own).parent_path().parent_path() / "bin" / "kelvane" : fs::path();
  if (!fs::exists(kelvane_binary)) {
    std::fprintf(stderr, "restart_bench: %s not built\n", kelvane_binary.c_str());
    return 1;
  }
  auto recovery = Recovery::create(root / "port-timeline.sqlite", services.scanner.get(), engine,
                                   {.supervisor = {.path = kelvane_binary.string()}});

  // Declared outside the try so that the cleanup at the end sees these pids after a failure too.
  std::vector<std::uint32_t> started;
  int status = 0;
  try {
    // The direct way: SIGTERM, wait until the port is free, start, wait until it listens.
    std::vector<double> direct;
    {
      kelvane::platform::SpawnRequest request;
      request.program = "/usr/bin/python3";
      request.argv = {request.program, (project / "serve.py").string()};
      for (const auto& [name, value] : kelvane::platform::current_environment_by_name().variables)
        request.environment.push_back(name + "=" + value);
      request.cwd = project.string();
      auto spawn = [&] {
        auto made = kelvane::platform::ChildProcess::spawn(request);
        if (!made) throw std::runtime_error(made.error());
        return std::move(*made);
      };
      // This first start is not timed; it only gives round one a server to stop.
      std::optional<kelvane::platform::ChildProcess> child(spawn());
      wait_for([&] { return accepts(port); });
      for (int round = 0; round < rounds; ++round) {
        const auto began = Clock::now();
        child->kill(SIGTERM);
        (void)child->wait();
        wait_for([&] { return bindable(port); });
        // The new server is spawned before emplace destroys the old handle, whose process has
        // already been waited for.
        child.emplace(spawn());
        wait_for([&] { return accepts(port); });
        direct.push_back(milliseconds(Clock::now() - began));
      }
      // The last one stays: it is the server the restarts replace.
      started.push_back(static_cast<std::uint32_t>(child->pid()));
      kelvane::platform::leave_to_waiter(std::move(*child));
    }

    // The interface's view, which attributes the project and recognises the launch.
    std::string id;
    kelvane::records::ProcessIdentity owner;
    wait_for([&] {
      // The inner block releases the scanner lock before the entries are enriched. A failed scan
      // counts as not ready and is tried again until wait_for gives up.
      std::vector<PortEntry> entries;
      {
        auto scanner = services.scanner.get()->lock();
        auto scanned = (*scanner)->scan_fresh();
        if (!scanned) return false;
        entries = std::move(*scanned);
      }
      kelvane::process::inspector::refresh_for_action(entries);
      engine->resolve(entries, false);
      engine->enrich(entries, false);
      recovery->enrich(entries);
      for (const auto& entry : entries)
        if (entry.port == port && entry.protocol == "TCP" && entry.launch && entry.launch->projectId && entry.identity()) {
          id = entry.launch->id;
          owner = *entry.identity();
          return true;
        }
      return false;
    });

    std::vector<double> scans;
    for (int round = 0; round < 10; ++round) {
      const auto began = Clock::now();
      (void)recovery->scan();
      scans.push_back(milliseconds(Clock::now() - began));
    }

    FileWatch recent(root, "recent-projects.json");
    std::vector<double> restarts;
    const std::size_t scans_before = recovery->operation_scans();
    // Discards what was queued so far, then zeroes the counters, so only the restarts below are
    // counted.
    recent.drain();
    recent.opens = recent.writes = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto began = Clock::now();
      auto done = kelvane::recovery::restart::run(*recovery, id, owner, port, false);
      restarts.push_back(milliseconds(Clock::now() - began));
      recent.drain();
      if (!done) throw std::runtime_error(done.error());
      // Recorded before the next check can throw, so the new server is still killed at the end.
      started.push_back(*done->newPid);
      const auto facts = kelvane::platform::current().process_facts(*done->newPid);
      if (!facts) throw std::runtime_error("the new server is gone");
      // The next round must name the process it replaces: round two restarts the server that round
      // one started. The start second tells it from another process with the same pid.
      owner = {*done->newPid, facts->startSecond};
    }
    // The counter is cumulative, so the earlier value is subtracted: 10 more scans over 5 rounds
    // give 2.0.
    const double per_restart_scans =
        static_cast<double>(recovery->operation_scans() - scans_before) / static_cast<double>(rounds);

    const double restart_median = median(restarts);
    const double restart_worst = *std::max_element(restarts.begin(), restarts.end());
    std::printf("restart to RUNNING (%d rounds): median %.0f ms, worst %.0f ms (target %.0f ms)\n", rounds,
                restart_median, restart_worst, kTargetMs);
    std::printf("direct stop and start:          median %.0f ms\n", median(direct));
    std::printf("Recovery::scan:                 median %.1f ms\n", median(scans));
    std::printf("per restart: %.1f scans, recent-projects.json %.1f reads, %.1f writes\n", per_restart_scans,
                static_cast<double>(recent.opens) / rounds, static_cast<double>(recent.writes) / rounds);
    // Checking the worst covers the median, which can't exceed it: 900, 950 and 2100 ms miss the
    // target although the median is 950.
    if (compare && restart_worst > kTargetMs) {
      std::puts("missed: restart to RUNNING over 2 s");
      status = 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "restart_bench: %s\n", error.what());
    status = 1;
  }
  // Runs after success and failure alike, and before the directory the servers run in is removed.
  // For servers already replaced, kill finds no process and its error is ignored.
  for (const auto pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
