#pragma once
// The recovery persistence: launch contexts, their exact launches, recovery profiles, command runs
// with their ports and pinned commands, in tables of port-timeline.sqlite on a connection of its
// own. The SQL only: what a run or a stored context becomes is decided by the run rules. No lock of
// its own: the recovery service holds its persistence lock around every call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "capture/launch_context.hpp"
#include "records/display_launch_context.hpp"
#include "records/port_entry.hpp"
#include "recovery/records.hpp"
#include "recovery/run_rules.hpp"
#include "timeline/repository.hpp"

namespace kelvane::recovery {

inline constexpr std::size_t kRunsRead = 5'000;

// A launch root that no longer runs, whose active run is to be ended.
struct EndedRoot {
  std::string contextId;
  records::ProcessIdentity root;
};

// What a listing of stored rows read: every row that reads, and the reader's own text for the
// first one that does not (such rows are left out of the listing and left in the file as they are).
template <class T>
struct Listing {
  std::vector<T> rows;
  std::optional<std::string> unreadable;
};

struct ScanRecord {
  // Per sighting, in order: the id of its active run, when there is one (a run created by this
  // call only once it is committed).
  std::vector<std::optional<std::string>> runIds;
  // Per ended root, in order: true when its run is settled (ended now or nothing to end).
  std::vector<bool> settled;
};

class Persistence {
 public:
  // Opens the file through the history file's own opening, then adds the recovery tables and
  // indexes. The timeline's batch already made the run tables.
  static std::expected<Persistence, std::string> open(const std::filesystem::path& path);

  // The stored form: not recoverable, recoveryConfidence unavailable, the reason by schema and
  // arguments, the fingerprint filled when empty.
  std::expected<void, std::string> save(const records::DisplayLaunchContext& context);
  // The exact launch of the capture, or no execution row when it may not be kept.
  std::expected<void, std::string> save_execution(const records::DisplayLaunchContext& context,
                                                  const capture::Capture& capture);
  // Both, in one write transaction.
  std::expected<void, std::string> save_capture(const records::DisplayLaunchContext& context,
                                                const capture::Capture& capture);
  std::expected<std::optional<capture::LaunchContext>, std::string> execution(std::string_view id);
  // Every stored context with its recoverability decided afresh from its execution row. The
  // first row that does not read fails the whole list.
  std::expected<std::vector<records::DisplayLaunchContext>, std::string> contexts();
  // The same, each beside its exact launch when one is stored, read row by row: a context row
  // that does not read is left out of the listing, and one whose execution row does not read is
  // listed without its exact launch (so not recoverable). Fails only when the table cannot be read.
  using StoredContext = std::pair<records::DisplayLaunchContext, std::optional<capture::LaunchContext>>;
  std::expected<Listing<StoredContext>, std::string> stored_contexts();
  // One stored context of this id beside its exact launch, or none.
  std::expected<std::optional<StoredContext>, std::string> stored_context(std::string_view id);

  std::expected<void, std::string> profile(const LaunchProfile& profile);
  // Every stored profile, read row by row: one that does not read is left out of the listing.
  std::expected<Listing<LaunchProfile>, std::string> profiles();

  // Pinning moves the port's one pin to the context; unpinning clears only that link's flag.
  std::expected<void, std::string> pin(std::uint16_t port, std::string_view id, bool pinned);
  std::expected<std::vector<std::pair<std::uint16_t, std::string>>, std::string> pinned();

  // Newest first; a limit of 0 reads one, at most 5,000.
  std::expected<std::vector<CommandRun>, std::string> runs(std::uint64_t limit);
  // The same runs as keys (row and state) only, for readers that decode just the ones they need.
  struct RunKey {
    std::int64_t row = 0;
    std::string state;
  };
  std::expected<std::vector<RunKey>, std::string> run_keys(std::uint64_t limit);
  // Point reads of runs by row and of contexts (as `contexts` gives them) by id, each statement
  // prepared once for the reader's life. Use it while the store is locked; none for a missing row.
  class Reader {
   public:
    std::expected<std::optional<CommandRun>, std::string> run(std::int64_t row);
    std::expected<std::optional<records::DisplayLaunchContext>, std::string> context(std::string_view id);
    // Whether a context of this id is stored, its row left unread.
    std::expected<bool, std::string> has_context(std::string_view id);

   private:
    friend class Persistence;
    Reader(base::sqlite::Statement run, base::sqlite::Statement context, base::sqlite::Statement has_context)
        : run_(std::move(run)), context_(std::move(context)), has_context_(std::move(has_context)) {}
    base::sqlite::Statement run_;
    base::sqlite::Statement context_;
    base::sqlite::Statement has_context_;
  };
  std::expected<Reader, std::string> reader();
  std::expected<void, std::string> save_run(const CommandRun& run);
  std::expected<std::optional<CommandRun>, std::string> latest_active(std::string_view id);
  // The context's active run of its launch root, created (ending an active run of another
  // process) when there is none. Writes nothing when the run exists.
  std::expected<CommandRun, std::string> start_run(const records::DisplayLaunchContext& context);
  std::expected<void, std::string> finish_run(std::string_view id, CommandRunState state, std::string_view reason);
  std::expected<void, std::string> mark_unverified(std::string_view id, std::optional<std::string_view> reason);
  std::expected<void, std::string> finish_observed_root(std::string_view id, const records::ProcessIdentity& root,
                                                        std::string_view reason);
  std::expected<void, std::string> refresh_active_context(const records::DisplayLaunchContext& context);
  std::expected<void, std::string> observe_port(const records::DisplayLaunchContext& context,
                                                const records::PortEntry& entry);
  std::expected<void, std::string> remove_run(std::string_view id);

  // The run bookkeeping of one scan (start, refresh and observed port for every sighting; the
  // end of every ended root's run). Reads first and writes only what changes, in one write
  // transaction with a savepoint per item, so one item's failure undoes only its own writes.
  // Never fails as a whole: a failed read or write leaves that item without a run id (or
  // unsettled), a failed commit every item whose run it would have created.
  ScanRecord record_scan(const std::vector<Sighting>& sightings, const std::vector<EndedRoot>& ended,
                         std::string_view ended_reason);

  base::sqlite::Connection& connection() { return repository_.connection(); }

 private:
  explicit Persistence(timeline::repository::Repository repository) : repository_(std::move(repository)) {}
  std::expected<void, std::string> upsert_run(const CommandRun& run);
  std::expected<void, std::string> insert_run_port(const std::string& run_id, const RunPort& port);
  // Updates the context's active run with `change` when there is one; nothing otherwise.
  template <class Change>
  std::expected<void, std::string> update_active(std::string_view id, Change change);

  timeline::repository::Repository repository_;
};

}  // namespace kelvane::recovery
