/*
 * Checks the capture socket from both ends: how its private directory and path are chosen, how a
 * server deals with what already lies there, which requests and replies are accepted, and which
 * users may talk to each other. The process has to start as root, since it gives directories to
 * other uids and runs code under them, while the server itself refuses uid 0. Bodies that need a
 * working server therefore run as uid 65534 and return a text report built with line(), which the
 * root side compares as a whole. Reply ids count the recording engine's calls, so the order of
 * requests in a body is part of the expected text.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "autopilot/ipc_client.hpp"
#include "autopilot/ipc_protocol.hpp"
#include "autopilot/ipc_server.hpp"
#include "ipc_support.hpp"
#include "support/process_probe.hpp"
#include "support/run_as_user.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::autopilot::ipc {
namespace {

namespace fs = std::filesystem;
using autopilot::testing::open_base;
using autopilot::testing::raw_exchange;
using autopilot::testing::RecordingEngine;
using autopilot::testing::sample_capture;
using kelvane::testing::kNobodyUid;
using kelvane::testing::run_as_uid;
using kelvane::testing::TempDir;

// Needs no account, because ownership is given by number. The digits reappear in the literal
// "kelvane-4242" paths below, so the two change together.
constexpr std::uint32_t kSomeUid = 4242;

// Looks at a symbolic link itself, not its target. The mask drops the file type, so a directory's
// 040700 becomes 0700, and keeps the sticky and set-id bits. A failed lstat gives 0, which matches
// none of the modes expected here.
mode_t mode_of(const fs::path& path) {
  struct stat metadata{};
  if (::lstat(path.c_str(), &metadata) != 0) return 0;
  return metadata.st_mode & 07777;
}

// The mode is set by chmod because the umask would trim one given at creation. An ASSERT in a
// helper returns from the helper alone, so a caller runs on after a failure here. Giving a
// directory to another uid needs root.
void make_owned_dir(const fs::path& path, std::uint32_t uid, mode_t mode) {
  fs::create_directory(path);
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The uid is an argument of socket_path_in, so this root process can ask on behalf of 4242. The
// refused cases reuse one name, and each has to be removed before the next can be made.
TEST(CaptureDirectory, OnlyAPrivateDirectoryOfTheUserIsAccepted) {
  TempDir temp;
  const fs::path base = temp.path();
  const fs::path directory = base / "kelvane-4242";

  // Uid 0 must be turned away before anything is created, which is why the absence of kelvane-0 is
  // checked as well as the error.
  EXPECT_EQ(socket_path_in(base.string(), 0), std::unexpected(std::string(kRootRefused)));
  EXPECT_FALSE(fs::exists(base / "kelvane-0"));

  // Refused and left exactly as found.
  make_owned_dir(directory, kSomeUid, 0755);
  EXPECT_EQ(socket_path_in(base.string(), kSomeUid), std::unexpected(std::string(kNotPrivate)));
  EXPECT_EQ(mode_of(directory), 0755u);
  fs::remove(directory);

  // The mode is right and only the owner is wrong, so a check of the mode alone would let this one
  // through.
  make_owned_dir(directory, kNobodyUid, 0700);
  EXPECT_EQ(socket_path_in(base.string(), kSomeUid), std::unexpected(std::string(kNotPrivate)));
  EXPECT_EQ(mode_of(directory), 0700u);
  fs::remove(directory);

  // The link's target would pass by itself, with owner 4242 and mode 0700, so the refusal shows
  // that the link is judged and not followed. Removing it afterwards leaves the target in place.
  const fs::path real = base / "elsewhere";
  make_owned_dir(real, kSomeUid, 0700);
  fs::create_directory_symlink(real, directory);
  EXPECT_EQ(socket_path_in(base.string(), kSomeUid), std::unexpected(std::string(kNotPrivate)));
  EXPECT_TRUE(fs::is_symlink(directory));
  fs::remove(directory);

  std::ofstream(directory.string()) << "x";
  EXPECT_EQ(socket_path_in(base.string(), kSomeUid), std::unexpected(std::string(kNotPrivate)));
  fs::remove(directory);

  make_owned_dir(directory, kSomeUid, 0700);
  EXPECT_EQ(socket_path_in(base.string(), kSomeUid), (directory / "autopilot.sock").string());
  // A trailing slash on the base must not end up doubled in the path, since the result is compared
  // as text.
  EXPECT_EQ(socket_path_in(base.string() + "/", kSomeUid), (directory / "autopilot.sock").string());

  // Missing parents are not created: the base itself has to exist, and the system's own error text
  // is passed on.
  const auto missing = socket_path_in((base / "missing").string(), kSomeUid);
  EXPECT_EQ(missing, std::unexpected(std::string("Unable to create private capture directory: No such file or directory")));
}

TEST(CaptureDirectory, APathTooLongForASocketIsRefusedBeforeAnythingIsMade) {
  TempDir temp;
  // The fixed tail is 28 bytes. With the limit of 107 named in the message below, the fitting base
  // is 79 bytes (79 + 28 = 107) and the other is 80, giving 108. The subtraction that sizes the
  // padding is unsigned, so the temporary path must be short enough to leave room for it.
  const std::size_t fixed = std::string("/kelvane-4242/autopilot.sock").size();
  // The longest base that still fits, and one byte more.
  const std::string fits = temp.path().string() + "/" + std::string(longest_socket_path() - fixed - temp.path().string().size() - 1, 'b');
  const std::string over = fits + "b";
  // Both bases exist, so a refusal of the longer one can't come from a missing directory. The
  // capture directory is made by hand only under the fitting base, because it must belong to 4242
  // while the test runs as root.
  fs::create_directories(over);
  fs::create_directories(fits);
  make_owned_dir(fs::path(fits) / "kelvane-4242", kSomeUid, 0700);
  const auto accepted = socket_path_in(fits, kSomeUid);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->size(), longest_socket_path());

  const auto refused = socket_path_in(over, kSomeUid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            fmt::format("The capture socket path {}/kelvane-4242/autopilot.sock is longer than a Unix socket path may be "
                        "(107 bytes). Integration was disabled.",
                        over));
  // The length has to be checked before the directory is made, or a refused start would leave an
  // empty one behind. The client, given the same overlong path, reports that nothing is running.
  EXPECT_FALSE(fs::exists(fs::path(over) / "kelvane-4242"));
  EXPECT_EQ(send(sample_capture(), std::nullopt, over + "/kelvane-4242/autopilot.sock"),
            std::unexpected(std::string(kNotRunning)));
}

TEST(CaptureDirectory, AnUnprivilegedUserGetsItsDirectoryCreatedPrivate) {
  TempDir temp;
  const fs::path base = open_base(temp.path());
  // The result comes back as one string. A path starts with "/", so the "error " prefix can't be
  // taken for one, and a failure shows its text in the comparison.
  const std::string made = run_as_uid(kNobodyUid, [&] {
    const auto path = socket_path_in(base.string(), kNobodyUid);
    return path ? *path : "error " + path.error();
  });
  EXPECT_EQ(made, (base / "kelvane-65534" / "autopilot.sock").string());
  EXPECT_EQ(mode_of(base / "kelvane-65534"), 0700u);
}

// The socket inodes this process holds, as the "socket:[N]" texts of its descriptors.
std::set<std::string> own_sockets() {
  // Other threads may close a descriptor between the listing and the reading of its link. The
  // error_code overload skips such an entry where the throwing one would end the test.
  std::set<std::string> sockets;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) sockets.insert(target);
  }
  return sockets;
}

// Reports and expectations are both formatted here, so they can differ only in names, values or
// order, and a mismatch shows which step it came from.
std::string line(std::string_view name, std::string_view value) { return fmt::format("{}: {}\n", name, value); }

// Runs `body` as uid 65534 with a fresh base directory that user may make its capture directory in;
// what the body returns comes back.
std::string as_nobody(const std::function<std::string(const fs::path& base)>& body) {
  // Declared outside the call so that the directory still exists for as long as the body runs, and
  // goes only once the result is in hand.
  TempDir temp;
  const fs::path base = open_base(temp.path());
  return run_as_uid(kNobodyUid, [&] { return body(base); });
}

TEST(CaptureServer, StartsOverADeadSocketRefusesALiveOneAndLeavesNoDescriptorToChildren) {
  const std::string report = as_nobody([&](const fs::path& base) {
    std::string out;
    const auto path = socket_path_in(base.string(), kNobodyUid);
    if (!path) return "error " + path.error();
    const std::string directory = fs::path(*path).parent_path().string();

    // A socket left by a server that is gone: bound, never listening.
    if (!autopilot::testing::bound_at(*path, std::nullopt)) return std::string("cannot bind");
    // Taken before the server starts, so that its listener can be found later as the socket that
    // is in the new set and not in this one.
    const auto before = own_sockets();
    auto engine = std::make_shared<RecordingEngine>();
    auto server = start_in(base.string(), engine);
    out += line("over a dead socket", server ? "started" : server.error());
    if (!server) return out;
    out += line("socket mode", fmt::format("{:o}", mode_of(*path)));
    out += line("lock mode", fmt::format("{:o}", mode_of(directory + "/autopilot.lock")));
    out += line("reply", send(sample_capture(), std::nullopt, *path).value_or("refused"));

    // A second instance meets the lock.
    auto second = start_in(base.string(), engine);
    out += line("second instance", second ? "started" : second.error());
    // A refused start must neither unlink nor replace the socket file. If it did, this request
    // would not reach the first server and come back as conflict-2.
    out += line("first still serves", send(sample_capture(), std::nullopt, *path).value_or("refused"));

    // Neither the listener, the lock nor the directory reaches a program started by any means.
    std::string listener;
    for (const auto& socket : own_sockets())
      if (!before.contains(socket)) listener = socket;
    std::string listing;
    // The shell and ls are started by fork and exec, so ls lists whatever descriptors were not
    // closed on exec.
    if (FILE* shell = ::popen("ls -l /proc/self/fd/ 2>&1", "r")) {
      char chunk[512];
      while (std::fgets(chunk, sizeof chunk, shell) != nullptr) listing += chunk;
      ::pclose(shell);
    }
    // The lock and the directory would show by path, but a socket's link reads only "socket:[N]",
    // so the listener is looked for by inode. If no listener was identified, the report says so,
    // and the check can't pass by having searched for nothing.
    const bool leaked = listing.find("autopilot.lock") != std::string::npos ||
                        listing.find(directory) != std::string::npos ||
                        (!listener.empty() && listing.find(listener) != std::string::npos);
    out += line("inherited", listener.empty() ? "listener not found" : (leaked ? "yes" : "no"));

    // A listener without the lock (an older instance) is found by the probe.
    server->reset();
    ::unlink(path->c_str());
    // The first server is gone and its lock with it, so the third start gets past the lock and
    // only the listening socket can stop it. The engine line then shows just the two real sends:
    // neither the refused starts nor the probe reached the engine.
    const base::UniqueFd other = autopilot::testing::bound_at(*path, 1);
    auto third = start_in(base.string(), engine);
    out += line("beside a live listener", third ? "started" : third.error());
    out += line("engine", fmt::format("{}", fmt::join(engine->seen(), ", ")));
    return out;
  });
  EXPECT_EQ(report, line("over a dead socket", "started") + line("socket mode", "600") + line("lock mode", "600") +
                        line("reply", "conflict-1") + line("second instance", kAnotherInstance) +
                        line("first still serves", "conflict-2") + line("inherited", "no") +
                        line("beside a live listener", kAnotherInstance) + line("engine", "conflict npm, conflict npm"));
}

TEST(CaptureServer, SomethingElseAtTheSocketPathIsRefusedAndKept) {
  const std::string report = as_nobody([&](const fs::path& base) {
    std::string out;
    const auto path = socket_path_in(base.string(), kNobodyUid);
    if (!path) return "error " + path.error();
    std::ofstream(*path) << "keep me";
    auto engine = std::make_shared<RecordingEngine>();
    auto file = start_in(base.string(), engine);
    out += line("file", file ? "started" : file.error());
    out += line("file kept", fs::is_regular_file(*path) ? "yes" : "no");
    fs::remove(*path);
    // The "kept" check uses is_symlink, which looks at the link itself, so it would notice if the
    // start had removed the link or put a socket in its place.
    fs::create_symlink("/dev/null", *path);
    auto link = start_in(base.string(), engine);
    out += line("link", link ? "started" : link.error());
    out += line("link kept", fs::is_symlink(*path) ? "yes" : "no");
    fs::remove(*path);

    // The lock file beside it is named when it is not one.
    const std::string lock = fs::path(*path).parent_path() / "autopilot.lock";
    const std::string refused = fmt::format(fmt::runtime(kForeignLock), lock);
    // The full message contains the lock's path, which differs from run to run and is unknown to
    // the expectation outside. The expected refusal is therefore folded into fixed words, while
    // another error is passed on as it is.
    const auto outcome = [&](const auto& started) {
      return started ? std::string("started") : started.error() == refused ? "the lock file named" : started.error();
    };
    fs::remove(lock);  // the lock file the refused starts made
    // The socket path is empty by now, so the lock file is the only obstacle left. Opening a FIFO
    // can block until its other end is opened, so it also matters that the start returns at all.
    if (::mkfifo(lock.c_str(), 0600) != 0) return out + "cannot make a FIFO";
    out += line("fifo", outcome(start_in(base.string(), engine)));
    out += line("fifo kept", fs::is_fifo(lock) ? "yes" : "no");
    fs::remove(lock);
    fs::create_symlink("/dev/null", lock);
    out += line("lock link", outcome(start_in(base.string(), engine)));
    return out;
  });
  EXPECT_EQ(report, line("file", kForeignSocket) + line("file kept", "yes") + line("link", kForeignSocket) +
                        line("link kept", "yes") + line("fifo", "the lock file named") + line("fifo kept", "yes") +
                        line("lock link", "the lock file named"));
}

// Clients that connect and send nothing are read beside a good client, which is answered while
// they still wait for their own deadline.
TEST(CaptureServer, SilentClientsHoldUpNoOtherClient) {
  const std::string report = as_nobody([&](const fs::path& base) {
    auto engine = std::make_shared<RecordingEngine>();
    auto server = start_in(base.string(), engine);
    if (!server) return "error " + server.error();
    std::vector<base::UniqueFd> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(autopilot::testing::connect_to((*server)->path()));
    const auto sent = send(sample_capture(), std::nullopt, (*server)->path());
    std::string out = line("good client", sent ? *sent : sent.error());
    std::string unanswered;
    for (const auto& socket : silent) {
      char c;
      // Without waiting, EAGAIN means the connection is open and nothing has arrived. A return of
      // 0 (closed) or 1 (a reply byte) counts as answered, which would mean the good client had
      // been kept until the silent ones were finished.
      const ssize_t got = ::recv(socket.get(), &c, 1, MSG_DONTWAIT);
      unanswered += got < 0 && errno == EAGAIN ? "waiting " : "answered ";
    }
    out += line("silent clients then", unanswered);
    // Each still gets its answer at its own deadline.
    for (const auto& socket : silent) {
      // These reads block until the server closes the connection, so the whole reply is gathered
      // before it is reported.
      std::string reply;
      char chunk[512];
      ssize_t got;
      while ((got = ::recv(socket.get(), chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(got));
      out += line("silent client", reply);
    }
    return out;
  });
  std::string expected = line("good client", "conflict-1") + line("silent clients then", "waiting waiting waiting waiting waiting ");
  for (int i = 0; i < 5; ++i) expected += line("silent client", to_text(Reply{std::nullopt, std::string(kIncomplete)}));
  EXPECT_EQ(report, expected);
}

// A wait that fails (here: more descriptors to watch than the process may have) is the
// connection error until the server waits again, and the server goes on serving.
TEST(CaptureServer, AFailingWaitIsReportedAndServingGoesOn) {
  const std::string report = as_nobody([&](const fs::path& base) {
    auto engine = std::make_shared<RecordingEngine>();
    auto server = start_in(base.string(), engine);
    if (!server) return "error " + server.error();
    // Created before the limit drops, because a new descriptor could not be opened under a limit
    // of 1. Descriptors that are already open go on working.
    base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string request = autopilot::testing::envelope_text(capture::to_text(sample_capture()));
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    // Only the soft limit is lowered, so an unprivileged process may raise it again afterwards.
    // The wait then fails with EINVAL, as poll does when it is given more descriptors than the
    // soft limit.
    rlimit one = usual;
    one.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NOFILE, &one) != 0) return std::string("cannot lower the limit");
    // The connection wakes the server, whose next wait fails.
    const sockaddr_un address = socket_address((*server)->path());
    // The kernel completes a Unix socket connection from the listen backlog, so this can succeed
    // while the server is unable to accept.
    const bool connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The usual limit comes back only after the failure has been reported or a minute has passed.
    // Restoring it earlier could let the server's next wait succeed and leave nothing to report.
    const bool reported = kelvane::testing::eventually([&] { return !engine->reported().empty(); }, std::chrono::seconds(60));
    ::setrlimit(RLIMIT_NOFILE, &usual);
    std::string out = line("connected", connected ? "yes" : "no");
    out += line("reported", reported ? engine->reported().front() : "nothing");
    (void)write_stream(client.get(), request, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ::shutdown(client.get(), SHUT_WR);
    const platform::DescriptorRead answer = platform::read_until(client.get(), kReplyLimit, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    out += line("answer", answer.bytes);
    // The first report is the failure and the last is "over", so the error is withdrawn once
    // waiting works again. It is read after the answer, when the server has plainly resumed.
    out += line("last report", engine->reported().back());
    return out;
  });
  EXPECT_EQ(report, line("connected", "yes") +
                        line("reported", fmt::format(fmt::runtime(kServerFailing), os_text(EINVAL))) +
                        line("answer", to_text(Reply{std::string("conflict-1"), std::nullopt})) + line("last report", "over"));
}

TEST(CaptureServer, RootNeverServesWhateverTheBase) {
  TempDir temp;
  // Called in the root process itself, without as_nobody. start_in takes no uid, so this covers
  // the refusal on the server's own way in, where the earlier test passed 0 by hand.
  auto server = start_in(temp.path().string(), std::make_shared<RecordingEngine>());
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error(), kRootRefused);
  EXPECT_FALSE(fs::exists(temp.path() / "kelvane-0"));
}

// Builds the expected text with to_text, so the tests state which of id and error is set and leave
// the JSON spelling to the serializer.
std::string reply(const std::optional<std::string>& id, const std::optional<std::string>& error) {
  return to_text(Reply{id, error});
}

TEST(CaptureProtocol, RequestsAndTheirReplies) {
  const std::string capture_json = capture::to_text(sample_capture());
  const std::string report = as_nobody([&](const fs::path& base) {
    std::string out;
    auto engine = std::make_shared<RecordingEngine>();
    auto server = start_in(base.string(), engine);
    if (!server) return "error " + server.error();
    const std::string path = (*server)->path();
    // One connection per request: the bytes go out, the writing half is shut, and the call returns
    // when the server closes. Requests therefore never overlap, and the engine's numbering is
    // predictable.
    const auto ask = [&](std::string_view name, std::string_view bytes) {
      out += line(name, raw_exchange(path, bytes).reply);
    };
    const std::string envelope = autopilot::testing::envelope_text(capture_json);
    // JSON allows trailing spaces, so padding reaches the limit without changing the meaning. One
    // more space must then be refused for size alone.
    std::string exact = envelope;
    exact.resize(kRequestLimit, ' ');
    ask("exactly the limit", exact);
    ask("one byte more", exact + " ");
    ask("version 2", R"({"version":2,"capture":)" + capture_json + "}");
    // Version 2 is well formed but unsupported, while 256, one past the largest unsigned 8-bit
    // value, is answered as an invalid request.
    ask("version 256", R"({"version":256,"capture":)" + capture_json + "}");
    // Answered launch-2 although it is the fifth request: the three before it were refused without
    // reaching the engine, so only "exactly the limit" was counted. An explicit null, next, is
    // treated like a missing launch_root and registers a conflict.
    ask("launch_root", autopilot::testing::envelope_text(capture_json, R"(,"launch_root":{"pid":7,"startedAt":9})"));
    ask("launch_root null", autopilot::testing::envelope_text(capture_json, R"(,"launch_root":null)"));
    // An unknown key is refused, not ignored. Otherwise a misspelled launch_root would be
    // registered quietly as a plain conflict.
    ask("launchRoot", autopilot::testing::envelope_text(capture_json, R"(,"launchRoot":{"pid":7,"startedAt":9})"));
    ask("no version", R"({"capture":)" + capture_json + "}");
    ask("key twice", R"({"version":1,"version":1,"capture":)" + capture_json + "}");
    // An array is read by position as version, capture and an optional launch root, so both this
    // form and the next are valid.
    ask("positional", "[1," + capture_json + "]");
    ask("positional launch", "[1," + capture_json + R"(,{"pid":8,"startedAt":9}])");
    ask("trailing text", envelope + " x");
    ask("empty", "");
    // Set between exchanges, when no engine call is running. The engine records the call before it
    // refuses, so this request still adds a sixth entry to the engine line.
    engine->refusal = "Conflict Autopilot is off.";
    ask("refused", envelope);
    out += line("engine", fmt::format("{}", fmt::join(engine->seen(), ", ")));
    return out;
  });
  EXPECT_EQ(report,
            line("exactly the limit", reply("conflict-1", std::nullopt)) +
                line("one byte more", reply(std::nullopt, kTooLarge)) +
                line("version 2", reply(std::nullopt, kUnsupportedVersion)) +
                line("version 256", reply(std::nullopt, kInvalidRequest)) +
                line("launch_root", reply("launch-2", std::nullopt)) +
                line("launch_root null", reply("conflict-3", std::nullopt)) +
                line("launchRoot", reply(std::nullopt, kInvalidRequest)) +
                line("no version", reply(std::nullopt, kInvalidRequest)) +
                line("key twice", reply(std::nullopt, kInvalidRequest)) +
                line("positional", reply("conflict-4", std::nullopt)) +
                line("positional launch", reply("launch-5", std::nullopt)) +
                line("trailing text", reply(std::nullopt, kInvalidRequest)) +
                line("empty", reply(std::nullopt, kInvalidRequest)) +
                line("refused", reply(std::nullopt, "Conflict Autopilot is off.")) +
                line("engine", "conflict npm, launch npm 7 9, conflict npm, conflict npm, launch npm 8 9, conflict npm"));
}

TEST(CaptureProtocol, AReadHasOneDeadlineHoweverSlowlyTheBytesCome) {
  const std::string report = as_nobody([&](const fs::path& base) {
    std::string out;
    auto engine = std::make_shared<RecordingEngine>();
    auto server = start_in(base.string(), engine);
    if (!server) return "error " + server.error();
    const std::string path = (*server)->path();
    // Measured times vary, so anything from 1.8 up to 3.0 seconds becomes the fixed words "after 2
    // s". A time outside that window is printed as measured and fails the comparison with its
    // value visible.
    const auto timed = [&](std::string_view name, const autopilot::testing::RawAnswer& answer) {
      const bool about_two = answer.seconds >= 1.8 && answer.seconds < 3.0;
      out += line(name, answer.reply + (about_two ? " after 2 s" : fmt::format(" after {:.2f} s", answer.seconds)));
    };
    timed("never shuts down", raw_exchange(path, R"({"version":1)", /*keep_open=*/true));
    // The request is 26 bytes, so sending it at this pace takes about 25 seconds. A timeout
    // renewed by each byte would never expire with gaps of one second; a single deadline for the
    // whole read answers after two.
    timed("a byte a second",
          raw_exchange(path, R"({"version":1,"capture":{}})", false, 1, std::chrono::milliseconds(1000)));
    return out;
  });
  EXPECT_EQ(report, line("never shuts down", reply(std::nullopt, kIncomplete) + " after 2 s") +
                        line("a byte a second", reply(std::nullopt, kIncomplete) + " after 2 s"));
}

TEST(CaptureClient, RepliesRefusalsAndLimits) {
  const std::string report = as_nobody([&](const fs::path& base) {
    std::string out;
    const auto show = [&](std::string_view name, const std::expected<std::string, std::string>& result) {
      out += line(name, result ? "id " + *result : "error " + result.error());
    };
    const auto path = socket_path_in(base.string(), kNobodyUid);
    if (!path) return "error " + path.error();
    // The call above has made the directory but no socket, so this is the plain case of no server.
    show("nobody listening", send(sample_capture(), std::nullopt, *path));

    // A stand-in server that answers each connection with the next canned reply.
    const std::vector<std::string> canned = {R"({"id":null,"error":null})", "{}", R"({"error":"off","other":1})",
                                             R"({"id":"a","error":"ignored"})", "not json",
                                             R"({"id":"a","id":"b"})", R"({"id":")" + std::string(20'000, 'x') + "\"}"};
    const base::UniqueFd listener = autopilot::testing::bound_at(*path, 8);
    if (!listener) return std::string("cannot listen");
    // Replies are matched to the names below by position, seven of each. With fewer sends than
    // replies the thread would stay in accept and join would never return. It reads the request to
    // its end before answering.
    std::thread answering([&] {
      for (const std::string& answer : canned) {
        const base::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        (void)platform::read_until(connection.get(), 1 << 20, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        (void)write_stream(connection.get(), answer, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      }
    });
    for (const char* name : {"both null", "neither key", "error only", "id wins", "not json", "id twice", "too long"})
      show(name, send(sample_capture(), std::nullopt, *path));
    answering.join();

    capture::Capture large = sample_capture();
    // The error text alone fills the limit, so the JSON around it takes the request over. The
    // answering thread has ended, so this error has to come from the client and not from a reply.
    large.error = std::string(kRequestLimit, 'x');
    show("too large", send(large, std::nullopt, *path));
    return out;
  });
  EXPECT_EQ(report, line("nobody listening", std::string("error ") + kNotRunning) +
                        line("both null", std::string("error ") + kRejected) +
                        line("neither key", std::string("error ") + kRejected) + line("error only", "error off") +
                        line("id wins", "id a") + line("not json", std::string("error ") + kInvalidResponse) +
                        line("id twice", std::string("error ") + kInvalidResponse) +
                        line("too long", std::string("error ") + kInvalidResponse) +
                        line("too large", std::string("error ") + kContextTooLarge));
}

TEST(CaptureClient, ASlowServerIsReportedAndStillFinishes) {
  const std::string report = as_nobody([&](const fs::path& base) {
    auto engine = std::make_shared<RecordingEngine>();
    // Set before the server starts, since the engine reads it without the lock. The engine sleeps
    // before it records, so its list is still empty when the client gives up and fills only after
    // 5.6 seconds.
    engine->delay = std::chrono::milliseconds(5'600);
    auto server = start_in(base.string(), engine);
    if (!server) return "error " + server.error();
    const auto sent = send(sample_capture(), std::nullopt, (*server)->path());
    std::string out = line("client", sent ? *sent : sent.error());
    // The client gave up first; the engine still finishes the request it was handed.
    kelvane::testing::eventually([&] { return !engine->seen().empty(); }, std::chrono::seconds(60));
    out += line("engine", fmt::format("{}", fmt::join(engine->seen(), ", ")));
    return out;
  });
  EXPECT_EQ(report, line("client", kNoAnswer) + line("engine", "conflict npm"));
}

// A server run as nobody in a child process, reachable by anyone (directory 0777, socket 0666),
// until `finish` returns what its engine saw.
class OpenNobodyServer {
 public:
  // Two pipes tie the processes together. The child first writes one line, the socket path or an
  // error, then serves until its input pipe reaches end of file, and last writes what its engine
  // saw. Each side closes the ends it doesn't use; if the child kept its copy of the writing end,
  // it would never see that end of file.
  explicit OpenNobodyServer(const fs::path& base) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      std::string said;
      // Groups go first and the user id last, because a process that has given up root may no
      // longer change its groups. On failure the child exits without writing, so the parent reads
      // an empty path and the test's check of it fails.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyUid, kNobodyUid, kNobodyUid) != 0 ||
          ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
        ::_exit(2);
      auto engine = std::make_shared<RecordingEngine>();
      auto server = start_in(base.string(), engine);
      // Permissions are opened only after the start, which insists on a private directory. With
      // them open, a refusal in the test below must come from the check of the peer's identity and
      // not from the file system.
      if (server) {
        ::chmod(fs::path((*server)->path()).parent_path().c_str(), 0777);
        ::chmod((*server)->path().c_str(), 0666);
        said = (*server)->path() + "\n";
      } else {
        said = "error " + server.error() + "\n";
      }
      (void)!::write(from_child[1], said.data(), said.size());
      char c;
      while (::read(to_child[0], &c, 1) > 0) {
      }
      said = fmt::format("{}", fmt::join(engine->seen(), ", "));
      (void)!::write(from_child[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
    // Read one byte at a time up to the newline, so that nothing of the child's later message is
    // consumed here.
    char c;
    while (::read(from_child_, &c, 1) == 1 && c != '\n') path_ += c;
  }
  // Stops and reaps the child even when an assertion leaves the test early.
  ~OpenNobodyServer() { (void)finish(); }

  const std::string& path() const { return path_; }

  // Closing the pipe is what tells the child to stop, so it has to come before the read and the
  // wait, or both sides would wait for each other. The read ends when the child exits. Resetting
  // pid_ makes a second call, such as the destructor's, return the stored text without touching
  // closed descriptors.
  std::string finish() {
    if (pid_ <= 0) return seen_;
    ::close(to_child_);
    char chunk[256];
    ssize_t got;
    while ((got = ::read(from_child_, chunk, sizeof chunk)) > 0) seen_.append(chunk, static_cast<std::size_t>(got));
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return seen_;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  // Holds the socket path, or the "error ..." line if the start failed, so callers check for a
  // leading "/" first.
  std::string path_;
  std::string seen_;
};

TEST(CaptureSocketPeers, AnotherUserIsNeverServedNorSentTo) {
  TempDir temp;
  const fs::path base = open_base(temp.path());
  OpenNobodyServer server(base);
  ASSERT_TRUE(server.path().starts_with("/")) << server.path();

  // This process (root) is a foreign peer to the server: closed without a reply.
  const auto answer = raw_exchange(server.path(), autopilot::testing::envelope_text(capture::to_text(sample_capture())));
  // Tells a refusal by the server from a failure to connect, since both leave the reply empty.
  EXPECT_TRUE(answer.connected);
  EXPECT_EQ(answer.reply, "");
  // And the server is a foreign peer to this client: nothing is sent.
  EXPECT_EQ(send(sample_capture(), std::nullopt, server.path()), std::unexpected(std::string(kForeignServer)));
  // Another unprivileged user is as foreign as root.
  const std::string other = kelvane::testing::run_as_uid(kelvane::testing::kOtherUnprivilegedUid, [&] {
    const auto sent = send(sample_capture(), std::nullopt, server.path());
    return sent ? *sent : sent.error();
  });
  EXPECT_EQ(other, kForeignServer);
  // The engine saw nothing, so none of the three attempts was handed on, whatever the clients were
  // told.
  EXPECT_EQ(server.finish(), "");
}

}  // namespace
}  // namespace kelvane::autopilot::ipc
