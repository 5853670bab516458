#pragma once
// The conflict engine: the port conflicts the shell wrapper reported, each with its owner, the
// owner's safety classification and an alternative port, kept in memory only; the user's actions
// on them (actions.cpp); the retried commands they started. One engine per application, shared by
// reference count: the capture server thread registers captures and launch notices, the commands
// read snapshots and act (act.cpp, then actions.cpp), a maintenance thread expires records.
//
// Locks, in the order they may be taken: the operation lock (only ever tried), the recovery
// service's operation (`Recovery::try_operation`; not by the owner restart, which leaves it to the
// restart), the record store (short holds, no file read under it; under it the recovery service's
// status lock, briefly, when a retried command ended). The scanner lock is always released before the store lock is taken
// (the alternate action, too, looks for a new suggestion first and stores it under a short hold).
// The connection error's lock is taken alone or under the store lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "autopilot/ipc_server.hpp"
#include "autopilot/records.hpp"
#include "base/guarded.hpp"
#include "capture/capture.hpp"
#include "capture/launch_context.hpp"
#include "capture/runner.hpp"
#include "ports/scanner.hpp"
#include "records/port_entry.hpp"
#include "recovery/service.hpp"

namespace kelvane::autopilot {

using SharedScanner = base::Guarded<ports::scanner::Scanner>;
using capture::runner::ManagedRun;

// Seconds a pending capture stays actionable, and after it expired until it is removed.
inline constexpr std::uint64_t kLifetime = 900;
inline constexpr std::uint64_t kRemovalGrace = 60;
inline constexpr std::size_t kMaxRecords = 32;
inline constexpr auto kMaintenancePeriod = std::chrono::seconds(10);
// Alternative ports are looked for among this many ports above the conflicting one.
inline constexpr std::uint16_t kAlternativeSpan = 100;
// Retried commands still running at which every action but "ignore" is refused.
inline constexpr std::size_t kMaxRunning = 8;

inline constexpr const char* kUnavailable = "Autopilot unavailable";
inline constexpr const char* kScannerUnavailable = "Socket scanner is unavailable";
inline constexpr const char* kEnableBusy = "Wait for the current recovery to finish before changing Autopilot.";
inline constexpr const char* kShellUnavailable =
    "Shell integration is unavailable. See the connection status in Autopilot.";
inline constexpr const char* kCaptureWhileOff = "Enable Conflict Autopilot in Kelvane before capturing commands.";
inline constexpr const char* kNoPort = "The output does not identify one unambiguous occupied port.";
inline constexpr const char* kDisabledMeanwhile = "Autopilot was disabled while capturing this conflict.";
inline constexpr const char* kTooMany =
    "Autopilot has 32 recent conflicts. Ignore an old conflict before adding another.";
inline constexpr const char* kLaunchWhileOff = "Enable Conflict Autopilot to capture launches.";
inline constexpr const char* kNoRecovery = "Command Recovery unavailable";
inline constexpr const char* kDetectedMessage = "A development command failed because its port was already in use.";
inline constexpr const char* kExpiredMessage = "This capture expired. Run the command again to capture fresh context.";
inline constexpr const char* kExitedAfterVerify = "{} See captured output below.";
inline constexpr const char* kAlternateReason =
    "Uses the framework\u2019s explicit --port option. Availability is checked again before launch.";
inline constexpr const char* kNoAlternateReason =
    "Alternate ports are supported for direct Vite/Next dev commands and simple npm scripts containing vite or "
    "next dev. This command cannot be rewritten safely.";
inline constexpr const char* kRestartOwnerReason =
    "The owner has a recoverable launch context. Its launch root and ports will be verified. This restarts the "
    "owner; it does not retry the blocked project.";
inline constexpr const char* kNoRestartOwnerReason =
    "The owner\u2019s complete launch environment was not captured, or the process is protected. Restart cannot "
    "be reproduced safely.";

// One conflict as the engine keeps it.
struct Record {
  Conflict conflict;
  std::optional<capture::Capture> capture;  // exactly as received; dropped at expiry
  // The identity of the capture's working directory when it was received: a retry never runs
  // in a directory moved away, made again or replaced by a link under the same path.
  std::optional<capture::DirectoryIdentity> directory;
  std::shared_ptr<ManagedRun> run;          // the latest retry or relaunch, while attached
  std::optional<std::string> context_id;    // the recovery service's launch context of that run
};

struct Store {
  std::vector<std::shared_ptr<ManagedRun>> runs;  // in start order; an exited run leaves at cleanup
  std::unordered_map<std::string, Record> records;  // by conflict id, at most kMaxRecords
};

// The wall clock in whole seconds since the Unix epoch (injected by tests).
using WallClock = std::function<std::uint64_t()>;

// The first port above `start`, among at most kAlternativeSpan, that `port_free` finds free
// among the entries; none above 65,535.
std::optional<std::uint16_t> next_port(std::uint16_t start, const std::vector<records::PortEntry>& entries);

// Whether two entries describe the same process: pid, start time, executable, command, working
// directory, user, parent, the protected and system flags.
bool same_identity(const records::PortEntry& a, const records::PortEntry& b);

class Autopilot final : public ipc::CaptureEngine, public std::enable_shared_from_this<Autopilot> {
 public:
  // Switched off, no records, no runs, no connection error. The recovery service (null where the
  // application has none) is in its slot before the engine is shared with any other thread.
  static std::shared_ptr<Autopilot> create(std::shared_ptr<SharedScanner> scanner, std::string setup_command,
                                           std::shared_ptr<recovery::Recovery> recovery, WallClock clock = {});
  Autopilot(const Autopilot&) = delete;
  Autopilot& operator=(const Autopilot&) = delete;

  // Starts the maintenance thread, which holds only a weak reference and ends once the engine is
  // gone. Throws std::system_error when the thread cannot be started.
  static void start_maintenance(const std::shared_ptr<Autopilot>& engine,
                                std::chrono::milliseconds period = kMaintenancePeriod);

  // Why captures cannot arrive (the capture socket did not start); set once by the set-up step.
  void set_connection_error(std::string text);
  // The capture server's own trouble, shown as the connection error while it lasts.
  void serving_failed(std::optional<std::string> text) override;

  std::expected<void, std::string> enable(bool enabled);
  // The capture server's calls (register and observe_launch of the capture socket).
  std::expected<std::string, std::string> register_capture(const capture::Capture& capture) override;
  std::expected<std::string, std::string> observe_launch(const capture::Capture& capture,
                                                         const records::ProcessIdentity& root) override;
  std::expected<Snapshot, std::string> snapshot();
  // The user's action on one conflict, carried out to its end (seconds; see act.cpp).
  std::expected<void, std::string> act(const std::string& id, Action action, bool approved,
                                       std::optional<std::uint16_t> target_port);

  // For tests and measurements: the record store and the operation lock.
  base::Guarded<Store>& store() { return store_; }
  std::mutex& operation_lock() { return operation_; }
  bool enabled() const { return enabled_.load(); }

 private:
  // What verify_owner found: the port free, or the owner's current entry.
  struct Gone {};
  using OwnerCheck = std::expected<std::variant<Gone, records::PortEntry>, std::string>;

  Autopilot(std::shared_ptr<SharedScanner> scanner, std::string setup_command,
            std::shared_ptr<recovery::Recovery> recovery, WallClock clock);

  std::uint64_t now() const { return clock_(); }
  // What a retried command was read to be, outside the store lock: its end and its output.
  struct RunReading {
    std::optional<std::string> ended;
    std::string output;
  };
  using RunReadings = std::unordered_map<const ManagedRun*, RunReading>;
  // Reads every run the store holds (each run's process and log), with the store lock released.
  RunReadings read_runs();
  // Expires and purges records and follows retried commands by their readings; the store lock is
  // held. A run started after the readings were taken is followed at the next pass.
  void cleanup(Store& store, const RunReadings& readings);
  // The first retried command still running whose tree holds `pid`, read with the store released.
  std::shared_ptr<ManagedRun> run_owning(std::uint32_t pid);
  // The readings, then the cleanup under a store hold that is returned.
  std::expected<base::Guarded<Store>::Lock, base::LockFailure> clean_store();
  // What became of a verified retry whose run ended: the recovery service restarting its listener
  // (still under way, or verified on the same ports and followed into the record), or neither.
  enum class Handover : std::uint8_t { None, UnderWay, Done };
  Handover handover(Record& record);
  // A scan under the scanner lock, released before the processes are inspected.
  std::expected<std::vector<records::PortEntry>, std::string> scan();
  // Sets a record's status and message, and appends the step when given; silent when the record
  // is gone or the store poisoned.
  void update(const std::string& id, Status status, std::string message, std::optional<std::string> step = {});

  // A command to run again: the capture with the identity its working directory had when it was
  // captured (or started, for a retried command relaunched as the owner).
  struct Command {
    capture::Capture capture;
    std::optional<capture::DirectoryIdentity> directory;
    // Success while the working directory is still that directory (not one moved away, made
    // again or put there as a link); else the refusal of a command whose directory is gone.
    std::expected<void, std::string> in_its_directory() const;
  };
  std::expected<void, std::string> recover(const Conflict& conflict, Command command, Action action, bool approved,
                                           std::optional<std::uint16_t> target_port);
  std::expected<void, std::string> alternate(const Conflict& conflict, const Command& command,
                                             std::optional<std::uint16_t> target_port);
  std::expected<void, std::string> restart_owner(const Conflict& conflict);
  std::expected<void, std::string> stop_and_retry(const Conflict& conflict, Command command, bool force,
                                                  bool approved, bool relaunch_owner);
  // Signals the verified owner: its whole launch tree through command recovery when recovery
  // knows it (how that went), else the owner alone (NotRecoverable).
  std::expected<recovery::ConflictStop, std::string> stop_owner(const records::PortEntry& owner, bool force);
  OwnerCheck verify_owner(const Conflict& conflict);
  // Starts the command on `port` (after the same directory check once more) and verifies it.
  std::expected<void, std::string> launch(const std::string& id, const Command& command, std::uint16_t port,
                                          bool relaunch_owner);
  std::expected<std::shared_ptr<ManagedRun>, std::string> start_run(const capture::Capture& capture);

  const std::string setup_command_;
  const std::shared_ptr<SharedScanner> scanner_;
  const std::shared_ptr<recovery::Recovery> recovery_;
  const WallClock clock_;
  base::Guarded<Store> store_;
  std::mutex operation_;
  base::Guarded<std::optional<std::string>> connection_error_;
  std::atomic<bool> enabled_{false};
};

}  // namespace kelvane::autopilot
