#include "commands/timeline.hpp"

#include <memory>
#include <vector>

#include "app/services.hpp"
#include "records/process_identity_json.hpp"
#include "timeline/history_query.hpp"
#include "timeline/models_json.hpp"
#include "timeline/process_tree.hpp"
#include "timeline/process_tree_json.hpp"

namespace kelvane::commands {
namespace {

using records::ProcessIdentity;
using SharedTimeline = std::shared_ptr<app::SharedTimeline>;

const char* const kNull = "null";

// Runs `work` on the timeline with its lock held for that one call.
template <class Work>
app::Reply with_timeline(const SharedTimeline& timeline, Work&& work) {
  auto locked = timeline->lock();
  if (!locked) return std::unexpected(std::string(timeline::kHistoryUnavailable));
  return work(**locked);
}

void register_history_commands(app::CommandTable& table) {
  table.add_async("timeline_query", [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
    auto query = args.required<timeline::models::Query>("query");
    if (!query) return std::unexpected(std::move(query.error()));
    auto shared = state.require<app::SharedTimeline>("timeline", "timeline_query");
    if (!shared) return std::unexpected(std::move(shared.error()));
    return app::Job([timeline = *shared, query = std::move(*query)]() -> app::Reply {
      // Memory is copied under the lock; the file is read with it released.
      std::optional<timeline::history::QueryInputs> inputs;
      auto copied = with_timeline(timeline, [&](timeline::Timeline& held) -> app::Reply {
        inputs = held.query_inputs();
        return std::string(kNull);
      });
      if (!copied) return copied;
      auto page = timeline::history::answer(*inputs, query);
      if (!page) return std::unexpected(std::move(page.error()));
      return json::write(timeline::models::to_json(*page));
    });
  });

  table.add_async("timeline_configure",
                  [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
                    auto config = args.required<timeline::models::Config>("config");
                    if (!config) return std::unexpected(std::move(config.error()));
                    auto shared = state.require<app::SharedTimeline>("timeline", "timeline_configure");
                    if (!shared) return std::unexpected(std::move(shared.error()));
                    return app::Job([timeline = *shared, config = *config]() -> app::Reply {
                      return with_timeline(timeline, [&](timeline::Timeline& held) -> app::Reply {
                        auto configured = held.configure(config);
                        if (!configured) return std::unexpected(std::move(configured.error()));
                        return std::string(kNull);
                      });
                    });
                  });

  table.add_async("timeline_clear", [](const app::Args&, app::AppState& state) -> std::expected<app::Job, std::string> {
    auto shared = state.require<app::SharedTimeline>("timeline", "timeline_clear");
    if (!shared) return std::unexpected(std::move(shared.error()));
    return app::Job([timeline = *shared]() -> app::Reply {
      return with_timeline(timeline, [](timeline::Timeline& held) -> app::Reply {
        auto cleared = held.clear();
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        return std::string(kNull);
      });
    });
  });

  table.add_async("timeline_monitoring",
                  [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
                    auto enabled = args.required<bool>("enabled");
                    if (!enabled) return std::unexpected(std::move(enabled.error()));
                    auto shared = state.require<app::SharedTimeline>("timeline", "timeline_monitoring");
                    if (!shared) return std::unexpected(std::move(shared.error()));
                    return app::Job([timeline = *shared, enabled = *enabled]() -> app::Reply {
                      return with_timeline(timeline, [&](timeline::Timeline& held) -> app::Reply {
                        // Resuming opens nothing: the next scan starts a new session.
                        held.set_paused(!enabled);
                        if (!enabled) held.pause(timeline::kReasonMonitoringPaused);
                        return std::string(kNull);
                      });
                    });
                  });
}

void register_tree_commands(app::CommandTable& table) {
  table.add_async("timeline_inspect_tree",
                  [](const app::Args& args, app::AppState&) -> std::expected<app::Job, std::string> {
                    auto root = args.required<records::ProcessIdentity>("root");
                    if (!root) return std::unexpected(std::move(root.error()));
                    return app::Job([root = *root]() -> app::Reply {
                      auto members = timeline::process_tree::inspect_tree(root);
                      if (!members) return std::unexpected(std::move(members.error()));
                      return json::write(timeline::process_tree::to_json(*members));
                    });
                  });

  table.add_async("timeline_stop_tree",
                  [](const app::Args& args, app::AppState&) -> std::expected<app::Job, std::string> {
                    auto root = args.required<records::ProcessIdentity>("root");
                    if (!root) return std::unexpected(std::move(root.error()));
                    auto approved = args.required<std::vector<records::ProcessIdentity>>("approved");
                    if (!approved) return std::unexpected(std::move(approved.error()));
                    return app::Job([root = *root, approved = std::move(*approved)]() -> app::Reply {
                      auto stopped = timeline::process_tree::stop_tree(root, approved);
                      if (!stopped) return std::unexpected(std::move(stopped.error()));
                      return std::string("null");
                    });
                  });
}

}  // namespace

void register_timeline_commands(app::CommandTable& table) {
  register_history_commands(table);
  register_tree_commands(table);
}

}  // namespace kelvane::commands
