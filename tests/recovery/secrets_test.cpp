// Secrets of a launch, end to end: the ancestors the timeline keeps above a launch the shell
// wrapper reported, and a recognised server restarted with secrets in the application's
// environment and in its output. The secrets are searched in the replies and in the raw bytes of
// the history file and its write-ahead log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/child_process.hpp"
#include "masking/marks.hpp"
#include "process/facts.hpp"
#include "records/display_launch_context_json.hpp"
#include "records/port_entry_json.hpp"
#include "recovery/launch_ancestry.hpp"
#include "recovery/restart.hpp"
#include "recovery/run_history.hpp"
#include "restart_support.hpp"
#include "support/process_probe.hpp"
#include "support/scoped_env.hpp"
#include "timeline/models_json.hpp"
#include "timeline/process_tree_json.hpp"
#include "timeline/timeline.hpp"

#ifdef KELVANE_BINARY

namespace kelvane::recovery {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::eventually;
using testing::identity_of;
using testing::ServeFixture;
using testing::start_recognised;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so a missing
// write-ahead log simply adds nothing.
std::string file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The history file with its write-ahead log, as they are on disk.
std::string history_bytes(const ServeFixture& fixture) {
  // SQLite in write-ahead mode puts new pages into the -wal file first, so a search of the main
  // file alone could miss what was written last.
  const fs::path file = fixture.dir.path() / "port-timeline.sqlite";
  return file_bytes(file) + file_bytes(fs::path(file.string() + "-wal"));
}

// The words go on the command line as they are, while secret is only the part that must disappear.
// In DB_OPTS=password=s3cretE02 that part is s3cretE02.
struct Form {
  const char* name;
  std::vector<std::string> words;
  std::string secret;
};

// Ordinary settings that must come through unchanged. They keep the test from passing when masking
// simply blanks every argument.
const std::vector<std::string> kControls = {"PORT=3000", "--port", "3000", "NODE_ENV=development",
                                            "CLASSPATH=/opt/lib/a.jar:/opt/lib/b.jar", "GIT_PAGER=less"};

// A launch reported by the shell wrapper: the listener under a shell whose arguments repeat the
// command's, as the wrapper's own do. The timeline keeps that shell among the listener's
// ancestors with the launch's secrets masked, those the environment names included.
TEST(LaunchSecrets, AncestorsAboveARecordedLaunchLoseItsSecrets) {
  ServeFixture fixture;
  // A bare word with no option or name beside it. What marks it as a secret is that the capture
  // below has the same value under DEPLOY_TOKEN.
  const std::string from_environment = "s3cretE01-deploy-value";
  // The prefix and 36 further characters give the shape of a GitHub token, so this one can be
  // recognised without a telling name.
  const std::string github = "ghp_" + std::string(36, 'E');
  const std::vector<Form> forms = {
      {"argument equal to a secret-named variable", {from_environment}, from_environment},
      {"assignment inside a value", {"DB_OPTS=password=s3cretE02"}, "s3cretE02"},
      {"java property", {"-Dpassword=s3cretE03"}, "s3cretE03"},
      {"camelCase option", {"--apiKey", "s3cretE04"}, "s3cretE04"},
      {"token shape", {github}, github},
      {"personal access token", {"GH_PAT=s3cretE06"}, "s3cretE06"},
  };
  std::vector<std::string> words;
  for (const auto& form : forms) words.insert(words.end(), form.words.begin(), form.words.end());
  words.insert(words.end(), kControls.begin(), kControls.end());

  platform::SpawnRequest request;
  request.program = "/bin/sh";
  // The shell takes the listener's path as $0 and the appended words as "$@", so the secrets stand
  // in the arguments of both processes. The closing exit 0 keeps the shell running as the
  // listener's parent instead of being replaced by it.
  request.argv = {"sh", "-c", "\"$0\" tcp/127.0.0.1/0 -- \"$@\"; exit 0", KELVANE_TEST_LISTENER};
  request.argv.insert(request.argv.end(), words.begin(), words.end());
  // Only PATH is passed on, so DEPLOY_TOKEN is not in the shell's own environment. The link
  // between that name and the bare word comes from the capture alone.
  request.environment = {"PATH=/usr/bin:/bin"};
  request.cwd = fixture.project.string();
  request.stdin_mode = platform::Stdio::Pipe;  // the listener lives while its standard input is open
  request.stdout_mode = platform::Stdio::Null;
  request.grouping = platform::Grouping::OwnGroup;
  auto shell = platform::ChildProcess::spawn(request);
  ASSERT_TRUE(shell) << shell.error();
  const auto shell_pid = static_cast<std::uint32_t>(shell->pid());

  std::vector<records::PortEntry> entries;
  ASSERT_TRUE(eventually(
      [&] {
        auto scanner = fixture.services.scanner.get()->lock();
        auto scanned = (*scanner)->scan_fresh();
        // A failed scan counts as not ready yet and is tried again until the 20 seconds are over.
        if (!scanned) return false;
        // Each attempt starts empty; otherwise entries from earlier scans would add up and the
        // size could never settle at 1.
        entries.clear();
        for (const auto& entry : *scanned)
          if (entry.parentPid == shell_pid && entry.protocol == "TCP") entries.push_back(entry);
        return entries.size() == 1;
      },
      std::chrono::seconds(20)));
  // The start time goes with the pid, because a pid alone can be reused by a later process.
  const auto listener = identity_of(*entries[0].pid);

  // What the wrapper reports: the command it ran, with the environment it ran it in.
  capture::Capture capture;
  capture.argv = {KELVANE_TEST_LISTENER, "tcp/127.0.0.1/0", "--"};
  capture.argv.insert(capture.argv.end(), words.begin(), words.end());
  capture.executable = KELVANE_TEST_LISTENER;
  capture.cwd = fixture.project.string();
  // The value under DEPLOY_TOKEN is the same string as the bare argument, which makes the first
  // form a secret.
  capture.env = {{"DEPLOY_TOKEN", from_environment}, {"PATH", "/usr/bin:/bin"}};
  capture.exitCode = 1;
  const auto observed = fixture.recovery->observe(capture, listener.startedAt, listener.pid);
  ASSERT_TRUE(observed) << observed.error();

  // A scan as scan_ports makes it: launch contexts first, then the timeline.
  fixture.recovery->enrich(entries);
  // Declared outside the block because it is checked after the timeline has been destroyed, when
  // the bytes of the file are read as well.
  std::string stored;
  {
    timeline::Timeline timeline(fixture.dir.path() / "port-timeline.sqlite", timeline::TimelineClock::system(),
                                [&](const records::PortEntry& owner) { return timeline_ancestry(*fixture.recovery, owner); });
    ASSERT_FALSE(timeline.last_error()) << *timeline.last_error();
    timeline.observe(entries);
    ASSERT_FALSE(timeline.last_error()) << *timeline.last_error();
    const auto everything = timeline.query({});
    ASSERT_TRUE(everything) << everything.error();
    // Other events may be in the history, so the listener's own is picked by pid, and then the
    // shell among its ancestors.
    const auto event = std::find_if(everything->events.begin(), everything->events.end(), [&](const auto& item) {
      return item.process && item.process->process.pid == listener.pid;
    });
    ASSERT_NE(event, everything->events.end());
    const auto& ancestors = event->process->ancestors;
    const auto above = std::find_if(ancestors.begin(), ancestors.end(),
                                    [&](const auto& ancestor) { return ancestor.identity.pid == shell_pid; });
    ASSERT_NE(above, ancestors.end());
    stored = timeline::models::to_json(*above).dump();
    for (const auto& form : forms) {
      // Search is checked separately from the output: a match on unmasked text would confirm a
      // secret even when the returned event does not show it.
      timeline::models::Query search;
      search.search = form.secret;
      const auto found = timeline.query(search);
      ASSERT_TRUE(found) << found.error();
      EXPECT_TRUE(found->events.empty()) << form.name << ": a search for the secret finds its event";
    }
    const std::string page = timeline::models::to_json(*everything).dump();
    for (const auto& form : forms) EXPECT_EQ(page.find(form.secret), std::string::npos) << form.name;
  }
  // Shows that something was masked. The absence of the secrets alone would also hold for an
  // ancestor stored without its arguments.
  EXPECT_TRUE(masking::masked(stored)) << stored;
  const std::string bytes = history_bytes(fixture);
  for (const auto& form : forms) {
    EXPECT_EQ(stored.find(form.secret), std::string::npos) << form.name << ": " << stored;
    EXPECT_EQ(bytes.find(form.secret), std::string::npos) << form.name << ", in the history file";
  }
  // The quotes make the search match a whole JSON string, so a control has to survive as a
  // complete argument and not as part of another one.
  for (const auto& control : kControls) EXPECT_NE(stored.find("\"" + control + "\""), std::string::npos) << control;

  // Killing the shell ends it at once, and the wait then collects it so that no zombie process is
  // left.
  shell->kill(SIGKILL);
  (void)shell->wait();
}

// A recognised server, started with secrets in the application's environment and printing them,
// restarted: no reply and no byte of the history file holds one, and the controls stay readable.
TEST(LaunchSecrets, ARecognisedServerRestartedKeepsThemOutOfRepliesAndTheFile) {
  const std::string token = "s3cretF01-github-token";
  const std::string github = "ghp_" + std::string(36, 'F');
  // This token appears only in the server's output and in no variable, so it has to be found by
  // its shape and not by comparison with the environment.
  const std::string printed_github = "ghp_" + std::string(36, 'G');
  using kelvane::testing::ScopedEnv;
  // These variables are set before the fixture and the server exist, so both start with the
  // secrets already in the environment.
  ScopedEnv github_token("GITHUB_TOKEN", token);
  // The name says nothing about a secret, but the value repeats the token from GITHUB_TOKEN inside
  // a longer text.
  ScopedEnv note("KV_TEST_NOTE", "token " + token);
  ScopedEnv db_opts("DB_OPTS", "password=s3cretF02");
  ScopedEnv java_opts("JAVA_OPTS", "-Xmx1g -Dpassword=s3cretF03");
  ScopedEnv gh_pat("GH_PAT", github);
  ScopedEnv ssh_key("SSH_KEY", "s3cretF04");
  ScopedEnv node_env("NODE_ENV", "development");
  ScopedEnv pager("GIT_PAGER", "less");
  // Five of these values are in the environment above and the other five appear only in what the
  // server prints. The token is in both.
  const std::vector<std::string> secrets = {token,       "s3cretF02", "s3cretF03", github,         "s3cretF04",
                                            "s3cretF05", "s3cretF06", "s3cretF07", printed_github, "s3cretF08"};

  ServeFixture fixture;
  // Each say line puts a secret into the output in another form: nested assignment, Java property,
  // option with a separate value, bare token and two secrets on one line. The last line holds only
  // controls and also marks the end of the output for the wait below.
  const auto first = start_recognised(fixture, "say=DB_OPTS=password=s3cretF05\n"
                                               "say=exec java -Dpassword=s3cretF06 -jar app.jar\n"
                                               "say=node cli --apiKey s3cretF07\n"
                                               "say=using " + printed_github + "\n"
                                               "say=GH_PAT=s3cretF08 and token " + token + "\n"
                                               "say=ready on PORT=3000 --port 3000 NODE_ENV=development\n");
  const auto entry = fixture.shown(first.pid, first.port);
  ASSERT_TRUE(entry && entry->launch);
  EXPECT_TRUE(entry->launch->environment.empty()) << "the application's own environment is no launch's";
  // Collects every text to be searched together with the place it came from, so that a failure can
  // name where the secret appeared.
  std::vector<std::pair<std::string, std::string>> replies = {{"scan_ports entry", records::to_json_text(*entry)}};

  const auto restarted = restart::run(*fixture.recovery, first.id, identity_of(first.pid), first.port, false);
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(restarted->newPid);
  fixture.stray.push_back(*restarted->newPid);
  std::optional<RecoveryStatus> status;
  // The output arrives over time, so the status is read until the last line of the script shows
  // up. Stopping earlier could search a text that the secrets had not reached yet.
  ASSERT_TRUE(eventually([&] {
    status = fixture.recovery->status(first.id);
    return status && status->output.find("NODE_ENV=development") != std::string::npos;
  }, std::chrono::seconds(20)));
  EXPECT_NE(status->output.find("ready on PORT=3000 --port 3000 NODE_ENV=development"), std::string::npos)
      << status->output;
  // Shows that lines with secrets did reach the output and were masked there; an output that had
  // lost those lines would also contain no secret.
  EXPECT_TRUE(masking::masked(status->output)) << status->output;
  replies.emplace_back("recovery_status", json::write(to_json(*status)));

  const auto context = fixture.recovery->context(first.id);
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(context->environment.empty());
  replies.emplace_back("recovery_context", json::write(records::to_json(*context)));
  const auto history = fixture.recovery->history({});
  ASSERT_TRUE(history) << history.error();
  replies.emplace_back("recovery_history", json::write(to_json(*history)));
  const auto tree = fixture.recovery->inspect(first.id);
  ASSERT_TRUE(tree) << tree.error();
  replies.emplace_back("recovery_inspect", json::write(timeline::process_tree::to_json(*tree)));
  // The restarted server may not be in a scan at this moment, so its entry is searched only when
  // there is one.
  if (const auto shown = fixture.shown(*restarted->newPid, first.port))
    replies.emplace_back("scan_ports entry after the restart", records::to_json_text(*shown));

  std::string logs;
  for (const auto& item : fs::recursive_directory_iterator(fixture.recovery->output_dir()))
    if (item.is_regular_file()) logs += file_bytes(item.path());
  // An empty text contains no secret either, so the search of the logs proves something only when
  // there is content.
  EXPECT_FALSE(logs.empty());
  replies.emplace_back("relaunch logs", logs);
  // Read after the restart and all the queries, so that whatever they wrote to the history is
  // searched too.
  replies.emplace_back("history file", history_bytes(fixture));
  for (const auto& [place, text] : replies)
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << place;
}

}  // namespace
}  // namespace kelvane::recovery

#endif
