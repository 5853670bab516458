/*
 * Exposes the recovery service to the page: restarting and rerunning commands, testing and saving
 * launch profiles, and reading the run history. Two templates carry most of the work, one wrapping
 * a call in a blocking job and one answering a lookup at once from memory. Both read the arguments
 * before they ask for the service, so a malformed call is reported as such even when the service
 * is unavailable. Opening a terminal stands apart, as it needs no recovery service.
 */
#include "commands/recovery.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "app/services.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/large_blocks.hpp"
#include "projects/actions.hpp"
#include "records/display_launch_context_json.hpp"
#include "records/process_identity_json.hpp"
#include "recovery/records.hpp"
#include "recovery/profile_test.hpp"
#include "recovery/restart.hpp"
#include "recovery/run_again.hpp"
#include "recovery/run_history.hpp"
#include "recovery/service.hpp"
#include "timeline/process_tree_json.hpp"

namespace kelvane::commands {
namespace {

using records::ProcessIdentity;
using recovery::Recovery;
using Shared = std::shared_ptr<Recovery>;

// Passes an error text through and writes a value as JSON. The result types come from several
// namespaces, and the using-declarations put their to_json overloads side by side for one
// unqualified call.
template <class T>
app::Reply answer_json(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  using recovery::to_json;
  using records::to_json;
  using timeline::process_tree::to_json;
  return json::write(to_json(*result));
}

// An asynchronous recovery command: its arguments, then the service, then `work(service,
// arguments...)` as one job.
template <class... T, class... Keys, class Work>
void add_job(app::CommandTable& table, const char* name, Work work, Keys... keys) {
  // The keys are copied as pointers, not as text, so they must outlive the command table; string
  // literals do.
  table.add_async(name, [work, keys...](const app::Args& args, app::Services& services) -> app::JobOrError {
    // Types and keys pair up in order: add_job<std::string, bool> with "id" and "confirmed" reads
    // `id` as text and `confirmed` as a flag. The parameters of `work` follow the same order after
    // the service.
    auto read = args.read<T...>(keys...);
    if (!read) return std::unexpected(std::move(read.error()));
    auto shared = services.recovery.require(args.command());
    if (!shared) return std::unexpected(std::move(shared.error()));
    // The job holds the shared service handle itself, so the service stays alive until the work is
    // done, whatever happens to the handle in the services meanwhile.
    return app::Job([work, recovery = *shared, arguments = std::move(*read)]() -> app::Reply {
      // Spreads the stored tuple into separate parameters. The job's copy is const here, so `work`
      // must take its arguments by value or const reference.
      return std::apply([&](const auto&... values) { return work(*recovery, values...); }, arguments);
    });
  });
}

// A recovery command answered on the event-loop thread from memory: its one text argument `key`,
// then the service, then `look(service, argument)`'s record as JSON, or null when there is none.
template <class Look>
void add_lookup(app::CommandTable& table, const char* name, const char* key, Look look) {
  // There is no job here: `look` runs on the event-loop thread and holds up every other event
  // until it returns, so it must not wait on slow work.
  table.add_sync(name, [key, look](const app::Args& args, app::Services& services) -> app::Reply {
    auto read = args.read<std::string>(key);
    if (!read) return std::unexpected(std::move(read.error()));
    auto shared = services.recovery.require(args.command());
    if (!shared) return std::unexpected(std::move(shared.error()));
    const auto found = look(**shared, std::get<0>(*read));
    // Finding nothing is a successful answer, the JSON text null, and not an error.
    if (!found) return std::string("null");
    return json::write_text(*found);
  });
}

void register_operations(app::CommandTable& table) {
  // `force` is handed on as given; what may be restarted is decided by the restart code, not here.
  add_job<std::string, ProcessIdentity, std::uint16_t, bool>(
      table, "recovery_restart",
      [](Recovery& recovery, const std::string& id, const ProcessIdentity& identity, std::uint16_t port, bool force) {
        return answer_json(recovery::restart::run(recovery, id, identity, port, force));
      },
      "id", "identity", "port", "force");

  add_job<std::string, bool>(
      table, "recovery_run_again",
      [](Recovery& recovery, const std::string& id, bool confirmed) {
        return answer_json(recovery::run_again::run(recovery, id, confirmed));
      },
      "id", "confirmed");

  add_job<std::string, std::uint16_t>(
      table, "recovery_test_profile",
      [](Recovery& recovery, const std::string& project, std::uint16_t port) -> app::Reply {
        auto tested = recovery::profile_test::run(recovery, project, port);
        if (!tested) return std::unexpected(std::move(tested.error()));
        // Always a pair: the id the test's progress is kept under, then that progress.
        return json::write_text(*tested);
      },
      "project", "port");
}

void register_records(app::CommandTable& table) {
  // The whole `query` argument is read as one record, so a malformed one is refused before the
  // service is asked.
  add_job<recovery::HistoryQuery>(
      table, "recovery_history",
      [](Recovery& recovery, const recovery::HistoryQuery& query) -> app::Reply {
        auto page = recovery.history(query);
        if (!page) return std::unexpected(page.error());
        // The page is appended straight to the output text instead of going through answer_json.
        // The callback refers to the local `page`, so it has to run before this lambda returns.
        return base::write_large_text([&](std::string& out) { recovery::append_json(out, *page); });
      },
      "query");

  add_job<std::string>(
      table, "recovery_context",
      [](Recovery& recovery, const std::string& id) { return answer_json(recovery.context(id)); }, "id");

  add_job<std::string>(
      table, "recovery_inspect",
      [](Recovery& recovery, const std::string& id) { return answer_json(recovery.inspect(id)); }, "id");

  // Type list, lambda parameters and keys must all keep the order port, id, pinned.
  add_job<std::uint16_t, std::string, bool>(
      table, "recovery_pin_command",
      [](Recovery& recovery, std::uint16_t port, const std::string& id, bool pinned) {
        return app::null_reply(recovery.pin_command(port, id, pinned));
      },
      "port", "id", "pinned");

  add_job<std::string>(
      table, "recovery_remove_run",
      [](Recovery& recovery, const std::string& id) { return app::null_reply(recovery.remove_run(id)); }, "id");

  add_job<recovery::LaunchProfile>(
      table, "recovery_save_profile",
      [](Recovery& recovery, const recovery::LaunchProfile& profile) {
        return app::null_reply(recovery.save_profile(profile));
      },
      "profile");

  // Once the id has been read and the service found, the answer is the same fixed error for every
  // id.
  add_job<std::string>(
      table, "recovery_diagnostics",
      [](Recovery&, const std::string&) -> app::Reply { return std::unexpected(std::string(kDiagnosticsUnavailable)); },
      "id");
}

// On the event-loop thread: memory only, one log read of at most 64 KiB, one opener start.
void register_sync(app::CommandTable& table) {
  add_lookup(table, "recovery_status", "id",
             [](Recovery& recovery, const std::string& id) { return recovery.status(id); });
  add_lookup(table, "recovery_profile", "project",
             [](Recovery& recovery, const std::string& project) { return recovery.profile(project); });

  // Registered by hand because add_lookup would demand the recovery service, which opening a
  // terminal does not use.
  table.add_sync("recovery_terminal", [](const app::Args& args, app::Services&) -> app::Reply {
    auto read = args.read<std::string>("directory");
    if (!read) return std::unexpected(std::move(read.error()));
    return app::null_reply(open_terminal(std::get<0>(*read)));
  });
}

}  // namespace

// A relative path, a missing one and one that is not a directory all give the same error text.
std::expected<void, std::string> open_terminal(std::string_view directory) {
  // Only an absolute path passes, so the text handed on begins with "/" and never reads as an
  // option of the terminal; it is an argument and a working directory, never part of a shell line.
  const std::string path(directory);
  struct stat info {};
  // The prefix test comes first, so "src" or "-e" is refused without touching the file system.
  // stat follows links, so a link to a directory is accepted.
  if (!path.starts_with('/') || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(std::string(kWorkingDirectoryGone));
  return projects::actions::terminal(path, "auto");
}

// Blocking work belongs in the first two groups, whose commands run as jobs; the third runs on the
// event-loop thread.
void register_recovery_commands(app::CommandTable& table) {
  register_operations(table);
  register_records(table);
  register_sync(table);
}

}  // namespace kelvane::commands
