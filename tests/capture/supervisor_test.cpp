/*
 * Relaunches commands through the real supervisor binary and checks the outcome from outside:
 * /proc, the log file, the served port and wait statuses. The tests enter at three levels: a
 * separate parent program that starts the supervisor and exits, launch() called in this process,
 * and run_supervisor(), which writes the request to the supervisor's stdin and reads the reply
 * itself. The supervisor and its command run concurrently with the test, so most states are polled
 * with eventually() and log text is read back with output(). Guards declared as soon as a pid is
 * known kill what a failed assertion would leave behind. The tests compile only where
 * KELVANE_BINARY is defined.
 */
#include "capture/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "capture/alive.hpp"
#include "capture/capture_json.hpp"
#include "capture/launch_context.hpp"
#include "capture/supervisor_json.hpp"
#include "masking/sanitizer.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

#ifdef KELVANE_BINARY

namespace kelvane::capture::supervisor {
namespace {

namespace fs = std::filesystem;
using capture::Capture;
using testing::eventually;
using testing::running;

// Travels in the server's environment. It has to arrive there unchanged, while the log may show
// only the mask in its place.
constexpr const char* kSecret = "tok-4f9a1c2e8b7d6a55";

// Reads to end of file instead of asking for a size, which /proc files report as zero. Binary mode
// keeps the NUL bytes that separate arguments and variables there. A file that cannot be opened
// gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Argument zero differs from the executable's path on purpose, so a test can tell whether the
// typed name survived the relaunch. The environment holds exactly three variables, and a test
// compares the whole set, so a variable added here must be added there too.
Capture server_capture(const fs::path& cwd, std::vector<std::string> extra = {}) {
  Capture capture;
  capture.argv = {"relaunch-server"};
  capture.argv.insert(capture.argv.end(), extra.begin(), extra.end());
  capture.executable = KELVANE_TEST_RELAUNCH_SERVER;
  capture.cwd = cwd.string();
  capture.env = {{"API_TOKEN", kSecret}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}};
  capture.exitCode = 1;
  return capture;
}

// The caller passes argument zero as the first element of argv; it is not derived from the
// executable.
Capture tool_capture(const fs::path& cwd, std::string executable, std::vector<std::string> argv) {
  Capture capture;
  capture.argv = std::move(argv);
  capture.executable = std::move(executable);
  capture.cwd = cwd.string();
  capture.env = {{"PATH", "/usr/bin:/bin"}};
  capture.exitCode = 1;
  return capture;
}

SupervisorProgram real_supervisor() { return {.path = KELVANE_BINARY}; }

std::optional<std::uint16_t> listening_port(const std::string& log) {
  const std::string marker = "listening 127.0.0.1 ";
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = log.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size(), end - at - marker.size())));
}

// Returns what the server sends after a connection, without sending anything first. A refused
// connection gives an empty string, which fails the caller's comparison; the deadline of 5 seconds
// keeps a silent server from holding the test.
std::string ask(std::uint16_t port) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const auto read = platform::read_until(socket.get(), 256, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return read.bytes;
}

// Kills a pid at the end of a test unless it is already gone.
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    // A pid of zero must not reach kill(), where it means the caller's whole process group, the
    // test itself included.
    if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
  }
};

std::vector<pid_t> children_running_supervisor() {
  std::vector<pid_t> found;
  const std::string supervisor = fs::canonical(KELVANE_BINARY).string();
  for (pid_t child : testing::running_children(::getpid()))
    if (testing::executable_of(child) == supervisor) found.push_back(child);
  return found;
}

// Polls with WNOHANG so that a process that never ends costs the limit and not the whole run.
// Death by signal is reported as a shell does, 128 plus the number, so SIGTERM (15) gives 143;
// nullopt means the limit passed. It works only for children of this process, including those
// adopted as subreaper.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> code;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

// The application starts the supervisor, then is gone; the command keeps serving on its port.
TEST(RelaunchSupervisor, RelaunchedServerOutlivesTheApplication) {
  // Orphans come to this test process instead of init, so it can reap the supervisor at the end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  // Neither level below the temporary directory exists yet, so the mode checked at the end is that
  // of a directory the launch created.
  const fs::path logs = dir.path() / "data" / "recovery-output";

  platform::SpawnRequest parent_request;
  parent_request.program = KELVANE_TEST_RELAUNCH_PARENT;
  parent_request.argv = {parent_request.program, KELVANE_BINARY, logs.string()};
  parent_request.environment = platform::current_environment();
  // With AddressSanitizer, a leak report at exit would turn the parent's status into a failure,
  // and the test requires success.
  platform::set_variable(parent_request.environment, "ASAN_OPTIONS", "detect_leaks=0");
  parent_request.stdin_mode = platform::Stdio::Pipe;
  parent_request.stdout_mode = platform::Stdio::Pipe;
  auto parent = platform::ChildProcess::spawn(parent_request);
  ASSERT_TRUE(parent) << parent.error();
  // One deadline covers the write, the read and the wait together, so the parent has 20 seconds in
  // total and not for each step.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ASSERT_EQ(platform::write_pipe(parent->stdin_pipe().get(), capture::to_text(server_capture(project)), deadline)
                .end,
            platform::WriteEnd::Done);
  // Closing the write end gives the parent its end of input; without it, a parent reading to the
  // end would wait until the deadline.
  parent->stdin_pipe().reset();
  const auto answer = platform::read_until(parent->stdout_pipe().get(), 4096, deadline);
  const auto parent_status = parent->wait_until(deadline);
  // From here the parent has exited, which the later check of the supervisor's new parent depends
  // on.
  ASSERT_TRUE(parent_status && parent_status->success());

  const auto line = nlohmann::json::parse(answer.bytes);
  ASSERT_TRUE(line.contains("pid")) << answer.bytes;
  const auto pid = line["pid"].get<pid_t>();
  // A pid alone can be used again by another process, so it is paired with its start time.
  const records::ProcessIdentity identity{line["pid"].get<std::uint32_t>(), line["startedAt"].get<std::uint64_t>()};
  const fs::path log = line["log"].get<std::string>();
  // Set before the first assertion on the process, since a failed ASSERT returns from the test at
  // once.
  KillAtEnd command_guard{pid};

  // The reply names the command itself, running in the supervisor's own session and group.
  EXPECT_TRUE(alive(identity));
  const auto stat = testing::proc_stat(pid);
  ASSERT_TRUE(stat);
  // The reply names only the command, so the supervisor is found as the command's parent.
  const pid_t supervisor = stat->parent;
  KillAtEnd supervisor_guard{supervisor};
  EXPECT_EQ(stat->session, supervisor);
  EXPECT_EQ(stat->group, supervisor);
  EXPECT_NE(stat->session, ::getsid(0));
  EXPECT_EQ(testing::executable_of(supervisor), fs::canonical(KELVANE_BINARY).string());
  EXPECT_EQ(testing::executable_of(pid), fs::canonical(KELVANE_TEST_RELAUNCH_SERVER).string());
  // The application that started it is gone; the supervisor now hangs below this test.
  EXPECT_EQ(testing::proc_stat(supervisor)->parent, ::getpid());

  // Argument zero as typed, the working directory and exactly the captured environment.
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel ends each argument with a NUL, so a lone argument is its text and one NUL; any
  // further argument would make the strings differ.
  EXPECT_EQ(cmdline, std::string("relaunch-server") + '\0');
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), project);
  std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> variables;
  // Each variable, the last one too, ends with a NUL. For "A=1\0B=2\0" the ends are found at 3 and
  // 7; the search from 8 finds nothing and stops the loop.
  for (std::size_t start = 0, end; (end = environ.find('\0', start)) != std::string::npos; start = end + 1)
    variables.insert(environ.substr(start, end - start));
  // Comparing whole sets catches a variable inherited from the supervisor as well as a missing
  // one, whatever their order.
  EXPECT_EQ(variables, (std::set<std::string>{std::string("API_TOKEN=") + kSecret, "LANG=C.UTF-8", "PATH=/usr/bin:/bin"}));

  // The log fills with the cleaned, masked output; the server answers on the port it printed.
  std::string text;
  // Each poll stores the log in text, so a failure prints the last state seen. The checks below
  // use that same snapshot, so the masked line and the coloured line have to be in the log by the
  // time the port line is.
  ASSERT_TRUE(eventually([&] { return listening_port(text = output(log)).has_value(); })) << text;
  // The server answers with its own pid, which ties the open port to the relaunched process and
  // not to another listener.
  EXPECT_EQ(ask(*listening_port(text)), "pid " + std::to_string(pid) + "\n");
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("secret ") + std::string(masking::kSecretMask)), std::string::npos) << text;
  EXPECT_NE(text.find("\ncolour\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so none of those may
  // be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Stopped by its pid: the supervisor writes how it ended and exits with 0.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Waiting for the supervisor first means that the log is final when it is read below. A timeout
  // gives nullopt, which does not equal 0 and fails the check.
  EXPECT_EQ(wait_exit(supervisor, std::chrono::seconds(10)), 0);
  text = output(log);
  EXPECT_TRUE(text.ends_with("\nCommand exited with signal: 15 (SIGTERM).")) << text;
  EXPECT_FALSE(running(pid));
}

// Nothing of the application's descriptors reaches the supervisor or the command, and both start
// with default signal dispositions and an empty mask (the supervisor then ignores SIGPIPE itself).
TEST(RelaunchSupervisor, NoDescriptorOrSignalStateLeaksIntoTheRelaunch) {
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  const fs::path marker = dir.path() / "application.db";
  // Descriptors opened without close-on-exec, as a careless library might.
  base::UniqueFd file(::open(marker.c_str(), O_CREAT | O_RDWR, 0600));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  base::UniqueFd left(pair[0]), right(pair[1]);

  // Ignored signals and the signal mask both survive exec, unlike handlers, so the launch has to
  // reset them itself. SIGUSR2 is ignored and SIGUSR1 blocked here to make a missing reset
  // visible.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  const auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // The changed signal state is in force only around this call and is put back before the first
  // assertion, so a failed launch cannot pass it on to later tests.
  auto launched = launch(server_capture(project), dir.path() / "logs", real_supervisor());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::signal(SIGPIPE, old_pipe);
  std::signal(SIGUSR2, old_usr2);
  ASSERT_TRUE(launched) << launched.error();
  const auto pid = static_cast<pid_t>(launched->identity.pid);
  KillAtEnd command_guard{pid};
  const pid_t supervisor = testing::proc_stat(pid)->parent;
  KillAtEnd supervisor_guard{supervisor};
  // The port line shows that the server program itself is running, so /proc describes it and not a
  // process still on its way to exec.
  ASSERT_TRUE(eventually([&] { return listening_port(output(launched->log)).has_value(); }));

  for (const pid_t process : {supervisor, pid}) {
    for (const auto& [number, target] : testing::open_descriptors(process))
      EXPECT_NE(target, marker.string()) << "descriptor " << number << " of " << process;
    EXPECT_EQ(testing::signal_mask(*testing::status_field(process, "SigBlk")), 0u) << process;
  }
  // Only the supervisor is checked for sockets, because the server rightly holds its listening
  // one.
  for (const auto& [number, target] : testing::open_descriptors(supervisor))
    EXPECT_FALSE(target.starts_with("socket:")) << "descriptor " << number << " of the supervisor";
  // The command was started with exactly its three standard streams (it reports them itself).
  EXPECT_NE(output(launched->log).find("fds 0 1 2\n"), std::string::npos) << output(launched->log);
  EXPECT_EQ(testing::open_descriptors(pid).front().second, "/dev/null");
  EXPECT_EQ(testing::signal_mask(*testing::status_field(pid, "SigIgn")), 0u);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the value is 1 << 12, or 0x1000. The
  // exact comparison also proves that the bit of SIGUSR2 is clear.
  EXPECT_EQ(testing::signal_mask(*testing::status_field(supervisor, "SigIgn")), 1ull << (SIGPIPE - 1));

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !running(supervisor); }));
}

// Every failure gives its own sentence and leaves no supervisor and no command running.
TEST(RelaunchSupervisor, FailedLaunchesGiveTheirTextAndLeaveNothingRunning) {
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  // Created and then removed, so the path is well formed and only its absence can cause the
  // refusal.
  const fs::path removed = dir.make_dir("removed");
  fs::remove(removed);
  // A masked argument no longer holds the real value, so the command cannot be run as it was
  // typed.
  Capture masked = server_capture(project, {"--token", std::string(masking::kSecretMask)});
  Capture missing = server_capture(project);
  missing.executable = (dir.path() / "gone").string();
  Capture deleted_cwd = server_capture(removed);
  Capture too_large = server_capture(project);
  // Within the capture's own limits, but control characters grow sixfold when encoded.
  too_large.env["BLOB"] = std::string(100'000, '\x01');

  const struct {
    const char* name;
    Capture capture;
    std::string text;
  } cases[] = {
      {"masked text", masked, kMaskedNotExecutable},
      {"missing executable", missing, capture::kPathsMissing},
      {"deleted working directory", deleted_cwd, capture::kPathsMissing},
      {"too large", too_large, kRequestTooLarge},
  };
  for (const auto& each : cases) {
    // A log directory for each case lets the checks after the loop tell which launches got as far
    // as creating one.
    const fs::path logs = dir.path() / each.name;
    auto launched = launch(each.capture, logs, real_supervisor());
    ASSERT_FALSE(launched) << each.name;
    EXPECT_EQ(launched.error(), each.text) << each.name;
    // Looks at all children of the test process, not just this launch's, so a process left over
    // from an earlier case or test would fail it as well.
    EXPECT_TRUE(eventually([] { return testing::running_children(::getpid()).empty(); })) << each.name;
  }
  // Refusals found before the start create no log at all.
  EXPECT_FALSE(fs::exists(dir.path() / "too large"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing executable"));
}

// A supervisor that never answers is killed together with what it started.
TEST(RelaunchSupervisor, SilentSupervisorIsKilledWithItsGroup) {
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  // Stands in for a supervisor that never replies. $! is the background sleep, which plays the
  // command; $$ is the shell, whose pid stays the same through exec, so both files name processes
  // that live until killed. Without job control the background sleep stays in the shell's process
  // group.
  const fs::path script = dir.write("silent-supervisor",
                                    "#!/bin/sh\n"
                                    "sleep 300 &\n"
                                    "echo $! > \"" + (dir.path() / "command.pid").string() + "\"\n"
                                    "echo $$ > \"" + (dir.path() / "supervisor.pid").string() + "\"\n"
                                    "exec sleep 300\n");
  fs::permissions(script, fs::perms::owner_all);

  const auto started = std::chrono::steady_clock::now();
  auto launched = launch(server_capture(project), dir.path() / "logs",
                         {.path = script.string(), .reply_limit = std::chrono::milliseconds(1500)});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), kNoResponse);
  // Well above the reply limit of 1.5 seconds to allow for a slow machine, and far below the 300
  // seconds the script would sleep.
  EXPECT_LT(took, std::chrono::seconds(6));

  // atoi gives 0 for a missing or empty file, which the assertions below catch before the value is
  // used as a pid.
  const pid_t command = std::atoi(read_file(dir.path() / "command.pid").c_str());
  const pid_t supervisor = std::atoi(read_file(dir.path() / "supervisor.pid").c_str());
  ASSERT_GT(command, 0);
  ASSERT_GT(supervisor, 0);
  KillAtEnd command_guard{command};
  KillAtEnd supervisor_guard{supervisor};
  // Killing the supervisor alone would leave the background sleep running, so both have to be
  // gone.
  EXPECT_TRUE(eventually([&] { return !running(command) && !running(supervisor); }));
}

// The supervisor mode itself, driven as the application drives it.
struct SupervisorRun {
  std::string reply;
  // Empty when the supervisor could not be started, was ended by a signal or missed the deadline,
  // so comparing it with a number fails in all three cases.
  std::optional<int> code;
};

// Writes the request, closes stdin, reads the reply to its end and then waits, all within one
// deadline. The result of the write is ignored because a supervisor may refuse a request before it
// has read all of it; the reply and the exit code decide instead.
SupervisorRun run_supervisor(const std::string& request) {
  platform::SpawnRequest spawn;
  spawn.program = KELVANE_BINARY;
  spawn.argv = {KELVANE_BINARY, kSupervisorSwitch};
  spawn.environment = platform::current_environment();
  spawn.stdin_mode = platform::Stdio::Pipe;
  spawn.stdout_mode = platform::Stdio::Pipe;
  spawn.grouping = platform::Grouping::NewSession;
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  (void)platform::write_pipe(child->stdin_pipe().get(), request, deadline);
  // The end of input is what marks the end of the request.
  child->stdin_pipe().reset();
  SupervisorRun run;
  run.reply = platform::read_until(child->stdout_pipe().get(), 65'536, deadline).bytes;
  if (const auto status = child->wait_until(deadline); status && status->exited()) run.code = status->code();
  return run;
}

TEST(RelaunchSupervisor, ModeAnswersOneLineAndEndsWithItsExitCode) {
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  // The log has to exist beforehand: the supervisor opens it and does not create it, as the
  // absent.log request below shows.
  const fs::path log = dir.write("run.log", "");
  // The content is checked again at the end, to prove that nothing was written through the link.
  const fs::path elsewhere = dir.write("elsewhere", "keep");
  const fs::path linked = dir.path() / "linked.log";
  fs::create_symlink(elsewhere, linked);
  const fs::path fifo = dir.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A request of exactly the limit (padded with white space) is taken; the log of a command that
  // printed nothing and succeeded is a line feed and its end.
  const Capture quiet = tool_capture(project, "/bin/true", {"true"});
  std::string exact = request_text({quiet, log.string()});
  // JSON allows white space after the value, so padding changes only the length. The request must
  // be shorter than the limit, or resize() would cut it instead.
  exact.resize(kRequestLimit, ' ');
  const auto accepted = run_supervisor(exact);
  EXPECT_TRUE(accepted.reply.starts_with("{\"Ok\":{\"pid\":")) << accepted.reply;
  EXPECT_TRUE(accepted.reply.ends_with("}}\n"));
  EXPECT_EQ(std::count(accepted.reply.begin(), accepted.reply.end(), '\n'), 1);
  EXPECT_EQ(accepted.code, 0);
  EXPECT_EQ(read_file(log), "\nCommand exited with exit status: 0.");

  // A command that can no longer be started: a failure reply, exit code 1, an empty log.
  const fs::path empty_log = dir.write("failed.log", "");
  Capture gone = quiet;
  gone.executable = (dir.path() / "gone").string();
  const auto refused = run_supervisor(request_text({gone, empty_log.string()}));
  EXPECT_EQ(refused.reply, std::string("{\"Err\":\"") + capture::kPathsMissing + "\"}\n");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(read_file(empty_log), "");

  // Requests it cannot read, and logs it cannot open without following a link or without waiting
  // on a FIFO: no reply, code 2.
  std::string over = exact + " ";
  // The last entry is valid JSON that names a usable log but carries no capture.
  const std::string unreadable[] = {over, "not json", request_text({quiet, (dir.path() / "absent.log").string()}),
                                    request_text({quiet, linked.string()}), request_text({quiet, fifo.string()}),
                                    "{\"output\":\"" + log.string() + "\"}"};
  for (const auto& request : unreadable) {
    const auto run = run_supervisor(request);
    // Shows only the start of the request, since one of them is longer than the limit.
    EXPECT_EQ(run.reply, "") << request.substr(0, 80);
    EXPECT_EQ(run.code, 2) << request.substr(0, 80);
  }
  EXPECT_EQ(read_file(elsewhere), "keep");
}

// A log directory planted as a link is refused before a supervisor starts, and a log that is not
// a regular file reads as empty at once.
TEST(RelaunchSupervisor, PlantedLogPlacesAreRefused) {
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  const fs::path elsewhere = dir.make_dir("elsewhere");
  const fs::path logs = dir.path() / "recovery-output";
  // The target is a real directory of the same user, so the link itself is the only reason to
  // refuse.
  fs::create_symlink(elsewhere, logs);
  auto launched = launch(tool_capture(project, "/bin/true", {"true"}), logs, real_supervisor());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), logs.string() + " is not a directory owned by this user.");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Checked at once and not polled: the refusal comes before a process is started, so there is
  // nothing to wait for.
  EXPECT_TRUE(testing::running_children(::getpid()).empty());

  const fs::path fifo = dir.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = dir.write("target.log", "not a log of ours");
  const fs::path linked = dir.path() / "linked.log";
  fs::create_symlink(target, linked);
  // An ordinary open for reading would block here, because the FIFO has no writer.
  EXPECT_EQ(output(fifo), "");
  EXPECT_EQ(output(linked), "");
  // The counterpart to the two reads above: a regular file is returned as it stands, so their
  // empty results come from the kind of file.
  EXPECT_EQ(output(target), "not a log of ours");
}

// While the command runs only finished lines reach the log; a long output keeps its newest lines.
TEST(RelaunchSupervisor, LogHoldsFinishedLinesAndTheNewestTail) {
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  auto partial = launch(server_capture(project, {"--partial"}), dir.path() / "logs", real_supervisor());
  ASSERT_TRUE(partial) << partial.error();
  const auto pid = static_cast<pid_t>(partial->identity.pid);
  KillAtEnd guard{pid};
  ASSERT_TRUE(eventually([&] { return listening_port(output(partial->log)).has_value(); }));
  // An absence cannot be polled for, so the supervisor gets some time in which it could have
  // written the partial line.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(output(partial->log).find("unfinished"), std::string::npos);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return output(partial->log).ends_with("."); }));
  // The partial line is written at the end and followed by a single line feed. A finished last
  // line leaves an empty line before the ending, as the output of cat below does.
  EXPECT_TRUE(output(partial->log).ends_with("\nunfinished\nCommand exited with signal: 15 (SIGTERM)."))
      << output(partial->log);

  std::string lines;
  // Each line is 9 + 990 + 1 = 1,000 bytes, so the file has 100,000 bytes, about three times what
  // the log may hold.
  for (int number = 0; number < 100; ++number) lines += fmt::format("line {:03} {}\n", number, std::string(990, 'x'));
  const fs::path big = dir.write("big.txt", lines);
  auto printed = launch(tool_capture(project, "/bin/cat", {"cat", big.string()}), dir.path() / "logs", real_supervisor());
  ASSERT_TRUE(printed) << printed.error();
  ASSERT_TRUE(eventually([&] { return output(printed->log).ends_with("Command exited with exit status: 0."); }));
  const std::string text = output(printed->log);
  EXPECT_LE(text.size(), 32'768u);
  // The cut falls between lines, so the log does not begin in the middle of one.
  EXPECT_TRUE(text.starts_with("line ")) << text.substr(0, 40);
  EXPECT_NE(text.find(fmt::format("line 099 {}\n\nCommand exited", std::string(990, 'x'))), std::string::npos);
  // At most 32 lines of 1,000 bytes fit into 32,768, so the oldest line that can remain is 068.
  EXPECT_EQ(text.find("line 060 "), std::string::npos);
}

}  // namespace
}  // namespace kelvane::capture::supervisor

#endif  // KELVANE_BINARY
