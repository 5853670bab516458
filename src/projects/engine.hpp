#pragma once
// The project engine: attaches a project to every port entry from its caches (the
// fast road, on every scan) and resolves new processes in a background worker (the
// slow road), keeping the list of recent projects and its file up to date.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "projects/models.hpp"
#include "projects/resolver.hpp"
#include "records/port_entry.hpp"

namespace kelvane::projects::engine {

inline constexpr const char* kUnavailable = "Projects unavailable";
inline constexpr const char* kUnknownProject = "Unknown project";
inline constexpr const char* kNotRecent = "This project is no longer in recent projects.";
inline constexpr const char* kMarkersGone = "Project markers are no longer available at this location.";

inline constexpr std::size_t kMaxRecent = 200;
inline constexpr std::size_t kMaxKnownPorts = 128;
inline constexpr std::size_t kMaxResolvedPerPass = 2048;
inline constexpr std::int64_t kIdentityReuseSeconds = 60;
inline constexpr std::int64_t kIdentityDropSeconds = 300;
inline constexpr std::chrono::seconds kWorkerWait{1};

// A process as the engine knows it: its identity and the metadata that led to its
// attribution, so that changed metadata is attributed afresh.
struct Key {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<std::string> executable;
  std::optional<std::uint32_t> parentPid;
  std::uint64_t startedAt = 0;
  std::uint32_t pid = 0;

  // The key an entry has, as `KeyView::of` tells.
  static std::optional<Key> of(const records::PortEntry& entry);
  friend bool operator==(const Key&, const Key&) = default;
};

// The key of an entry read in place, for looking it up without copying its command line.
struct KeyView {
  const records::PortEntry* entry = nullptr;

  // Only entries with both a pid and a start time have a key.
  static std::optional<KeyView> of(const records::PortEntry& entry);
};

// Hashes and compares keys and keys read in place alike, so either finds the other.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const Key& key) const noexcept;
  std::size_t operator()(const KeyView& key) const noexcept;
};

struct KeyEqual {
  using is_transparent = void;
  bool operator()(const Key& a, const Key& b) const noexcept { return a == b; }
  bool operator()(const Key& a, const KeyView& b) const noexcept;
  bool operator()(const KeyView& a, const Key& b) const noexcept { return (*this)(b, a); }
  bool operator()(const KeyView& a, const KeyView& b) const noexcept;
};

using RootCandidate = resolver::ProjectCandidate;
using FoundRoot = resolver::Root;

// What the engine asks of process inspection and of project discovery.
struct Collaborators {
  std::function<void(std::vector<records::PortEntry>&)> apply_cached_metadata;  // never waits
  std::function<void(std::vector<records::PortEntry>&)> inspect_metadata;      // full lookups
  std::function<void()> retry_inspection;  // forget remembered refusals and cached metadata
  std::function<std::optional<RootCandidate>(const records::PortEntry&)> candidate;
  std::function<records::ProjectIdentity(const std::filesystem::path& root, const std::vector<std::string>& markers)> identity;
  std::function<std::optional<FoundRoot>(const std::filesystem::path& start)> find_root;
  std::function<std::string(const records::PortEntry&, const std::optional<records::ProjectIdentity>&)> service;
};

// Process inspection and project discovery of this program.
Collaborators standard_collaborators();

using Listener = std::function<void(std::vector<records::PortEntry>)>;

// What a resolved batch tells the page about one entry: the entry it belongs to and the fields
// the page takes from it.
struct Attribution {
  std::string id;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> startedAt;
  std::optional<std::string> cwd;
  std::optional<std::string> executable;
  std::vector<std::string> command;
  std::optional<records::MetadataAccess> metadataAccess;
  bool permissionLimited = true;
  std::optional<records::ProjectIdentity> project;
  std::optional<std::string> serviceName;
  friend bool operator==(const Attribution&, const Attribution&) = default;
};

std::vector<Attribution> attributions_of(const std::vector<records::PortEntry>& entries);

class ProjectEngine : public std::enable_shared_from_this<ProjectEngine> {
 public:
  // Loads the recent list from `path` (nothing is loaded or saved without one) and
  // starts the worker. Throws when the worker thread cannot be started.
  static std::shared_ptr<ProjectEngine> create(std::optional<std::filesystem::path> path,
                                               Collaborators collaborators = standard_collaborators());

  // Without a file at all: nothing is loaded or saved, and `warning` stays the storage error.
  static std::shared_ptr<ProjectEngine> create_unsaved(std::string warning,
                                                       Collaborators collaborators = standard_collaborators());

  ProjectEngine(const ProjectEngine&) = delete;
  ProjectEngine& operator=(const ProjectEngine&) = delete;

  // Installs the receiver of resolved batches, replacing any earlier one. A pass is handed on
  // unless it told nothing new: its entries' attributions are those the batch had when queued
  // (the scan's own reply carried them) and those of the last batch handed on.
  void on_enriched(Listener listener);

  // Ends the worker for whoever owns the engine's listener and collaborators: a queued batch is
  // dropped, one in progress finishes (its listener call included), and no later batch is
  // taken. Returns once the worker holds no batch.
  void stop();

  // Attaches cached projects and service names; with `queue` hands a copy to the worker.
  void enrich(std::vector<records::PortEntry>& entries, bool queue);

  // Resolves the entries' projects into the caches and the recent list, then saves.
  void resolve(const std::vector<records::PortEntry>& entries, bool prune);

  std::expected<records::ProjectIdentity, std::string> known(const std::string& root);
  std::expected<void, std::string> pin(const std::string& root, bool pinned);
  std::expected<void, std::string> forget(const std::string& root);
  std::expected<records::ProjectIdentity, std::string> refresh_project(const std::string& root);
  std::expected<void, std::string> invalidate();
  std::expected<ProjectSnapshot, std::string> snapshot();
  void persist();

 private:
  using Clock = std::chrono::steady_clock;
  using Cached = std::optional<records::ProjectIdentity>;

  // What the engine holds of one process: its project, and the service name last given to it.
  // The name follows from the process name, the command line (part of the key) and the project
  // (held here), so it is kept until the project changes and given again for another name.
  struct Attributed {
    Cached project;
    std::optional<std::pair<std::string, std::string>> service;  // {process name, service name}
  };

  struct Data {
    std::vector<RecentProject> recent;
    std::optional<std::string> warning;
    bool set_aside_pending = false;  // the file failed to load and has not been moved aside yet
    std::unordered_map<Key, Attributed, KeyHash, KeyEqual> attributions;
    std::unordered_map<std::string, std::pair<Clock::time_point, records::ProjectIdentity>> identities;
  };

  struct Queue {
    std::optional<std::vector<records::PortEntry>> pending;
    // The storage of the last batch the worker kept to itself: the next batch is copied into it,
    // so a steady list is queued without allocating.
    std::vector<records::PortEntry> spare;
    bool busy = false;
    bool worker_ended = false;
  };

  ProjectEngine(std::optional<std::filesystem::path> path, Collaborators collaborators);
  static void run_worker(std::shared_ptr<ProjectEngine> self) noexcept;
  void work(const std::shared_ptr<ProjectEngine>& self);
  std::optional<records::ProjectIdentity> attribute(const records::PortEntry& entry);
  // Gives the entry its service name, through what `held` keeps of its process when it is held.
  void attach_service(records::PortEntry& entry, Attributed* held) const;

  const std::optional<std::filesystem::path> path_;
  const Collaborators collaborators_;
  base::Guarded<Listener> listener_;  // empty: none installed
  std::vector<Attribution> last_handed_on_;  // the worker's own
  base::Guarded<Data> data_;
  base::Guarded<Queue> queue_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // a batch in progress has finished
  base::Guarded<std::monostate> save_;
  base::Guarded<std::monostate> resolve_;
};

// Records one observation of `identity` on `port` in the recent list.
void observe(std::vector<RecentProject>& recent, const records::ProjectIdentity& identity, std::uint16_t port,
             std::uint64_t now);

}  // namespace kelvane::projects::engine

namespace kelvane::projects {
using engine::ProjectEngine;
}  // namespace kelvane::projects
