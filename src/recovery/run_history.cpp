#include "recovery/run_history.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/code_points.hpp"
#include "base/json_record.hpp"
#include "base/unicode.hpp"
#include "capture/alive.hpp"
#include "records/display_launch_context_json.hpp"
#include "recovery/run_rules.hpp"
#include "recovery/service.hpp"

namespace kelvane::recovery {
namespace {

using records::DisplayLaunchContext;

const json::Writer<RunHistoryPage>& page_writer() {
  using P = RunHistoryPage;
  static const auto writer = json::Writer<P>()
                                 .field("commands", &P::commands)
                                 .field("runs", &P::runs)
                                 .field("storageError", &P::storageError);
  return writer;
}

// The states a state filter keeps; any other text filters nothing.
std::optional<CommandRunState> filtered_state(const std::string& state) {
  if (state == "RUNNING") return CommandRunState::Running;
  if (state == "COMPLETED") return CommandRunState::Completed;
  if (state == "FAILED") return CommandRunState::Failed;
  if (state == "STOPPED") return CommandRunState::Stopped;
  return std::nullopt;
}

void append_ports(std::string& text, const std::vector<std::uint16_t>& ports) {
  for (std::size_t index = 0; index < ports.size(); ++index) {
    if (index > 0) text += ' ';
    text += std::to_string(ports[index]);
  }
}

bool all_terms(const std::vector<std::string>& terms, const std::string& text) {
  if (terms.empty()) return true;
  const std::string lowered = base::unicode::to_lower(text);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return lowered.find(term) != std::string::npos; });
}

std::string run_text(const CommandRun& run, const DisplayLaunchContext& context) {
  std::string text = run_rules::names_text(run);
  text += context.command;
  text += ' ';
  text += context.workingDirectory;
  text += ' ';
  std::vector<std::uint16_t> ports;
  for (const auto& port : run.observedPorts) ports.push_back(port.port);
  append_ports(text, ports);
  return text;
}

std::vector<std::uint16_t> ascending(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

CommandRun placeholder_run(const DisplayLaunchContext& context, const std::vector<std::uint16_t>& ports) {
  CommandRun run;
  run.id = std::string(history::kPlaceholderPrefix) + context.id;
  run.launchContextId = context.id;
  run.fingerprint = context.fingerprint;
  run.startedAt = context.relaunchedAt.value_or(context.capturedAt);
  run.endedAt = run.startedAt;
  run.terminationReason = history::kPinnedReason;
  run.state = CommandRunState::Stopped;
  run.projectId = context.projectId;
  for (const auto port : ports) run.observedPorts.push_back({port, "TCP", ""});
  return run;
}

}  // namespace

json::Ordered to_json(const RunHistoryPage& page) { return page_writer().write(page); }
void append_json(std::string& out, const RunHistoryPage& page) { page_writer().append(out, page); }

namespace history {

std::uint64_t limit(const std::optional<std::uint64_t>& asked) {
  if (!asked) return kDefaultLimit;
  return std::clamp<std::uint64_t>(*asked, 1, kMaxLimit);
}

RunHistoryPage page(const Loaded& loaded, const Pins& pins, const HistoryQuery& query, const Alive& alive) {
  const std::string state = query.state ? base::unicode::to_upper(*query.state) : std::string();
  const auto wanted_state = filtered_state(state);
  std::vector<std::string> terms;
  if (query.search) terms = base::code_points::split_whitespace(base::unicode::to_lower(*query.search));

  RunHistoryPage page;
  const std::uint64_t most = limit(query.limit);
  page.runs.reserve(std::min<std::uint64_t>(most, loaded.runs));
  // Only as many runs and contexts are read as the page needs.
  for (std::size_t index = 0; index < loaded.runs && page.runs.size() < most; ++index) {
    CommandRun* run = loaded.run(index);
    if (run == nullptr) continue;
    if (wanted_state && run->state != *wanted_state) continue;
    if (query.since && run->startedAt < *query.since) continue;
    if (query.port && std::none_of(run->observedPorts.begin(), run->observedPorts.end(),
                                   [&](const RunPort& port) { return port.port == *query.port; }))
      continue;
    // A run is listed only with a known context; only a search reads it here. The page writes
    // just each command's newest context, read below.
    if (terms.empty()) {
      if (!loaded.known(run->launchContextId)) continue;
    } else {
      const auto* context = loaded.context(run->launchContextId);
      if (context == nullptr || !all_terms(terms, run_text(*run, *context))) continue;
    }
    page.runs.push_back(std::move(*run));
  }

  // The pins of each context, in the order they were read.
  std::vector<std::string> pinned_ids;
  std::unordered_map<std::string, std::vector<std::uint16_t>> pinned_ports;
  for (const auto& [port, id] : pins) {
    auto [slot, added] = pinned_ports.try_emplace(id);
    if (added) pinned_ids.push_back(id);
    slot->second.push_back(port);
  }
  const auto pins_of = [&](const std::string& id) {
    const auto found = pinned_ports.find(id);
    return found == pinned_ports.end() ? std::vector<std::uint16_t>{} : ascending(found->second);
  };

  // Commands from the page's runs, one per fingerprint, in page order.
  std::unordered_map<std::string, std::size_t> groups;
  std::vector<std::vector<const CommandRun*>> grouped;
  for (const auto& run : page.runs) {
    auto [slot, added] = groups.try_emplace(run.fingerprint, grouped.size());
    if (added) grouped.emplace_back();
    grouped[slot->second].push_back(&run);
  }
  std::unordered_set<std::string> listed;
  page.commands.reserve(grouped.size() + pinned_ids.size());
  for (const auto& members : grouped) {
    const CommandRun& latest = *members.front();
    const auto* context = loaded.context(latest.launchContextId);
    if (context == nullptr) continue;
    HistoricalCommand command;
    command.launchContext = *context;
    command.latestRun = latest;
    command.runCount = members.size();
    std::vector<std::uint16_t> ports;
    bool running = false;
    for (const CommandRun* run : members) {
      for (const auto& port : run->observedPorts) ports.push_back(port.port);
      running = running || run->state == CommandRunState::Running;
    }
    command.typicalPorts = ascending(std::move(ports));
    command.pinnedPorts = pins_of(context->id);
    command.active = running || alive(context->launchRoot);
    listed.insert(context->id);
    page.commands.push_back(std::move(command));
  }

  // Pinned commands with no command on the page; a state filter shows none of them.
  if (state.empty()) {
    for (const auto& id : pinned_ids) {
      if (listed.contains(id)) continue;
      const auto ports = ascending(pinned_ports.at(id));
      if (query.port && !std::binary_search(ports.begin(), ports.end(), *query.port)) continue;
      const auto* context = loaded.context(id);
      if (context == nullptr) continue;
      if (!terms.empty()) {
        std::string text = context->command;
        text += ' ';
        text += context->workingDirectory;
        text += ' ';
        text += context->projectId.value_or("");
        text += ' ';
        append_ports(text, ports);
        if (!all_terms(terms, text)) continue;
      }
      HistoricalCommand command;
      command.launchContext = *context;
      command.latestRun = placeholder_run(*context, ports);
      command.runCount = 0;
      command.typicalPorts = ports;
      command.pinnedPorts = ports;
      command.active = alive(context->launchRoot);
      page.commands.push_back(std::move(command));
    }
  }

  // Newest first, keeping the order of ties. The order is found on indexes and each command then
  // moved once: a command with its launch context is a few dozen texts.
  std::vector<std::size_t> order(page.commands.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return page.commands[a].latestRun.startedAt > page.commands[b].latestRun.startedAt;
  });
  std::vector<HistoricalCommand> sorted;
  sorted.reserve(order.size());
  for (const std::size_t index : order) sorted.push_back(std::move(page.commands[index]));
  page.commands = std::move(sorted);
  return page;
}

}  // namespace history

std::expected<RunHistoryPage, std::string> Recovery::history(const HistoryQuery& query) {
  // The contexts in memory as they are now, shared, not copied; each keyed by its own id.
  std::unordered_map<std::string_view, HeldContext::Context> memory;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    memory.reserve((*store)->contexts.size());
    for (const auto& [id, held] : (*store)->contexts) memory.emplace(held.context->id, held.context);
  }

  // The newest 5,000 runs are listed by key and read one by one only as far as the page needs,
  // most calls reading a few hundred of them and of the stored contexts; the store stays locked
  // until the page is built (its JSON is written after).
  RunHistoryPage page;
  {
    auto persistence = persistence_.lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
    Persistence& store = ***persistence;
    auto keys = store.run_keys(kRunsRead);
    if (!keys) return std::unexpected(keys.error());
    auto pins = store.pinned();
    if (!pins) return std::unexpected(pins.error());
    auto reader = store.reader();
    if (!reader) return std::unexpected(reader.error());
    // Every process the page names was recorded before this, in memory or in the store (no run
    // is written while the persistence lock is held), so one process list serves them all.
    const auto live = capture::LiveProcesses::now();

    std::optional<std::string> failed;
    std::vector<std::unique_ptr<CommandRun>> runs(keys->size());  // decoded as the page reaches them
    const auto run_at = [&](std::size_t index) -> CommandRun* {
      if (!runs[index]) {
        auto read = reader->run((*keys)[index].row);
        if (!read || !*read) {
          if (!read && !failed) failed = read.error();
          return nullptr;
        }
        runs[index] = std::make_unique<CommandRun>(std::move(**read));
      }
      return runs[index].get();
    };

    // Runs still marked active whose process is gone are closed for good.
    for (std::size_t index = 0; index < keys->size(); ++index) {
      const auto& state = (*keys)[index].state;
      if (state != "RUNNING" && state != "UNVERIFIED") continue;
      const CommandRun* loaded = run_at(index);
      if (failed) return std::unexpected(*failed);
      if (loaded == nullptr || !active(loaded->state) ||
          (loaded->processIdentity && live.alive(*loaded->processIdentity)))
        continue;
      CommandRun& run = *runs[index];
      run.state = CommandRunState::Stopped;
      run.endedAt = base::now();
      run.terminationReason = history::kStaleReason;
      if (auto saved = store.save_run(run); !saved) return std::unexpected(saved.error());
    }

    // A context in memory stands for its stored row. A stored context is decoded only when the
    // page writes or searches it; for the other runs, its row's presence is enough.
    std::unordered_map<std::string, std::optional<DisplayLaunchContext>> stored;
    std::unordered_map<std::string, bool> present;
    const auto context_of = [&](const std::string& id) -> const DisplayLaunchContext* {
      if (const auto held = memory.find(id); held != memory.end()) return held->second.get();
      auto [slot, added] = stored.try_emplace(id);
      if (added) {
        auto read = reader->context(id);
        if (!read) {
          if (!failed) failed = read.error();
          return nullptr;
        }
        slot->second = std::move(*read);
      }
      return slot->second ? &*slot->second : nullptr;
    };
    const auto known = [&](const std::string& id) {
      if (memory.contains(id)) return true;
      if (const auto decoded = stored.find(id); decoded != stored.end()) return decoded->second.has_value();
      auto [slot, added] = present.try_emplace(id);
      if (added) {
        auto found = reader->has_context(id);
        if (!found && !failed) failed = found.error();
        slot->second = found && *found;
      }
      return slot->second;
    };

    page = history::page({keys->size(), run_at, context_of, known}, *pins, query,
                         [&](const records::ProcessIdentity& root) { return live.alive(root); });
    if (failed) return std::unexpected(*failed);
  }
  page.storageError = storage_error_;
  return page;
}

}  // namespace kelvane::recovery
