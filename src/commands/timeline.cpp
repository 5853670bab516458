#include "commands/timeline.hpp"

#include <vector>

#include "process/identity_json.hpp"
#include "timeline/process_tree.hpp"
#include "timeline/process_tree_json.hpp"

namespace kelvane::commands {
namespace {

using process::ProcessIdentity;

void register_tree_commands(app::CommandTable& table) {
  table.add_async("timeline_inspect_tree",
                  [](const app::Args& args, app::AppState&) -> std::expected<app::Job, std::string> {
                    auto root = args.required<ProcessIdentity>("root");
                    if (!root) return std::unexpected(std::move(root.error()));
                    return app::Job([root = *root]() -> app::Reply {
                      auto members = timeline::ancestry::inspect_tree(root);
                      if (!members) return std::unexpected(std::move(members.error()));
                      return json::write(timeline::ancestry::to_json(*members));
                    });
                  });

  table.add_async("timeline_stop_tree",
                  [](const app::Args& args, app::AppState&) -> std::expected<app::Job, std::string> {
                    auto root = args.required<ProcessIdentity>("root");
                    if (!root) return std::unexpected(std::move(root.error()));
                    auto approved = args.required<std::vector<ProcessIdentity>>("approved");
                    if (!approved) return std::unexpected(std::move(approved.error()));
                    return app::Job([root = *root, approved = std::move(*approved)]() -> app::Reply {
                      auto stopped = timeline::ancestry::stop_tree(root, approved);
                      if (!stopped) return std::unexpected(std::move(stopped.error()));
                      return std::string("null");
                    });
                  });
}

}  // namespace

void register_timeline_commands(app::CommandTable& table) { register_tree_commands(table); }

}  // namespace kelvane::commands
