#pragma once
// The recovery service: remembers how listening development processes were launched, attaches the
// best launch context to every scanned port, keeps the runs of those commands in the recovery
// persistence and holds the state the recovery operations work on. The operations themselves
// (`restart::run`, `run_again::run`, `profile_test::run`) live in their own files and stand on the
// service's core: the store, the persistence, `scan()`, the supervisor and progress reporting.
// All state sits behind its own locks, taken in this order: the operation lock (only ever tried),
// the ancestry cache, `Store`, the persistence lock. It has no thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/guarded.hpp"
#include "capture/alive.hpp"
#include "capture/capture.hpp"
#include "capture/launch_context.hpp"
#include "capture/supervisor.hpp"
#include "ports/scanner.hpp"
#include "projects/engine.hpp"
#include "records/display_launch_context.hpp"
#include "records/port_entry.hpp"
#include "recovery/recognition.hpp"
#include "recovery/records.hpp"
#include "recovery/run_history.hpp"
#include "recovery/persistence.hpp"
#include "recovery/port_waits.hpp"
#include "timeline/process_tree.hpp"

namespace kelvane::recovery {

inline constexpr const char* kRecoveryUnavailable = "Recovery unavailable";
inline constexpr const char* kStorageUnavailable = "Recovery storage unavailable";
inline constexpr const char* kMetadataUnreadable = "Recovery metadata could not be read";
inline constexpr const char* kStorageUnopened = "The recovery store could not be opened";
inline constexpr const char* kScannerUnavailable = "Scanner unavailable";
inline constexpr const char* kLaunchExited = "Launch exited";
inline constexpr const char* kLaunchNotCapturable = "Launch cannot be captured";
inline constexpr const char* kLaunchDirectoryUnavailable = "Launch working directory is unavailable";
inline constexpr const char* kCapturedDirectoryUnavailable = "Captured working directory is unavailable or protected";
inline constexpr const char* kLaunchDirectoryChanged = "Launch working directory changed";
inline constexpr const char* kTooManyLaunches = "Too many captured launches";
inline constexpr const char* kContextUnavailable = "Context unavailable";
inline constexpr const char* kLaunchContextUnavailable = "Launch context unavailable";
inline constexpr const char* kRootEnded = "The process is no longer running.";
inline constexpr const char* kRuntimeUnavailable = "Runtime environment is unavailable";
inline constexpr const char* kTreeDidNotStop = "Launch tree did not stop. Inspect it before retrying.";
inline constexpr const char* kAnotherRecovery = "Another recovery is in progress";
inline constexpr const char* kLoadedRecoverableReason =
    "Uses the current environment with the captured toolchain paths. Secrets are not restored from history.";

// What a conflict stop did with the owner's launch tree.
enum class ConflictStop : std::uint8_t {
  NotRecoverable,  // the owner has no recoverable launch context: nothing was touched
  Stopped,         // the tree was signalled and has exited
  OutlivedGraceful,  // the tree was sent graceful termination and still ran at the end of the wait
};

// Launch contexts held in memory at most.
inline constexpr std::size_t kMaxContexts = 512;
// Statuses kept at most for ids that name no context.
inline constexpr std::size_t kMaxUnknownStatuses = 4;

using SharedScanner = base::Guarded<ports::scanner::Scanner>;

// A launch context in memory with the exact command that relaunches it, when known. The context
// is shared and never changed in place: `change` puts a changed copy in its place, so a reader
// that took the pointer under `Store` reads it after the lock as it was taken, without a copy.
//
// Beside the context it keeps what tells its launch root and its directory from others that take
// their names later: the root's start in clock ticks (a pid reused within the same second has the
// same identity) and the identity of the capture's working directory, both read when the context
// is made for a running root, or, for a stored one, as the store recorded them.
struct HeldContext {
  using Context = std::shared_ptr<const records::DisplayLaunchContext>;
  Context context = std::make_shared<const records::DisplayLaunchContext>();
  std::optional<capture::Capture> capture;
  std::optional<std::uint64_t> rootTicks;
  std::optional<capture::DirectoryIdentity> directory;

  HeldContext() = default;
  HeldContext(records::DisplayLaunchContext made, std::optional<capture::Capture> exact)
      : context(std::make_shared<const records::DisplayLaunchContext>(std::move(made))),
        capture(std::move(exact)),
        rootTicks(capture::start_ticks(context->launchRoot)),
        directory(capture ? capture::directory_identity(capture->cwd) : std::nullopt) {}
  template <class Change>
  void change(Change&& edit) {
    records::DisplayLaunchContext changed = *context;
    edit(changed);
    if (changed.launchRoot != context->launchRoot) rootTicks = capture::start_ticks(changed.launchRoot);
    context = std::make_shared<const records::DisplayLaunchContext>(std::move(changed));
  }
  // Whether the recorded launch root still runs: the same pid, second and tick.
  bool root_alive() const { return capture::alive(context->launchRoot, rootTicks); }
};

// The service's in-memory maps.
struct Store {
  std::unordered_map<std::string, HeldContext> contexts;  // by the context's id, at most 512
  std::map<std::string, LaunchProfile> profiles;          // by project root path
  std::unordered_map<std::string, RecoveryStatus> statuses;
  std::unordered_map<std::string, std::string> outputs;  // the latest relaunch log's path
  // Contexts an operation works on: pruning keeps them with their statuses and outputs.
  std::unordered_map<std::string, std::size_t> pinned;
  // Launch roots seen to have ended, by context id, with their runs ended in the store: such a
  // root never runs again, so it is neither checked nor ended twice.
  std::unordered_map<std::string, records::ProcessIdentity> ended;
  // Ids that named no context when a restart was asked for, oldest first: their statuses are kept
  // for the page to read, but only the newest few, as any caller can make up ids.
  std::deque<std::string> unknown;
};

// How the service relaunches, and how long its operations wait for a new tree to hold its ports.
struct RecoveryOptions {
  capture::supervisor::SupervisorProgram supervisor;  // by default this executable
  port_waits::Numbers verification;
};

class Recovery : public std::enable_shared_from_this<Recovery> {
 public:
  // Never fails: a store that cannot be opened or read becomes `storage_error`. Loads the stored
  // contexts (the newest 512) and profiles.
  static std::shared_ptr<Recovery> create(const std::filesystem::path& database, std::shared_ptr<SharedScanner> scanner,
                                          std::shared_ptr<projects::ProjectEngine> engine,
                                          RecoveryOptions options = {});
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Attaches to every entry the best launch context of its owner (creating one from intact
  // arguments or the project's profile when there is none), its restartability and reason, and
  // records the runs. Call without the scanner lock. Never fails.
  void enrich(std::vector<records::PortEntry>& entries);

  // A launch reported by the shell wrapper: its context id, or the refusal text.
  std::expected<std::string, std::string> observe(const capture::Capture& capture, std::uint64_t started_at,
                                                  std::uint32_t pid);
  // The same for a command Kelvane relaunched: marked relaunched, so it ranks first.
  std::expected<std::string, std::string> observe_relaunch(const capture::Capture& capture,
                                                           std::uint64_t started_at, std::uint32_t pid);
  // Brings a stored context back into memory.
  std::expected<void, std::string> restore_record(std::string_view id);
  std::expected<void, std::string> persist(const records::DisplayLaunchContext& context);
  std::expected<void, std::string> persist_capture(const records::DisplayLaunchContext& context,
                                                   const capture::Capture& capture);
  // A fresh scan for an operation about to stop or relaunch something, enriched and attributed.
  std::expected<std::vector<records::PortEntry>, std::string> scan();

  // Stops the launch tree of a conflict's owner and waits up to 5 s for it to exit. A tree that
  // outlives a graceful stop is no failure: the caller may offer the forced one. Call while
  // holding `try_operation()`, no other lock.
  std::expected<ConflictStop, std::string> stop_for_conflict(const records::PortEntry& owner, bool force);

  // The one recovery operation that may run: owns the lock unless another operation runs now
  // (never waits). Restart, run again, the profile test and the conflict autopilot's actions
  // hold it for their whole run.
  std::unique_lock<std::mutex> try_operation() { return std::unique_lock(operation_lock_, std::try_to_lock); }
  // The run history: runs grouped into commands, with pinned commands that have no listed run.
  // Ends the runs of processes found gone.
  std::expected<RunHistoryPage, std::string> history(const HistoryQuery& query);
  // A copy of the context with its recoverability decided now.
  std::expected<records::DisplayLaunchContext, std::string> context(const std::string& id);
  // The process tree under the context's launch root, root first, commands masked.
  std::expected<std::vector<timeline::process_tree::TreeMember>, std::string> inspect(const std::string& id);
  std::expected<void, std::string> remove_run(const std::string& id);
  std::expected<void, std::string> pin_command(std::uint16_t port, const std::string& id, bool pinned);

  // The id's status with the latest relaunch log's text, or none.
  std::optional<RecoveryStatus> status(const std::string& id);
  // An operation's first status for the id, replacing any earlier one.
  std::expected<void, std::string> start_status(const std::string& id, RecoveryStatus first);
  // Changes an existing status in place; a missing one is left missing.
  void edit_status(const std::string& id, const std::function<void(RecoveryStatus&)>& edit);
  // Sets the state and message of an existing status; a missing one is left missing.
  void update(const std::string& id, RecoveryState state, std::string&& message);
  void update(const std::string& id, RecoveryState state, std::string_view message);
  void update(const std::string& id, RecoveryState state, const char* message);

  std::expected<void, std::string> save_profile(LaunchProfile profile);
  std::optional<LaunchProfile> profile(const std::string& root);
  // Whether the project engine knows the project root; its refusal otherwise.
  std::expected<void, std::string> known_project(const std::string& root);

  // Keeps a context in memory, with its status and output, while it lives.
  class ContextPin {
   public:
    ContextPin(ContextPin&& other) noexcept : owner_(std::move(other.owner_)), id_(std::move(other.id_)) {}
    ContextPin(const ContextPin&) = delete;
    ContextPin& operator=(const ContextPin&) = delete;
    ContextPin& operator=(ContextPin&&) = delete;
    ~ContextPin();
    const std::string& id() const { return id_; }

   private:
    friend class Recovery;
    ContextPin(std::shared_ptr<Recovery> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
    std::shared_ptr<Recovery> owner_;
    std::string id_;
  };
  // Fails with "Launch context unavailable" for a context not in memory.
  std::expected<ContextPin, std::string> pin_context(const std::string& id);
  // Pins an id whether or not its context is in memory yet (it stays once it comes).
  std::expected<ContextPin, std::string> pin_id(const std::string& id);

  const std::optional<std::string>& storage_error() const { return storage_error_; }

  // The core the operations stand on. Tests and the commands read the service through its
  // answers above (`context`, `status`, `history`), not through these.
  const std::filesystem::path& output_dir() const { return output_dir_; }
  // The program relaunches run under (the conflict autopilot's retries use it too).
  const capture::supervisor::SupervisorProgram& supervisor() const { return options_.supervisor; }
  // How restart, run again and the profile test verify the ports of what they started.
  const port_waits::Numbers& verification() const { return options_.verification; }
  base::Guarded<Store>& store() { return store_; }
  // The held context of `id` (shared context and exact command), or none.
  std::expected<std::optional<HeldContext>, std::string> held(const std::string& id);
  // Whether any held context for which `match` is true has a launch root still alive; the roots
  // are copied under `Store` and checked with it released.
  std::expected<bool, std::string> any_alive(const std::function<bool(const records::DisplayLaunchContext&)>& match);
  // Holds a new launch's context, pinned before any scan can see it, with its relaunch log and
  // first status. Makes room by pruning when memory is full.
  std::expected<ContextPin, std::string> hold_launch(HeldContext held, const std::string& log, RecoveryStatus first);
  // The owner's launch ancestry as the latest enrichment read it, or none when it is not cached
  // or an enrichment holds the cache at this moment (never waits).
  std::optional<std::vector<timeline::models::Ancestor>> cached_ancestry(const records::PortEntry& owner);
  // How many owners' ancestries were read since start (each new owner once while it listens).
  std::size_t lineage_reads() const { return lineage_reads_.load(); }
  // How many fresh scans for operations (`scan`) were made since start.
  std::size_t operation_scans() const { return operation_scans_.load(); }
  // The persistence lock and its store, if open (also read by measurements and tests).
  base::Guarded<std::optional<Persistence>>& persistence() { return persistence_; }

 private:
  struct LineageKey {
    std::uint32_t pid = 0;
    std::uint64_t startedAt = 0;
    std::optional<std::uint32_t> parentPid;
    friend auto operator<=>(const LineageKey&, const LineageKey&) = default;
  };

  Recovery(std::filesystem::path output_dir, std::shared_ptr<SharedScanner> scanner,
           std::shared_ptr<projects::ProjectEngine> engine, RecoveryOptions options)
      : scanner_(std::move(scanner)),
        engine_(std::move(engine)),
        output_dir_(std::move(output_dir)),
        options_(std::move(options)) {}
  void load(const std::filesystem::path& database);
  const recognition::Lineage& lineage_of(const records::PortEntry& entry);
  // Drops contexts whose launch root no longer runs (pinned ones stay), then statuses and
  // outputs of contexts no longer held.
  void prune(Store& store);
  // The context for the entry: the best one held, else one made from its arguments or profile.
  HeldContext* context_for(Store& store, const records::PortEntry& entry, const recognition::Lineage& lineage,
                           const std::optional<LaunchProfile>& profile);
  void attribute(HeldContext& held, const std::optional<std::string>& root);
  void upgrade(HeldContext& held, const std::optional<LaunchProfile>& profile);
  std::vector<EndedRoot> ended_roots(const std::vector<records::PortEntry>& entries);
  void unpin(const std::string& id);

  std::mutex ancestry_mutex_;  // held for a whole enrichment
  std::map<LineageKey, recognition::Lineage> lineages_;
  base::Guarded<Store> store_;
  base::Guarded<std::optional<Persistence>> persistence_;
  std::mutex operation_lock_;
  std::shared_ptr<SharedScanner> scanner_;
  std::shared_ptr<projects::ProjectEngine> engine_;
  std::filesystem::path output_dir_;
  RecoveryOptions options_;
  std::optional<std::string> storage_error_;
  bool has_store_ = false;  // set at construction only
  std::atomic<std::size_t> lineage_reads_{0};
  std::atomic<std::size_t> operation_scans_{0};
};

}  // namespace kelvane::recovery
