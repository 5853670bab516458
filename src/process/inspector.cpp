/*
 * Fills port entries with their owners' working directory, executable and command line, and keeps
 * the results in one shared cache keyed by pid and start second. A pass looks processes up, stores
 * values and lasting refusals, then copies them from a map into the entries. The start second is
 * checked on each lookup so that a reused pid doesn't lend its data to an older entry. The cache's
 * mutex guards the map, while a separate atomic flag lets a retry be requested without waiting for
 * a running pass.
 */
#include "process/inspector.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <unordered_set>

#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "process/facts.hpp"
#include "process/privacy.hpp"
#include "process/table.hpp"

namespace kelvane::process::inspector {
namespace {

using Kind = InspectionError::Kind;

// The start second the cheap query reports now, or why it cannot tell.
std::expected<std::uint64_t, InspectionError> current_start_second(std::uint32_t pid) {
  auto facts = facts::basic(pid);
  if (!facts) return std::unexpected(facts.error());
  return facts->startSecond;
}

// Refusals are the failures worth caching, since asking again would probably give the same answer.
// NotFound and Io are left out, so a later pass tries them afresh.
bool is_refusal(Kind kind) {
  return kind == Kind::PermissionDenied || kind == Kind::ProtectedResource || kind == Kind::Unsupported;
}

bool is_refusal(records::AccessState state) {
  return state == records::AccessState::PermissionDenied || state == records::AccessState::ProtectedResource ||
         state == records::AccessState::Unsupported;
}

// Holds no values, only the same refusal for all three fields. Its presence in the cache is what
// keeps enrich from looking the process up again.
Metadata denial_record(records::AccessState state) {
  Metadata record;
  record.access = records::MetadataAccess{state, state, state};
  return record;
}

std::vector<std::string> lossy_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> converted;
  converted.reserve(arguments.size());
  std::ranges::transform(arguments, std::back_inserter(converted), base::lossy_utf8);
  return converted;
}

bool launched_from_shell(const records::PortEntry& entry) {
  return entry.launch && entry.launch->source == records::Source::ShellObserved;
}

void clear_after_failure(records::PortEntry& entry, records::AccessState state) {
  entry.cwd.reset();
  entry.executable.reset();
  entry.command.clear();
  entry.permissionLimited = true;
  entry.metadataAccess = records::MetadataAccess{state, state, state};
}

// Drops every identity whose process ended or whose pid now names a later process. The owners
// of `entries` were read by the scan that listed them, so only the others are looked up again.
void prune(MetadataCache& map, const std::vector<records::PortEntry>& entries) {
  std::unordered_set<records::ProcessIdentity, records::ProcessIdentityHash> listed;
  for (const auto& entry : entries)
    if (auto identity = entry.identity()) listed.insert(*identity);
  // The caller holds the cache mutex. An identity goes when its pid is gone or has another start
  // second; a failure of any other kind proves neither, so the record stays.
  std::erase_if(map, [&](const auto& item) {
    const records::ProcessIdentity& identity = item.first;
    if (listed.contains(identity)) return false;
    auto started = current_start_second(identity.pid);
    if (!started) return started.error().kind == Kind::NotFound;
    return *started != identity.startedAt;
  });
}

}  // namespace

// The static is built on first use, which C++ makes thread-safe. That covers construction only:
// users must still lock the mutex before touching the map.
SharedCache& cache() {
  static SharedCache instance;
  return instance;
}

// NotFound and Io both end as Unknown, which is_refusal rejects, so such a state isn't carried
// over as a refusal.
records::AccessState access_state(const InspectionError& error) {
  switch (error.kind) {
    case Kind::PermissionDenied: return records::AccessState::PermissionDenied;
    case Kind::ProtectedResource: return records::AccessState::ProtectedResource;
    case Kind::Unsupported: return records::AccessState::Unsupported;
    case Kind::NotFound:
    case Kind::Io: return records::AccessState::Unknown;
  }
  return records::AccessState::Unknown;
}

bool takes_part(const records::PortEntry& entry) {
  return !launched_from_shell(entry) && entry.identity().has_value();
}

// The start second is read after the directory on purpose: had the pid changed hands before or
// during the read, the seconds would differ and the path is dropped. Checking first would leave a
// gap. A path that isn't valid UTF-8 is refused instead of converted, because replacement
// characters would make it a different path.
std::expected<std::string, InspectionError> working_directory(std::uint64_t started_at, std::uint32_t pid) {
  auto directory = platform::current().working_directory(pid);
  if (!directory) return std::unexpected(inspection_error_from(directory.error()));
  auto started = current_start_second(pid);
  if (!started) return std::unexpected(started.error());
  if (*started != started_at) return std::unexpected(InspectionError::not_found());
  if (directory->empty() || !base::is_valid_utf8(*directory)) return std::unexpected(InspectionError::unsupported());
  if (privacy::blocked(*directory)) return std::unexpected(InspectionError::protected_resource());
  return std::move(*directory);
}

std::optional<std::string> executable(std::uint64_t started_at, std::uint32_t pid) {
  auto record = table::refresh(pid);
  if (!record || record->facts.startSecond != started_at || !record->executable) return std::nullopt;
  return base::lossy_utf8(*record->executable);
}

std::expected<Metadata, InspectionError> lookup(std::uint64_t started_at, std::uint32_t pid,
                                                const Metadata* previous) {
  auto record = table::refresh(pid);
  if (!record) {
    // The table cannot describe the pid: tell a running process from a gone one.
    auto started = current_start_second(pid);
    if (!started) return std::unexpected(started.error());
    // A process that still runs but can't be described gets Unsupported, a refusal that callers
    // cache. A changed start second means the pid was reused, which counts as NotFound.
    return std::unexpected(*started == started_at ? InspectionError::unsupported() : InspectionError::not_found());
  }
  if (record->facts.startSecond != started_at) return std::unexpected(InspectionError::not_found());

  Metadata metadata;
  if (record->executable) metadata.executable = base::lossy_utf8(*record->executable);
  metadata.command = lossy_arguments(record->arguments);

  // A directory refused earlier isn't asked for again; the old state is carried into the new
  // record, so it lasts until the cached record is removed. Executable and command are read anew
  // regardless.
  if (previous && is_refusal(previous->access.cwd)) {
    metadata.access.cwd = previous->access.cwd;
  } else if (auto directory = working_directory(started_at, pid)) {
    metadata.cwd = std::move(*directory);
    metadata.access.cwd = records::AccessState::Available;
  } else if (is_refusal(directory.error().kind)) {
    metadata.access.cwd = access_state(directory.error());
  } else {
    // NotFound or Io discards the executable and command read above too, as the process may have
    // ended or been replaced meanwhile.
    return std::unexpected(directory.error());
  }
  metadata.access.executable = metadata.executable ? records::AccessState::Available : records::AccessState::Unknown;
  metadata.access.command = metadata.command.empty() ? records::AccessState::Unknown : records::AccessState::Available;
  return metadata;
}

// Entries without a record in the map are left as they are. The executable doesn't count towards
// permissionLimited: with cwd and command Available but executable Unknown, the entry is not
// limited.
void apply_values(const MetadataCache& map, std::vector<records::PortEntry>& entries) {
  for (auto& entry : entries) {
    if (!takes_part(entry)) continue;
    auto cached = map.find(*entry.identity());
    if (cached == map.end()) continue;
    const Metadata& metadata = cached->second;
    entry.cwd = metadata.cwd;
    entry.executable = metadata.executable;
    entry.command = metadata.command;
    entry.metadataAccess = metadata.access;
    entry.permissionLimited =
        metadata.access.cwd != records::AccessState::Available || metadata.access.command != records::AccessState::Available;
  }
}

namespace {

// A retry asked for while a pass held the cache; the pass applies it before it ends.
std::atomic<bool> retry_requested{false};

void apply_requested_retry(MetadataCache& map) {
  // Exchange reads and lowers the flag in one step, so a request raised just afterwards isn't
  // lost. The caller must hold the cache mutex.
  if (retry_requested.exchange(false)) map.clear();
}

}  // namespace

// Holds the mutex through all its lookups, which can take a while; this is why callers that
// mustn't wait only try the lock.
void enrich(std::vector<records::PortEntry>& entries) {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  for (const auto& entry : entries) {
    if (!takes_part(entry)) continue;
    const records::ProcessIdentity identity = *entry.identity();
    // At capacity new owners are skipped, and their entries stay unenriched until pruning or a
    // retry makes room.
    if (shared.map.contains(identity) || shared.map.size() >= kCacheCapacity) continue;
    auto metadata = lookup(identity.startedAt, identity.pid);
    if (metadata) {
      shared.map.emplace(identity, std::move(*metadata));
    } else if (is_refusal(metadata.error().kind)) {
      shared.map.emplace(identity, denial_record(access_state(metadata.error())));
    }
  }
  prune(shared.map, entries);
  apply_values(shared.map, entries);
  // Must follow apply_values: clearing the map earlier would leave this pass nothing to copy into
  // the entries.
  apply_requested_retry(shared.map);
}

void inspect_uncached(std::vector<records::PortEntry>& entries) {
  auto& shared = cache();
  MetadataCache found;
  std::vector<records::ProcessIdentity> missing;
  {
    // The lock is held only while cached records are copied out. If another pass has it, each
    // identity counts as missing and is read directly.
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    for (const auto& entry : entries) {
      if (!takes_part(entry)) continue;
      const records::ProcessIdentity identity = *entry.identity();
      if (found.contains(identity)) continue;
      if (lock.owns_lock()) {
        if (const auto cached = shared.map.find(identity); cached != shared.map.end()) {
          found.emplace(identity, cached->second);
          continue;
        }
      }
      // A process with several sockets appears in several entries but should be looked up once.
      if (std::find(missing.begin(), missing.end(), identity) == missing.end()) missing.push_back(identity);
    }
  }
  if (missing.empty() && found.empty()) return;

  // Read without the lock, so that nothing waits for these lookups.
  MetadataCache read;
  for (const records::ProcessIdentity& identity : missing) {
    auto metadata = lookup(identity.startedAt, identity.pid);
    if (metadata) {
      read.emplace(identity, std::move(*metadata));
    } else if (is_refusal(metadata.error().kind)) {
      read.emplace(identity, denial_record(access_state(metadata.error())));
    }
  }
  // Copies the records, because `read` is still needed below to feed the shared cache.
  found.insert(read.begin(), read.end());
  apply_values(found, entries);

  if (read.empty()) return;
  // The entries are already filled, so if the cache is busy only the chance to store these results
  // is given up.
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (auto& [identity, metadata] : read) {
    if (shared.map.size() >= kCacheCapacity) break;
    // Another pass may have stored the identity while the lock was free; its record is then kept.
    shared.map.try_emplace(identity, std::move(metadata));
  }
  apply_requested_retry(shared.map);
}

// Looks up every entry with an identity even when it is cached, so an action doesn't rest on old
// values. Entries launched from a shell are included here, though apply_values passes over them.
void refresh_for_action(std::vector<records::PortEntry>& entries) {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  for (auto& entry : entries) {
    auto identity = entry.identity();
    if (!identity) continue;
    auto previous = shared.map.find(*identity);
    auto metadata = lookup(identity->startedAt, identity->pid,
                           previous == shared.map.end() ? nullptr : &previous->second);
    if (metadata) {
      shared.map.insert_or_assign(*identity, std::move(*metadata));
      continue;
    }
    const records::AccessState state = access_state(metadata.error());
    // Old values must not survive a failed lookup, neither in the cache nor in the entry. After a
    // refusal the denial record takes their place; after NotFound or Io nothing is cached and the
    // entry stays cleared.
    shared.map.erase(*identity);
    clear_after_failure(entry, state);
    if (shared.map.size() < kCacheCapacity && is_refusal(metadata.error().kind))
      shared.map.emplace(*identity, denial_record(state));
  }
  apply_values(shared.map, entries);
  apply_requested_retry(shared.map);
}

void apply_cached(std::vector<records::PortEntry>& entries) {
  auto& shared = cache();
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  // A scan shouldn't wait for a slow pass, so the entries then simply go without cached metadata.
  if (!lock.owns_lock()) return;
  apply_values(shared.map, entries);
}

void explicit_retry() {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  // The clear below does what a pending request would, so the flag is lowered to spare the next
  // pass a second clear.
  retry_requested.store(false);
  shared.map.clear();
}

void request_retry() {
  // Raised before the lock is tried, so that a pass holding the cache can still see it at its end.
  // If it misses it, the flag stays up for a later one.
  retry_requested.store(true);
  auto& shared = cache();
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  if (lock.owns_lock()) apply_requested_retry(shared.map);
}

}  // namespace kelvane::process::inspector
