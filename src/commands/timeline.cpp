/*
 * Answers requests about process history and process trees. Each handler runs in two stages: the
 * outer lambda checks its input and returns any failure at once, and the inner one is the job that
 * does the work. The history jobs share one timeline and reach it through with_timeline, so they
 * take turns on its lock. The tree jobs carry process identities instead and hand them to the
 * process_tree functions.
 */
#include "commands/timeline.hpp"

#include <memory>
#include <vector>

#include "app/services.hpp"
#include "commands/processes.hpp"
#include "records/process_identity_json.hpp"
#include "timeline/history_query.hpp"
#include "timeline/models_json.hpp"
#include "timeline/process_tree.hpp"
#include "timeline/process_tree_json.hpp"

namespace kelvane::commands {
namespace {

using records::ProcessIdentity;
using SharedTimeline = std::shared_ptr<app::SharedTimeline>;

// Runs `work` on the timeline with its lock held for that one call.
template <class Work>
app::Reply with_timeline(const SharedTimeline& timeline, Work&& work) {
  // The guard lives until the return, so the reply of `work` is built under the lock. A failed
  // lock becomes the history-unavailable error and `work` is not run.
  auto locked = timeline->lock();
  if (!locked) return std::unexpected(std::string(timeline::kHistoryUnavailable));
  return work(**locked);
}

// The history commands read their arguments before they take the timeline.
void register_history_commands(app::CommandTable& table) {
  table.add_async("timeline_query", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto read = args.read<timeline::models::Query>("query");
    if (!read) return std::unexpected(std::move(read.error()));
    auto shared = services.timeline.require(args.command());
    if (!shared) return std::unexpected(std::move(shared.error()));
    // The job owns a shared pointer to the timeline and its own query, because the handler's
    // locals are gone once it has returned.
    return app::Job([timeline = *shared, query = std::move(std::get<0>(*read))]() -> app::Reply {
      // Memory is copied under the lock; the file is read with it released.
      std::optional<timeline::history::QueryInputs> inputs;
      auto copied = with_timeline(timeline, [&](timeline::Timeline& held) {
        inputs = held.query_inputs();
        return app::null_reply({});
      });
      // The lambda above has no failure of its own, so an error here means the lock was not taken
      // and `inputs` is still empty. Past this line it holds a value and may be dereferenced.
      if (!copied) return copied;
      auto page = timeline::history::answer(*inputs, query);
      if (!page) return std::unexpected(std::move(page.error()));
      return json::write(timeline::models::to_json(*page));
    });
  });

  table.add_async("timeline_configure", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto read = args.read<timeline::models::Config>("config");
    if (!read) return std::unexpected(std::move(read.error()));
    auto shared = services.timeline.require(args.command());
    if (!shared) return std::unexpected(std::move(shared.error()));
    return app::Job([timeline = *shared, config = std::get<0>(*read)] {
      // Capturing `config` by reference is enough here: with_timeline calls the lambda before it
      // returns, while the job still holds the value.
      return with_timeline(timeline, [&](timeline::Timeline& held) { return app::null_reply(held.configure(config)); });
    });
  });

  table.add_async("timeline_clear", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto shared = services.timeline.require(args.command());
    if (!shared) return std::unexpected(std::move(shared.error()));
    return app::Job([timeline = *shared] {
      return with_timeline(timeline, [](timeline::Timeline& held) { return app::null_reply(held.clear()); });
    });
  });

  table.add_async("timeline_monitoring", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto read = args.read<bool>("enabled");
    if (!read) return std::unexpected(std::move(read.error()));
    auto shared = services.timeline.require(args.command());
    if (!shared) return std::unexpected(std::move(shared.error()));
    return app::Job([timeline = *shared, enabled = std::get<0>(*read)] {
      // The flag and the pause change under one hold of the lock, so no other holder sees one
      // without the other. With `enabled` false the flag becomes true and then pause runs; with
      // true only the flag is cleared.
      return with_timeline(timeline, [&](timeline::Timeline& held) {
        // Resuming opens nothing: the next scan starts a new session.
        held.set_paused(!enabled);
        if (!enabled) held.pause(timeline::kReasonMonitoringPaused);
        return app::null_reply({});
      });
    });
  });
}

void register_tree_commands(app::CommandTable& table) {
  table.add_async("timeline_inspect_tree", [](const app::Args& args, app::Services&) -> app::JobOrError {
    auto read = args.read<ProcessIdentity>("root");
    if (!read) return std::unexpected(std::move(read.error()));
    return app::Job([root = std::get<0>(*read)]() -> app::Reply {
      auto members = timeline::process_tree::inspect_tree(root);
      if (!members) return std::unexpected(std::move(members.error()));
      return json::write(timeline::process_tree::to_json(*members));
    });
  });

  table.add_async("timeline_stop_tree", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto read = args.read<ProcessIdentity, std::vector<ProcessIdentity>>("root", "approved");
    if (!read) return std::unexpected(std::move(read.error()));
    // `services` is captured by reference, so it has to outlive the job; the arguments are moved
    // in and belong to the job.
    return app::Job([&services, arguments = std::move(*read)] {
      const auto& [root, approved] = arguments;
      // stop_tree receives a lookup instead of finished values, so start ticks are fetched when it
      // asks for them and not before the job runs.
      const auto scanned = [&services](const ProcessIdentity& identity) { return scanned_start_ticks(services, identity); };
      return app::null_reply(timeline::process_tree::stop_tree(root, approved, scanned));
    });
  });
}

}  // namespace

void register_timeline_commands(app::CommandTable& table) {
  register_history_commands(table);
  register_tree_commands(table);
}

}  // namespace kelvane::commands
