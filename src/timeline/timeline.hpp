#pragma once
// The timeline service: records who holds which listening endpoint over time, in
// monitoring sessions, from the entries of every port scan. One instance per run,
// behind one lock; every operation runs with that lock held.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/port_entry.hpp"
#include "timeline/history_query.hpp"
#include "timeline/history_reader.hpp"
#include "timeline/models.hpp"
#include "timeline/reconciler.hpp"
#include "timeline/repository.hpp"

namespace kelvane::timeline {

inline constexpr std::uint64_t kSessionGapSeconds = 31;
inline constexpr std::chrono::seconds kPruneInterval{3'600};

inline constexpr std::string_view kReasonResumed = "Monitoring resumed";
inline constexpr std::string_view kReasonInterrupted = "Monitoring interrupted (sleep, pause, or clock change)";
inline constexpr std::string_view kReasonStorageUnavailable = "Storage unavailable";
inline constexpr std::string_view kReasonRecordingDisabled = "History recording disabled";
inline constexpr std::string_view kReasonScanUnavailable = "Socket scan unavailable";
inline constexpr std::string_view kReasonMonitoringPaused = "Monitoring paused";
inline constexpr std::string_view kReasonClosed = "Kelvane closed";

inline constexpr std::string_view kHistoryUnavailable = repository::kUnavailable;
inline constexpr std::string_view kInvalidSettings = "Invalid history settings";

// Attaches cached project attributions to entries new to the timeline. Empty when
// there is no project engine: the entries keep what the scan gave them.
using ProjectEnrichment = std::function<void(std::vector<records::PortEntry>&)>;
// The launch ancestry of a new owner, nearest parent first.
using AncestryLookup = std::function<std::vector<models::Ancestor>(const records::PortEntry&)>;
// Fills in the command, working directory, executable and their access states of entries new
// to the timeline, which a scan often carries before the metadata cache has them. An owner's
// first observation is kept for its life, and telling a restart from an owner change needs them.
using MetadataInspection = std::function<void(std::vector<records::PortEntry>&)>;

struct TimelineClock {
  std::function<std::uint64_t()> wall;  // whole seconds since the Unix epoch
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  static TimelineClock system();
};

// A timeline that is not to open any history file, and the text that says why.
struct NoHistory {
  std::string reason;
};

class Timeline {
 public:
  // Never fails: without a usable history file the timeline runs without history
  // and keeps the reason as its last error.
  // Without `ancestry` or `inspect`, the process table and the metadata inspector answer.
  explicit Timeline(const std::filesystem::path& path, TimelineClock clock = TimelineClock::system(),
                    AncestryLookup ancestry = {}, MetadataInspection inspect = {});
  // Without history from the start; `none.reason` stands as the last error, which history
  // queries answer.
  explicit Timeline(NoHistory none, TimelineClock clock = TimelineClock::system());

  // Records one successful scan: opens or continues the monitoring session, turns
  // ownership changes into events and writes them.
  void observe(const std::vector<records::PortEntry>& entries, const ProjectEnrichment& enrich = {});
  // Ends the open session, if any, with `reason`; the next observation opens a new one.
  void pause(std::string_view reason);
  std::expected<void, std::string> configure(const models::Config& config);
  std::expected<void, std::string> clear();

  // What a history query needs of memory, copied. Call with the timeline's lock held,
  // then answer the query (history::answer) with the lock released.
  history::QueryInputs query_inputs() const;
  // Both steps at once, for callers that hold the lock anyway.
  std::expected<models::Page, std::string> query(const models::Query& query) const;

  // Pruning runs in bounded batches: one per observation once it is due, until done.
  // Callers that want it finished sooner call this repeatedly, taking and releasing the
  // timeline's lock around each call. Answers whether more remains.
  std::expected<bool, std::string> continue_pruning();
  bool prune_pending() const { return prune_pending_; }

  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  const std::optional<models::MonitoringSession>& open_session() const { return open_; }
  const std::vector<models::Observation>& owners() const { return owners_; }
  const ReleasedEndpoints& released() const { return released_; }
  const models::Config& config() const { return config_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  repository::Repository* store() { return store_ ? &*store_ : nullptr; }

 private:
  struct Mark {
    std::uint64_t wall = 0;
    std::optional<std::chrono::steady_clock::time_point> monotonic;
  };

  models::MonitoringSession new_session(std::uint64_t now) const;
  bool gap_since_mark(std::uint64_t now, std::chrono::steady_clock::time_point instant) const;
  // When every scanned entry continues a current owner and every owner continues,
  // nothing can change but attributions: update them in place. False when not so.
  bool continue_unchanged(const std::vector<records::PortEntry>& entries, std::uint64_t now,
                          std::chrono::steady_clock::time_point instant);
  std::vector<models::Observation> build_observations(const std::vector<records::PortEntry>& entries,
                                                      const ProjectEnrichment& enrich) const;
  void prune_after_observation(std::uint64_t now, std::chrono::steady_clock::time_point instant);
  void fail_recording(const std::string& error);

  TimelineClock clock_;
  AncestryLookup ancestry_;
  MetadataInspection inspect_;
  std::optional<models::MonitoringSession> open_;
  std::vector<models::Observation> owners_;
  ReleasedEndpoints released_;
  std::optional<repository::Repository> store_;
  std::shared_ptr<history::HistoryReader> reader_;  // present exactly when store_ is
  std::optional<std::string> last_error_;
  std::chrono::steady_clock::time_point last_prune_;
  Mark mark_;
  models::Config config_;
  bool paused_ = false;
  bool prune_pending_ = false;
};

}  // namespace kelvane::timeline
