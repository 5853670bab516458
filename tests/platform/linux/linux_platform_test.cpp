// The Linux platform against the real kernel, with children the tests start.
#include "platform/linux/linux_platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "base/unique_fd.hpp"
#include "platform/linux/socket_table.hpp"
#include "support/listening_child.hpp"
#include "support/needs_root.hpp"
#include "support/run_as_user.hpp"
#include "support/scoped_env.hpp"

namespace kelvane::platform {
namespace {

using testing::ListeningChild;
using testing::SocketKind;

using Row = std::tuple<Protocol, IpAddress, std::uint16_t>;

// Collects the table rows whose pid list contains `pid`. The result is a set, so tables from
// different sources compare equal whatever their order, and repeated rows collapse into one. A
// socket without holders matches no pid.
std::set<Row> rows_held_by(const std::vector<Socket>& sockets, std::uint32_t pid) {
  std::set<Row> rows;
  for (const Socket& socket : sockets) {
    if (std::count(socket.pids.begin(), socket.pids.end(), pid) > 0) {
      rows.emplace(socket.protocol, socket.address, socket.port);
    }
  }
  return rows;
}

// Sixteen bytes in network order with only the last one set, which is ::1.
IpAddress ipv6_loopback() {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 1;
  return IpAddress::v6(bytes);
}

// Gives each test a fresh child with four sockets and a known name, working directory and last
// arguments. The tests compare what the platform reports with these known values.
class LinuxPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Together with `after_` this brackets the start of the child in wall clock seconds, which
    // bounds the start second the platform may report.
    before_ = static_cast<std::uint64_t>(::time(nullptr));
    // The order of the sockets matters, because expected_rows() picks them by index. The fourth is
    // bound but never listens.
    child_.emplace(ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1"},
                                                      {SocketKind::TcpListen, "::1"},
                                                      {SocketKind::Udp, "127.0.0.1"},
                                                      {SocketKind::TcpBound, "127.0.0.1"}},
                                          .name = "kv-facts",
                                          .uid = {},
                                          .cwd = "/tmp",
                                          .extra_arguments = {"--marker", "caf\xC3\xA9"}}));
    after_ = static_cast<std::uint64_t>(::time(nullptr));
  }
  // Leaves out the fourth socket, the one that is only bound. A table that listed it would have
  // one row too many and fail the comparison.
  std::set<Row> expected_rows() const {
    const auto& s = child_->sockets();
    return {{Protocol::Tcp, IpAddress::v4(127, 0, 0, 1), s[0].port},
            {Protocol::Tcp, ipv6_loopback(), s[1].port},
            {Protocol::Udp, IpAddress::v4(127, 0, 0, 1), s[2].port}};
  }

  LinuxPlatform platform_;
  // Empty until SetUp() starts the child, so only code that runs after it may dereference this.
  std::optional<ListeningChild> child_;
  std::uint64_t before_ = 0;
  std::uint64_t after_ = 0;
};

TEST_F(LinuxPlatformTest, NetlinkAndProcNetAgreeOnTheChildsSockets) {
  // Each source is also read by itself, because the combined one does not tell which way its rows
  // came.
  for (auto source : {procfs::SocketSource::NetlinkOnly, procfs::SocketSource::ProcNetOnly,
                      procfs::SocketSource::NetlinkWithFallback}) {
    const auto table = procfs::read_socket_table(source);
    ASSERT_TRUE(table) << table.error().message;
    // Comparing whole sets catches a missing socket as well as an extra one. The number printed on
    // failure is the source's enumerator value.
    EXPECT_EQ(rows_held_by(*table, child_->upid()), expected_rows()) << static_cast<int>(source);
  }
}

TEST_F(LinuxPlatformTest, SocketsOfAProcessWeMayNotReadHaveNoOwner) {
  KELVANE_SKIP_UNLESS_ROOT("starting a listener as another user");
  // The listener runs as nobody while the test stays root, so the two readings below differ only
  // in who is looking.
  auto dropped = ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1"}},
                                        .name = "kv-nobody", .uid = testing::kNobodyUid, .cwd = {},
                                        .extra_arguments = {}});
  const std::uint16_t port = dropped.sockets()[0].port;
  // As root the owner is found.
  const auto as_root = platform_.sockets();
  ASSERT_TRUE(as_root);
  EXPECT_EQ(rows_held_by(*as_root, dropped.upid()).size(), 1u);
  // As another unprivileged user the socket is still listed, without an owner.
  const std::string seen = testing::run_as_uid(testing::kOtherUnprivilegedUid, [&] {
    // A new platform, so that nothing kept from the reading as root can supply the owner.
    const auto table = LinuxPlatform{}.sockets();
    if (!table) return "failed: " + table.error().message;
    std::string found;
    for (const Socket& socket : *table) {
      // Adds one word per matching row, so a socket listed twice fails the comparison just like a
      // missing one.
      if (socket.protocol == Protocol::Tcp && socket.port == port) found += socket.pids.empty() ? "ownerless;" : "owned;";
    }
    return found;
  });
  EXPECT_EQ(seen, "ownerless;");
}

TEST_F(LinuxPlatformTest, FactsOfTheChild) {
  const auto facts = platform_.process_facts(child_->upid());
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->name, "kv-facts");
  EXPECT_EQ(facts->parentPid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(facts->uid, static_cast<std::uint32_t>(::geteuid()));
  // The boot time the kernel reports may lag the wall clock by up to a second.
  EXPECT_GE(facts->startSecond + 1, before_);
  EXPECT_LE(facts->startSecond, after_ + 1);
  // Compared exactly, without the slack of a second: both calls must arrive at the same second for
  // one process.
  EXPECT_EQ(platform_.start_second(child_->upid()), facts->startSecond);
  EXPECT_GT(facts->residentBytes.value_or(0), 0u);
  // Only its presence is checked. A child that mostly waits may not have used a full clock tick
  // yet, so zero is a valid value.
  EXPECT_TRUE(facts->cpuNanoseconds);
  EXPECT_FALSE(facts->ended);
}

// The uid of a process is its effective one, also when it differs from the real and saved ones
// and when the process may not be dumped (its files inside /proc then belong to root).
TEST(LinuxPlatform, FactsCarryTheEffectiveUid) {
  KELVANE_SKIP_UNLESS_ROOT("a child with real, effective and saved uids apart");
  struct Case {
    const char* name;
    uid_t real, effective, saved;
    bool dumpable;
  };
  // The second case has three different uids, so taking the real or saved one by mistake shows. In
  // the third every uid is nobody, but the files in /proc belong to root, so taking the uid from
  // their owner would give 0.
  const Case cases[] = {
      {"effective apart", 0, testing::kNobodyUid, 0, true},
      {"effective apart, not dumpable", testing::kOtherUnprivilegedUid, testing::kNobodyUid, 0, false},
      {"all the same, not dumpable", testing::kNobodyUid, testing::kNobodyUid, testing::kNobodyUid, false},
      {"root, not dumpable", 0, 0, 0, false},
  };
  LinuxPlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child writes one byte here once its uids and its dumpable flag are set. Without this
    // wait the parent could still read the uids inherited from root.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Leaves with _exit(), so the copied test process runs no exit handlers and flushes no
      // inherited buffers.
      if (::setresuid(c.real, c.effective, c.saved) != 0) ::_exit(3);
      // A change of the effective uid makes the process not dumpable; set it as the case says.
      if (::prctl(PR_SET_DUMPABLE, c.dumpable ? 1 : 0) != 0) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // A child that fails early closes the last write end, since the parent has closed its own
    // copy. The read then returns 0 instead of blocking, and `started` is false.
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Read while the child sits in pause(). The assertions wait until it is killed and reaped,
    // because a failing one leaves the test at once.
    const auto facts = platform.process_facts(static_cast<std::uint32_t>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->uid, c.effective);
  }
}

// An exited process keeps its /proc entry and its pid until its parent waits for it. Facts must
// therefore succeed in every round, and only `ended` changes.
TEST(LinuxPlatform, AnExitedChildNotYetReapedHasEnded) {
  LinuxPlatform platform;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  bool ended = false;
  // The child exits at some moment after the fork, so its state is polled: 6000 rounds of 10 ms
  // allow it about a minute.
  for (int attempt = 0; attempt < 6000 && !ended; ++attempt) {
    const auto facts = platform.process_facts(pid);
    ASSERT_TRUE(facts) << facts.error().message;
    ended = facts->ended;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  ::waitpid(child, nullptr, 0);
  // Reaping removes the /proc entry, which turns the ended process into one that is not found.
  EXPECT_EQ(platform.process_facts(pid).error().code, ENOENT);
}

// An owner the table listed is read afterwards through the directory and statistics file kept
// open for it: each reading is fresh (its CPU time moves, a change of its effective uid shows),
// agrees with a reading by path, and once it is gone and reaped it reads as gone.
TEST(LinuxPlatform, AListedOwnerIsReadFreshThroughWhatIsKeptOfIt) {
  int commands[2];
  int answers[2];
  // Commands do not block, so the child can look for one while it keeps spinning. Answers do
  // block, so the parent waits for each of them.
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind() and getsockname() tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0) ::_exit(3);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    // Sent only after listen(), so a parent that has the port will find the socket in the table.
    if (::write(answers[1], &port, sizeof port) != sizeof port) ::_exit(3);
    for (std::uint64_t spin = 0;; ++spin) {  // uses CPU until it is killed
      char command = 0;
      // Looks for a command in every 4096th round only, which leaves the rounds between free of
      // system calls. With nothing waiting the read returns -1 and the spinning goes on.
      if (spin % 4096 == 0 && ::read(commands[0], &command, 1) == 1 && command == 'u') {
        // Only the effective uid changes. Real and saved stay 0, so a reading that took either of
        // them would miss the change.
        const bool changed = ::setresuid(0, testing::kNobodyUid, 0) == 0;
        if (::write(answers[1], changed ? "y" : "n", 1) != 1) ::_exit(3);
      }
    }
  }
  ::close(commands[0]);
  ::close(answers[1]);
  const auto pid = static_cast<std::uint32_t>(child);
  std::uint16_t port = 0;
  const bool started = ::read(answers[0], &port, sizeof port) == sizeof port;
  const auto stop_child = [&] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };
  if (!started) stop_child();
  ASSERT_TRUE(started);

  LinuxPlatform platform;  // keeps what it may of the owners its table lists
  const auto table = platform.sockets();
  ASSERT_TRUE(table) << table.error().message;
  // The rest depends on this row: only an owner the table listed is read through what the platform
  // kept of it.
  ASSERT_EQ(rows_held_by(*table, pid).count({Protocol::Tcp, IpAddress::v4(127, 0, 0, 1), port}), 1u);

  const auto first = platform.process_facts(pid);
  // This platform has listed no table, so it has nothing kept for the pid and must read by path.
  const auto by_path = LinuxPlatform{}.process_facts(pid);
  ASSERT_TRUE(first && by_path);
  EXPECT_EQ(first->name, by_path->name);
  EXPECT_EQ(first->uid, by_path->uid);
  EXPECT_EQ(first->parentPid, by_path->parentPid);
  EXPECT_EQ(first->startTicks, by_path->startTicks);
  // The statistics read again from the start are read anew: the spinning child's CPU time moves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::uint64_t later = *first->cpuNanoseconds;
  // CPU time advances in clock ticks, so two close readings may be equal and the loop repeats
  // until it moves. If the readings were stale it would never move; the deadline then ends the
  // loop and the check below fails.
  while (later == *first->cpuNanoseconds && std::chrono::steady_clock::now() < deadline) {
    const auto again = platform.process_facts(pid);
    ASSERT_TRUE(again);
    later = *again->cpuNanoseconds;
  }
  EXPECT_GT(later, *first->cpuNanoseconds);

  // Only root may switch the child to another user. Otherwise this step is left out and the test
  // goes on.
  if (::geteuid() == 0) {
    char answer = 0;
    // The answer comes after setresuid() has returned, so the next reading cannot be too early.
    const bool asked = ::write(commands[1], "u", 1) == 1 && ::read(answers[0], &answer, 1) == 1;
    EXPECT_TRUE(asked && answer == 'y');
    const auto changed = platform.process_facts(pid);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->uid, testing::kNobodyUid);
  }

  stop_child();
  // What was kept of the child is still open here, but the process behind it is gone. The result
  // must be the same ENOENT that a lookup by path gives.
  const auto gone = platform.process_facts(pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ENOENT);
  const auto after = platform.sockets();
  ASSERT_TRUE(after);
  EXPECT_TRUE(rows_held_by(*after, pid).empty());
  ::close(commands[1]);
  ::close(answers[0]);
}

TEST_F(LinuxPlatformTest, KernelThreadsAreMarkedAndProgramsAreNot) {
  // kthreadd, pid 2 where the kernel's threads are visible, and the threads it started.
  const auto kthreadd = platform_.process_facts(2);
  // Inside a container pid 2 may be missing or an ordinary program, so the name is checked too.
  if (!kthreadd || kthreadd->name != "kthreadd") GTEST_SKIP() << "no kernel threads in this pid namespace";
  EXPECT_TRUE(kthreadd->kernelThread);
  const auto pids = platform_.process_ids();
  ASSERT_TRUE(pids);
  std::size_t threads = 0;
  for (const std::uint32_t pid : *pids) {
    const auto facts = platform_.process_facts(pid);
    // A process may end between the listing and this reading, so a failed reading is skipped.
    if (!facts || facts->parentPid != 2) continue;
    EXPECT_TRUE(facts->kernelThread) << pid << " " << facts->name;
    ++threads;
  }
  // Without this count the loop above would also pass if it had found no thread to check.
  EXPECT_GT(threads, 0u);
  // Pid 1 has parent 0, just like kthreadd, so the parent alone cannot tell a program from a
  // kernel thread.
  for (const std::uint32_t pid : {child_->upid(), static_cast<std::uint32_t>(::getpid()), 1u}) {
    const auto facts = platform_.process_facts(pid);
    ASSERT_TRUE(facts) << pid;
    EXPECT_FALSE(facts->kernelThread) << pid << " " << facts->name;
  }
}

TEST_F(LinuxPlatformTest, CommandLineExecutableAndWorkingDirectory) {
  const auto arguments = platform_.command_line(child_->upid());
  ASSERT_TRUE(arguments);
  // The extra arguments come last and are found from the end, whatever the helper puts before
  // them. Three is the least possible: the program and these two.
  ASSERT_GE(arguments->size(), 3u);
  EXPECT_EQ(arguments->at(arguments->size() - 2), "--marker");
  EXPECT_EQ(arguments->back(), "caf\xC3\xA9");
  // The kernel reports the path with symbolic links resolved, so the expected path is made
  // canonical first.
  EXPECT_EQ(platform_.executable_path(child_->upid()),
            std::filesystem::canonical(child_->executable()).string());
  EXPECT_EQ(platform_.working_directory(child_->upid()), "/tmp");
}

TEST_F(LinuxPlatformTest, SignalsGoThroughAHandleThatOutlivesThePid) {
  auto handle = platform_.open_process(child_->upid());
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_GE(handle->descriptor(), 0);
  // Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
  EXPECT_TRUE(platform_.send_signal(*handle, 0));
  const std::uint32_t pid = child_->upid();
  child_->stop();
  // The process is gone and reaped: the old handle refuses, and so does the pid.
  EXPECT_EQ(platform_.send_signal(*handle, SIGTERM).error().code, ESRCH);
  // Two codes mean that a process is gone: ESRCH from signalling and opening, ENOENT from the
  // calls that read its facts.
  EXPECT_EQ(platform_.open_process(pid).error().code, ESRCH);
  EXPECT_EQ(platform_.process_facts(pid).error().code, ENOENT);
  EXPECT_EQ(platform_.start_second(pid).error().code, ENOENT);
}

TEST(LinuxPlatform, UsersAndOwnIdentity) {
  LinuxPlatform platform;
  const auto accounts = platform.user_accounts();
  EXPECT_TRUE(std::any_of(accounts.begin(), accounts.end(), [](const UserAccount& a) { return a.uid == 0; }));
  EXPECT_EQ(platform.own_pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(platform.effective_uid(), static_cast<std::uint32_t>(::geteuid()));
  const auto first = platform.monotonic_nanoseconds();
  // Two readings of a monotonic clock may be equal, so only going backwards is an error.
  EXPECT_LE(first, platform.monotonic_nanoseconds());
}

TEST(LinuxPlatform, OwnExecutable) {
  LinuxPlatform platform;
  EXPECT_EQ(platform.own_executable(), std::filesystem::read_symlink("/proc/self/exe").string());
  // The link itself is expected here, not its target. It still leads to the running program when
  // the file at the resolved path has been replaced or removed.
  EXPECT_EQ(platform.own_executable_to_launch(), "/proc/self/exe");
}

TEST(LinuxPlatform, DataDirectoryFromXdgDataHomeElseTheHome) {
  // Taken from the account database, not from $HOME, which the cases below change. It is the
  // expected base when HOME is missing or relative.
  const std::string home_of_user = [] {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir ? std::string(entry->pw_dir) : std::string();
  }();
  ASSERT_FALSE(home_of_user.empty());
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  // A relative value of either is invalid and ignored.
  const Case cases[] = {
      {"/srv/xdg", "/srv/home", "/srv/xdg/kelvane"},
      {"/srv/xdg/", "/srv/home", "/srv/xdg/kelvane"},
      {"relative/dir", "/srv/home", "/srv/home/.local/share/kelvane"},
      {std::nullopt, "/srv/home", "/srv/home/.local/share/kelvane"},
      {"", "/srv/home/", "/srv/home/.local/share/kelvane"},
      {std::nullopt, "relative", home_of_user + "/.local/share/kelvane"},
      {std::nullopt, std::nullopt, home_of_user + "/.local/share/kelvane"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(LinuxPlatform{}.data_directory(), c.expected) << c.xdg.value_or("-") << " " << c.home.value_or("-");
  }
}

// A listening Unix socket in the abstract namespace, open to every user.
struct AbstractListener {
  sockaddr_un address{};
  socklen_t length = 0;
  base::UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

  // An abstract name begins with a zero byte, which the zeroed address already holds, so the text
  // goes in from index 1. The pid keeps test runs going on at the same time apart.
  AbstractListener() {
    address.sun_family = AF_UNIX;
    const std::string name = "kelvane-peer-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every byte within the length belongs to an abstract name, so the whole structure's size
    // would give a different name. With pid 1234 the text has 22 characters and the length is 2 +
    // 1 + 22 = 25.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  // Each step runs only if the one before succeeded, so errno belongs to the step that failed when
  // the caller prints it.
  bool listening() {
    return socket && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
           ::listen(socket.get(), 4) == 0;
  }
  // Connects from this process and closes again at once.
  std::string connect_once() const {
    base::UniqueFd client{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // On a Unix stream socket this succeeds once the connection is queued in the backlog. It needs
    // no accept(), which the test calls only later.
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
      return std::string("connect: ") + std::strerror(errno);
    return "connected";
  }
};

TEST(LinuxPlatform, PeerUidOfAUnixSocketIsThePeersAtConnectTime) {
  KELVANE_SKIP_UNLESS_ROOT("connecting as another user");
  LinuxPlatform platform;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd left{pair[0]}, right{pair[1]};
  // Both ends of a socket pair carry the credentials of the process that created it, here our own.
  EXPECT_EQ(platform.peer_uid(left.get()), ::geteuid());

  AbstractListener listener;
  ASSERT_TRUE(listener.listening()) << std::strerror(errno);
  // The peer has dropped to another user, connected and gone by the time we accept.
  EXPECT_EQ(testing::run_as_uid(testing::kNobodyUid, [&] { return listener.connect_once(); }), "connected");
  // The connection is still in the backlog although its peer has closed, so it can be accepted.
  base::UniqueFd accepted{::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_TRUE(accepted) << std::strerror(errno);
  EXPECT_EQ(platform.peer_uid(accepted.get()), testing::kNobodyUid);
}

TEST(LinuxPlatform, PeerUidIsRefusedWithoutAUnixPeer) {
  LinuxPlatform platform;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  base::UniqueFd read_end{pipe_ends[0]}, write_end{pipe_ends[1]};
  base::UniqueFd unconnected{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // A TCP socket would answer SO_PEERCRED with a uid that names no peer.
  base::UniqueFd tcp{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  struct Case {
    int descriptor;
    int code;
  };
  // In order: no descriptor at all, a descriptor that is no socket, a Unix socket without a peer,
  // and a socket of another family. Each has its own error code.
  for (const Case& c : {Case{-1, EBADF}, Case{read_end.get(), ENOTSOCK}, Case{unconnected.get(), ENOTCONN},
                        Case{tcp.get(), EINVAL}}) {
    const auto uid = platform.peer_uid(c.descriptor);
    // The message is evaluated only when the assertion fails, which is when `uid` holds a value to
    // print.
    ASSERT_FALSE(uid) << c.descriptor << " gave " << *uid;
    EXPECT_EQ(uid.error().code, c.code) << uid.error().message;
  }
}

TEST_F(LinuxPlatformTest, TheProcessListHoldsUsAndTheChild) {
  const auto pids = platform_.process_ids();
  ASSERT_TRUE(pids) << pids.error().message;
  // Looks for two known pids instead of comparing whole lists, because other processes come and
  // go.
  EXPECT_NE(std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(::getpid())), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), child_->upid()), pids->end());
}

TEST(LinuxPlatform, UnreadableProcessListFailsWithItsText) {
  std::vector<Socket> sockets;
  // The socket list is empty, yet the call must fail: having nothing to attach does not hide an
  // unreadable process directory.
  const auto result = procfs::attach_owners(sockets, "/nonexistent-proc");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to list processes");
  EXPECT_EQ(procfs::list_process_ids("/nonexistent-proc").error().message, "Failed to list processes");
}

}  // namespace
}  // namespace kelvane::platform
