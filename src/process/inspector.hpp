#pragma once
// The process metadata inspector: command lines, executables and working
// directories of port owners, read under the privacy rules and kept in one
// process-wide cache keyed by process identity.
//
// The scan path only copies from the cache (`apply_cached`, which never waits
// for its lock); full inspections (`enrich`) run off the scan path and hold the
// lock for a whole pass; `refresh_for_action` re-reads processes right before an
// action is taken on them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "process/errors.hpp"
#include "records/metadata_access.hpp"
#include "records/port_entry.hpp"
#include "records/process_identity.hpp"

namespace kelvane::process::inspector {

// The full details of one process.
struct Metadata {
  std::vector<std::string> command;  // arguments, invalid UTF-8 replaced by U+FFFD
  std::optional<std::string> cwd;
  std::optional<std::string> executable;
  records::MetadataAccess access;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

using MetadataCache = std::unordered_map<records::ProcessIdentity, Metadata, records::ProcessIdentityHash>;

// No new identity is added by `enrich` once the cache holds this many.
inline constexpr std::size_t kCacheCapacity = 4096;

// The one process-wide cache. Its lock is a leaf: nothing else is locked while
// it is held. A plain mutex is enough: map insertions and removals either happen
// whole or not at all, so a pass that fails half-way leaves valid records.
struct SharedCache {
  std::mutex mutex;
  MetadataCache map;
};
SharedCache& cache();

// The access state that a failed inspection leaves for a detail.
records::AccessState access_state(const InspectionError& error);

// Whether an entry takes part in `enrich` and `apply_values`: no launch reported
// by the shell wrapper, a pid, and a start second other than 0.
bool takes_part(const records::PortEntry& entry);

// The working directory of the process, if it still started at `started_at`.
std::expected<std::string, InspectionError> working_directory(std::uint64_t started_at, std::uint32_t pid);

// The executable path of the process, absent on any failure or a reused pid.
std::optional<std::string> executable(std::uint64_t started_at, std::uint32_t pid);

// A full inspection of one process. With a previous record whose cwd was refused,
// the cwd is not probed again. Callers hold the cache lock when they store it.
std::expected<Metadata, InspectionError> lookup(std::uint64_t started_at, std::uint32_t pid,
                                                const Metadata* previous = nullptr);

// Inspects every taking-part entry not yet cached, prunes ended processes and
// copies the cached details into the entries. Waits for the cache lock.
void enrich(std::vector<records::PortEntry>& entries);

// Reads the details of the taking-part entries that the cache does not hold yet, right away, and
// copies them, and the cached details of the others, into the entries. For a few entries whose
// details are needed now (owners new to the timeline). Never waits for the cache lock: when a
// full pass holds it, the details are read all the same and left for that pass to cache.
void inspect_uncached(std::vector<records::PortEntry>& entries);

// Re-inspects the entries' processes right before an action. Waits for the lock.
void refresh_for_action(std::vector<records::PortEntry>& entries);

// Copies cached details into the entries only when the cache lock is free at
// this moment; otherwise leaves the entries as they are. Never waits.
void apply_cached(std::vector<records::PortEntry>& entries);

// Copies the cached details of taking-part entries. The caller holds the lock.
void apply_values(const MetadataCache& map, std::vector<records::PortEntry>& entries);

// Forgets every cached identity. Waits for the cache lock.
void explicit_retry();

// Forgets every cached identity without waiting: when a full pass holds the cache lock,
// the request is recorded and that pass empties the cache before it lets go of the lock.
// For callers that must return promptly (the event-loop thread).
void request_retry();

}  // namespace kelvane::process::inspector
