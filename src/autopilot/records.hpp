#pragma once
// What the conflict autopilot hands to the page: the snapshot, its conflicts and the safety
// classification of each conflict's owner, with their JSON beside them. All are written only;
// an action is also read back as a command argument.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "records/port_entry.hpp"

namespace kelvane::autopilot {

// Declaration order matters: later values stand further along.
enum class Status : std::uint8_t {
  Detected,
  Resolving,
  ForceRequired,
  Starting,
  Resolved,
  Failed,
  Unverified,
  Ignored,
  Expired,
};

enum class Category : std::uint8_t { DevServer, UserProcess, Infrastructure, SystemProcess, Unknown };

// Least risky first; a risk "above" another stands later.
enum class ConflictRisk : std::uint8_t { Low, Medium, High, Blocked };

enum class Action : std::uint8_t { KillRetry, ForceRetry, Alternate, RestartOwner, Retry, Ignore };

json::Variants<Status> variants(Status);
json::Variants<Category> variants(Category);
json::Variants<ConflictRisk> variants(ConflictRisk);
// Reads a name exactly, or a one-key object {"name": null}.
json::Variants<Action> variants(Action);

// How safe it is to stop the process that holds a conflicting port.
struct Safety {
  Category category = Category::Unknown;
  ConflictRisk risk = ConflictRisk::Blocked;
  std::string heading;
  std::vector<std::string> reasons;  // in the order they were found
  std::optional<std::string> project;
  std::optional<std::string> projectPath;
  bool differentProject = false;
  bool previouslyObserved = false;
  bool possiblyStale = false;
  friend bool operator==(const Safety&, const Safety&) = default;
};

// One recorded port conflict.
struct Conflict {
  std::string id;
  std::uint16_t port = 0;
  std::vector<std::string> command;  // already masked for display
  std::string cwd;
  std::string project;
  std::optional<records::PortEntry> owner;
  Safety safety;
  Status status = Status::Detected;
  std::string message;
  std::string evidence;  // the failed command's output, cleaned and masked
  std::vector<std::string> steps;
  std::string output;
  std::optional<std::uint16_t> alternative;
  std::string alternateReason;
  bool restartOwnerAvailable = false;
  std::string restartOwnerReason;
  std::optional<std::uint32_t> launchedPid;
  std::optional<std::uint16_t> recoveryPort;
  std::optional<Action> recoveryAction;
  std::optional<std::vector<std::string>> retryCommand;  // already masked
  std::optional<records::PortEntry> listener;
  std::uint64_t createdAt = 0;
  std::uint64_t expiresAt = 0;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// The whole state the page polls.
struct Snapshot {
  bool enabled = false;
  bool supported = true;  // always written as true
  std::optional<std::string> connectionError;
  std::string setupCommand;
  std::vector<Conflict> conflicts;  // newest first
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

json::Ordered to_json(const Safety& safety);
json::Ordered to_json(const Conflict& conflict);
json::Ordered to_json(const Snapshot& snapshot);
std::string to_text(const Snapshot& snapshot);
std::string to_text(const Conflict& conflict);

// Writes snapshots as to_text does, keeping the text of each conflict of the last one written:
// a conflict found as it was is not written again, so a poll that changes nothing costs
// comparisons rather than a pass of the JSON writer over every conflict.
class SnapshotText {
 public:
  std::string write(const Snapshot& snapshot);

 private:
  struct Written {
    Conflict conflict;
    std::string text;
  };
  std::mutex mutex_;
  std::map<std::string, Written> last_;  // by conflict id
  std::string conflicts_;                // the array of the last write, its room kept
};

}  // namespace kelvane::autopilot
