// What the recovery service loads when it starts on a store that holds one damaged row beside
// good ones: every good row, the damaged one left out of memory and left in the file as it was,
// and the run history saying so once. The rows are written through the service's own store; the
// damage is written into the file with SQLite's own interface, as another program would.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/uuid.hpp"
#include "capture/display_context.hpp"
#include "recovery/persistence.hpp"
#include "recovery/service.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::recovery {
namespace {

namespace fs = std::filesystem;
using records::DisplayLaunchContext;

constexpr records::ProcessIdentity kEnded{4'000'000, 1'600'000'000};  // a pid above the kernel's limit

// The file as SQLite itself reads and writes it, on a connection of its own.
class RawFile {
 public:
  explicit RawFile(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5'000);
  }
  ~RawFile() { sqlite3_close(db_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // The payload of the row keyed `key` in `table`, or none.
  std::optional<std::string> payload(const std::string& table, const std::string& key) {
    sqlite3_stmt* statement = prepare(fmt("SELECT payload FROM {} WHERE {}=?", table));
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> found;
    if (sqlite3_step(statement) == SQLITE_ROW)
      found = std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return found;
  }
  void set_payload(const std::string& table, const std::string& key, const std::string& payload) {
    sqlite3_stmt* statement = prepare(fmt("UPDATE {} SET payload=? WHERE {}=?", table));
    sqlite3_bind_text(statement, 1, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
    EXPECT_EQ(sqlite3_changes(db_), 1);
    sqlite3_finalize(statement);
  }
  void execute(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }

 private:
  static std::string fmt(const char* pattern, const std::string& table) {
    std::string text(pattern);
    text.replace(text.find("{}"), 2, table);
    text.replace(text.find("{}"), 2, table == "launch_profiles" ? "project" : "id");
    return text;
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    return statement;
  }
  sqlite3* db_ = nullptr;
};

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Replaces the first `from` in `text` with `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

bool lists(const RunHistoryPage& page, const std::string& id) {
  return std::any_of(page.commands.begin(), page.commands.end(),
                     [&](const HistoricalCommand& command) { return command.launchContext.id == id; });
}

std::string root_of(const std::string& name) { return "/work/" + name; }

// A store of three recorded commands (alpha, beta, gamma) in a directory of its own, each with its
// exact launch, a finished run and a profile of its project.
struct Seeded {
  testing::TempDir dir;
  fs::path database = dir.path() / "port-timeline.sqlite";
  std::map<std::string, DisplayLaunchContext> contexts;  // by name

  Seeded() {
    auto store = Persistence::open(database);
    if (!store) {
      ADD_FAILURE() << store.error();
      return;
    }
    std::uint64_t captured_at = 1'700'000'000;
    for (const std::string name : {"alpha", "beta", "gamma"}) {
      capture::Capture capture;
      capture.argv = {"sh", "-c", "exec serve-" + name};
      capture.executable = "/bin/sh";
      capture.cwd = dir.make_dir(name).string();
      capture.env = {{"PATH", "/usr/bin:/bin"}};
      auto context = capture::display::from_capture(capture, kEnded, records::Source::ShellObserved);
      context.capturedAt = captured_at++;
      EXPECT_TRUE(store->save_capture(context, capture));
      CommandRun run;
      run.id = base::new_uuid();
      run.launchContextId = context.id;
      run.fingerprint = context.fingerprint;
      run.startedAt = context.capturedAt;
      run.endedAt = context.capturedAt + 5;
      run.state = CommandRunState::Completed;
      run.observedPorts.push_back({3000, "TCP", "127.0.0.1"});
      EXPECT_TRUE(store->save_run(run));
      EXPECT_TRUE(store->profile({root_of(name), "dev", "npm", {"run", "dev"}, root_of(name)}));
      contexts.emplace(name, std::move(context));
    }
  }
  const std::string& id(const std::string& name) const { return contexts.at(name).id; }
};

TEST(RecoveryLoading, ADamagedRowIsLeftOutOfTheLoadLeftInTheFileAndSaidOnce) {
  enum class Row : std::uint8_t { Command, Profile };
  const struct Case {
    const char* name;
    Row row;
    std::function<std::string(const std::string&)> damage;  // the damaged payload of beta's row
    const char* library;                                    // the reader's own words, kept after ours
  } cases[] = {
      {"a command cut short", Row::Command, [](const std::string& payload) { return payload.substr(0, 60); },
       "missing closing quote"},
      {"a number beyond any range", Row::Command,
       [](const std::string& payload) {
         // beta was the second one captured
         return replaced(payload, "\"capturedAt\":1700000001", "\"capturedAt\":1e400");
       },
       "number overflow"},
      {"a number where a list belongs", Row::Command,
       [](const std::string& payload) { return replaced(payload, "\"args\":[", "\"args\":7,\"x\":["); },
       "expected a sequence"},
      {"a profile cut short", Row::Profile, [](const std::string& payload) { return payload.substr(0, 20); },
       "missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Seeded seeded;
    const auto& database = seeded.database;
    const std::string table = c.row == Row::Command ? "launch_contexts" : "launch_profiles";
    const std::string key = c.row == Row::Command ? seeded.id("beta") : root_of("beta");
    std::string damaged;
    {
      RawFile file(database);
      const auto payload = file.payload(table, key);
      ASSERT_TRUE(payload);
      damaged = c.damage(*payload);
      file.set_payload(table, key, damaged);
    }

    const auto recovery = Recovery::create(database, nullptr, nullptr);
    ASSERT_TRUE(recovery->storage_error());
    const std::string said = *recovery->storage_error();
    EXPECT_TRUE(said.starts_with(std::string(history::kUnreadableLeftOut) + ": ")) << said;
    EXPECT_NE(said.find(c.library), std::string::npos) << said;

    // The good rows were all loaded at start-up: the contexts with the reason a load gives their
    // exact launches, and the profiles, which are only ever read from memory.
    for (const auto& [name, stored] : seeded.contexts) {
      const bool spoiled = c.row == Row::Command && name == "beta";
      const auto context = recovery->context(stored.id);
      if (spoiled) {
        ASSERT_FALSE(context);
        EXPECT_TRUE(context.error().starts_with(std::string(kMetadataUnreadable) + ": ")) << context.error();
      } else {
        ASSERT_TRUE(context) << name << ": " << context.error();
        EXPECT_TRUE(context->recoverable) << name << ": " << context->reason;
        EXPECT_EQ(context->reason, kLoadedRecoverableReason) << name;
      }
      EXPECT_EQ(recovery->profile(root_of(name)).has_value(), !(c.row == Row::Profile && name == "beta")) << name;
    }

    // The run history lists the others and says it once, in the start-up's words.
    for (const HistoryQuery& query : {HistoryQuery{}, HistoryQuery{.search = "serve"}}) {
      const auto page = recovery->history(query);
      ASSERT_TRUE(page) << page.error();
      EXPECT_TRUE(lists(*page, seeded.id("alpha")));
      EXPECT_TRUE(lists(*page, seeded.id("gamma")));
      EXPECT_EQ(lists(*page, seeded.id("beta")), c.row != Row::Command);
      EXPECT_EQ(page->storageError, said);
      EXPECT_EQ(occurrences(*page->storageError, history::kUnreadableLeftOut), 1u);
    }

    // Nothing stored is lost: the damaged row is in the file as it was.
    RawFile file(database);
    EXPECT_EQ(file.payload(table, key), damaged);
  }
}

// A damaged exact launch does not hide its command: the command is loaded without it, so it
// cannot be relaunched, and says why; the row stays in the file.
TEST(RecoveryLoading, ADamagedExactLaunchLoadsItsCommandAsNotRecoverable) {
  const Seeded seeded;
  const auto& database = seeded.database;
  const std::string beta = seeded.id("beta");
  const std::string damaged = RawFile(database).payload("execution_contexts", beta)->substr(0, 40);
  RawFile(database).set_payload("execution_contexts", beta, damaged);

  const auto recovery = Recovery::create(database, nullptr, nullptr);
  EXPECT_FALSE(recovery->storage_error()) << *recovery->storage_error();
  const auto context = recovery->context(beta);
  ASSERT_TRUE(context) << context.error();
  EXPECT_FALSE(context->recoverable);
  EXPECT_EQ(context->reason, kNoExecutionReason);
  for (const char* name : {"alpha", "gamma"}) {
    const auto other = recovery->context(seeded.id(name));
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->recoverable) << name;
  }
  const auto page = recovery->history({});
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(lists(*page, beta));
  EXPECT_EQ(RawFile(database).payload("execution_contexts", beta), damaged);
}

// A table that cannot be read at all loads nothing and says so in one sentence with the library's
// words; the run history, which reads the same table, says the same of itself.
TEST(RecoveryLoading, ATableThatCannotBeReadLoadsNothingAndSaysWhy) {
  const Seeded seeded;
  const auto& database = seeded.database;
  RawFile(database).execute(
      "ALTER TABLE launch_contexts RENAME TO kept_aside; CREATE TABLE launch_contexts (id TEXT PRIMARY KEY, updated INTEGER)");
  const auto recovery = Recovery::create(database, nullptr, nullptr);
  ASSERT_TRUE(recovery->storage_error());
  EXPECT_EQ(*recovery->storage_error(), std::string(kMetadataUnreadable) + ": no such column: l.payload.");
  EXPECT_FALSE(recovery->profile(root_of("alpha")));
  const auto page = recovery->history({});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), std::string(history::kUnreadable) + ": no such column: l.payload.");
}

}  // namespace
}  // namespace kelvane::recovery
