// Secrets written into a shell's -c string, in the many ways a shell takes them, stay out of
// everything the timeline shows or keeps about the listener that shell started: the process
// tree, the stored ancestors, the history's search text and the bytes of the history file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "masking/marks.hpp"
#include "platform/child_process.hpp"
#include "ports/scanner.hpp"
#include "process/facts.hpp"
#include "support/process_probe.hpp"
#include "support/scratch_dir.hpp"
#include "timeline/models_json.hpp"
#include "timeline/process_tree.hpp"
#include "timeline/process_tree_json.hpp"
#include "timeline/timeline.hpp"

namespace kelvane::timeline {
namespace {

namespace fs = std::filesystem;

struct Form {
  std::string name;
  std::string shell;   // the shell that runs the script
  std::string script;  // "{L}" stands for the listener and its socket
  std::string secret;
};

std::string with_listener(std::string script) {
  const std::string listener = std::string(KELVANE_TEST_LISTENER) + " tcp/127.0.0.1/0 --";
  for (std::size_t at; (at = script.find("{L}")) != std::string::npos;) script.replace(at, 3, listener);
  return script;
}

// One shell per form, each with a listener of its own as its child (the script goes on after the
// listener, so the shell waits instead of replacing itself with it).
struct Planted {
  Form form;
  platform::ChildProcess shell;
  records::ProcessIdentity identity;
};

Planted plant(const Form& form) {
  platform::SpawnRequest request;
  request.program = "/bin/" + form.shell;
  request.argv = {form.shell, "-c", with_listener(form.script)};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.stdin_mode = platform::Stdio::Pipe;  // the listener lives while its standard input is open
  request.stdout_mode = platform::Stdio::Null;
  request.grouping = platform::Grouping::OwnGroup;
  auto started = platform::ChildProcess::spawn(request);
  if (!started) throw std::runtime_error(started.error());
  const auto pid = static_cast<std::uint32_t>(started->pid());
  const auto facts = process::facts::basic(pid);
  if (!facts) throw std::runtime_error("the shell is not readable");
  return {form, std::move(*started), {pid, facts->startSecond}};
}

std::string file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(ShellSecrets, StayOutOfTreesAncestorsSearchAndTheFile) {
  const std::vector<Form> forms = {
      {"option and value quoted apart", "sh", "{L} '--password' 'supersecretA1'; exit 0", "supersecretA1"},
      {"double quotes", "sh", "{L} \"--token\" \"supersecretB2\"; exit 0", "supersecretB2"},
      {"api key", "sh", "{L} '--api-key' 'supersecretC3' --port 1; exit 0", "supersecretC3"},
      {"capital option", "sh", "{L} '--Password' 'supersecretD4'; exit 0", "supersecretD4"},
      {"client secret", "bash", "{L} '--client-secret' 'supersecretE5'; exit 0", "supersecretE5"},
      {"line continuation", "sh", "{L} --password \\\n  supersecretF6; exit 0", "supersecretF6"},
      {"quoted assignment", "sh", "PGPASSWORD='supersecretG7' {L}; exit 0", "supersecretG7"},
      {"quoted value after =", "bash", "{L} --token=$'supersecretH8'; exit 0", "supersecretH8"},
      {"substitution beside it", "sh", "{L} \"--api-key\" 'supersecretI9' $(echo x); exit 0", "supersecretI9"},
      {"shell inside a shell", "sh", "bash -c \"{L} '--password' 'supersecretJ0'; exit 0\"; exit 0", "supersecretJ0"},
  };
  std::vector<Planted> planted;
  for (const auto& form : forms) planted.push_back(plant(form));

  // The listeners, found by the real scanner under their shells.
  ports::scanner::Scanner scanner;
  std::vector<records::PortEntry> entries;
  const auto under = [&](const records::PortEntry& entry, const Planted& shell) {
    for (auto pid = entry.parentPid; pid && *pid > 1;) {
      if (*pid == shell.identity.pid) return true;
      const auto facts = process::facts::basic(*pid);
      if (!facts) return false;
      pid = facts->parentPid;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto scanned = scanner.scan();
        if (!scanned) return false;
        entries.clear();
        for (const auto& entry : *scanned)
          if (std::any_of(planted.begin(), planted.end(), [&](const Planted& p) { return under(entry, p); }))
            entries.push_back(entry);
        return entries.size() == planted.size();
      },
      std::chrono::seconds(20)))
      << entries.size() << " of " << planted.size() << " listeners";

  testing::ScratchDir dir;
  const fs::path file = dir.path() / "port-timeline.sqlite";
  // The file and its write-ahead log, while the history is open and after it has closed.
  const auto check_bytes = [&](const char* when) {
    const std::string bytes = file_bytes(file) + file_bytes(fs::path(file.string() + "-wal"));
    ASSERT_FALSE(bytes.empty()) << when;
    for (const auto& p : planted) EXPECT_EQ(bytes.find(p.form.secret), std::string::npos) << p.form.name << ", " << when;
  };
  {
    Timeline timeline(file, TimelineClock::system(), {});
    ASSERT_FALSE(timeline.last_error()) << *timeline.last_error();
    timeline.observe(entries);
    ASSERT_FALSE(timeline.last_error()) << *timeline.last_error();

    const auto everything = timeline.query({});
    ASSERT_TRUE(everything) << everything.error();
    ASSERT_EQ(everything->events.size(), planted.size());
    const std::string pages = to_json(*everything).dump();
    // Every listener's event names its shell among its ancestors, with the shell string masked.
    for (const auto& event : everything->events) {
      ASSERT_TRUE(event.process);
      const auto& ancestors = event.process->ancestors;
      const auto shell = std::find_if(ancestors.begin(), ancestors.end(), [&](const models::Ancestor& ancestor) {
        return std::any_of(planted.begin(), planted.end(),
                           [&](const Planted& p) { return p.identity == ancestor.identity; });
      });
      ASSERT_NE(shell, ancestors.end());
      EXPECT_TRUE(masking::masked(to_json(*shell).dump())) << to_json(*shell).dump();
    }

    for (const auto& p : planted) {
      SCOPED_TRACE(p.form.name);
      EXPECT_EQ(pages.find(p.form.secret), std::string::npos) << "in the stored events";
      models::Query search;
      search.search = p.form.secret;
      const auto found = timeline.query(search);
      ASSERT_TRUE(found) << found.error();
      EXPECT_TRUE(found->events.empty()) << "a search for the secret finds its event";

      const auto tree = process_tree::inspect_tree(p.identity);
      ASSERT_TRUE(tree) << tree.error();
      const std::string shown = process_tree::to_json(*tree).dump();
      EXPECT_EQ(shown.find(p.form.secret), std::string::npos) << shown;
      EXPECT_TRUE(masking::masked(shown));
    }
    // The search itself works: the listener's name finds every event.
    models::Query by_name;
    by_name.search = "kv-listener";
    EXPECT_EQ(timeline.query(by_name)->events.size(), planted.size());
    check_bytes("open");
  }
  check_bytes("closed");

  for (auto& p : planted) {
    p.shell.kill(SIGKILL);
    p.shell.wait();
  }
}

}  // namespace
}  // namespace kelvane::timeline
