#pragma once
// The run history: the stored runs of every command, grouped into commands with their typical and
// pinned ports, filtered and limited, and the pinned commands that have no run left on the page.
// `Recovery::history` loads and sweeps; `history::page` here builds the page from what it loaded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "records/display_launch_context.hpp"
#include "records/process_identity.hpp"
#include "recovery/records.hpp"

namespace kelvane::recovery {

// One answer of the run history.
struct RunHistoryPage {
  std::vector<HistoricalCommand> commands;  // newest latest run first
  std::vector<CommandRun> runs;             // newest first, at most the limit
  std::optional<std::string> storageError;
  friend bool operator==(const RunHistoryPage&, const RunHistoryPage&) = default;
};

json::Ordered to_json(const RunHistoryPage& page);
// The compact text of `to_json`, written straight from the records: a page of a thousand commands
// never stands as a tree.
void append_json(std::string& out, const RunHistoryPage& page);

namespace history {

inline constexpr std::uint64_t kDefaultLimit = 250;
inline constexpr std::uint64_t kMaxLimit = 1'000;
inline constexpr const char* kUnavailable = "Run history unavailable";
inline constexpr const char* kStaleReason =
    "The recorded process is no longer running; exact exit time was not observed.";
inline constexpr const char* kPinnedReason = "Pinned command; individual execution history has expired.";
inline constexpr const char* kPlaceholderPrefix = "pinned:";

// How many runs a page holds: 250 when not given, 0 counts as 1, at most 1000.
std::uint64_t limit(const std::optional<std::uint64_t>& asked);

using Pins = std::vector<std::pair<std::uint16_t, std::string>>;  // (port, launch context id)
using Alive = std::function<bool(const records::ProcessIdentity&)>;

// What a page is built from, read only as far as the page needs: the loaded runs, newest first
// and already swept (each asked for once; the page moves the runs it lists out of them), the
// launch contexts by id (null for an unknown id), and whether a context is known at all, for the
// runs whose context the page neither writes nor searches.
struct Loaded {
  std::size_t runs = 0;
  std::function<CommandRun*(std::size_t index)> run;
  std::function<const records::DisplayLaunchContext*(const std::string& id)> context;
  std::function<bool(const std::string& id)> known;
};

// The page for the query: the loaded runs filtered and limited, grouped by fingerprint, with a
// placeholder for every pinned context that has no command on the page.
RunHistoryPage page(const Loaded& loaded, const Pins& pins, const HistoryQuery& query, const Alive& alive);

}  // namespace history
}  // namespace kelvane::recovery
