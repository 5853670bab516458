/*
 * Attaches projects and service names to port entries and keeps a bounded list of recently seen
 * projects. `enrich` fills entries from the caches and may queue a copy; the worker thread takes
 * that batch, has its metadata inspected, resolves processes not cached yet and passes the batch
 * to the listener when it tells something new. Results gather in the attribution and identity maps
 * and in the recent list, which `persist` writes out when there is a path. Locks nest in one
 * direction: the listener, resolve and save locks are taken before the data lock, and the data
 * lock before the queue lock.
 */
#include "projects/engine.hpp"

#include <tuple>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "projects/paths.hpp"
#include "projects/recent_file.hpp"

namespace kelvane::projects::engine {

namespace {

// Drops the fraction: 59.9 seconds count as 59, so an identity of that age is still below the
// reuse limit of 60.
template <class Duration>
std::int64_t whole_seconds(Duration elapsed) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// Met when the data lock has become unusable: the resolve pass ends where it is.
struct Unusable {};

// The old seed is shifted into the new one, so the order of mixing matters: the same words in
// another order generally hash differently.
void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

// The view only points at the entry, so the entry must outlive it, stay where it is and keep its
// key fields unchanged while the view sits in a set.
std::optional<KeyView> KeyView::of(const records::PortEntry& entry) {
  if (!entry.pid || !entry.startedAt) return std::nullopt;
  return KeyView{&entry};
}

// Copies every field, so the key can stay in the cache after the entry is gone. The check by
// `KeyView::of` comes first because it makes both dereferences below it valid.
std::optional<Key> Key::of(const records::PortEntry& entry) {
  if (!KeyView::of(entry)) return std::nullopt;
  return Key{entry.command, entry.cwd, entry.executable, entry.parentPid, *entry.startedAt, *entry.pid};
}

namespace {

// A key's fields in the order of `Key`, from a key or from the entry a view reads.
auto fields(const Key& key) {
  return std::tie(key.argv, key.cwd, key.executable, key.parentPid, key.startedAt, key.pid);
}

// Dereferences pid and start time unchecked, so the view has to come from `KeyView::of`. The tuple
// holds references into the entry, not copies.
auto fields(const KeyView& key) {
  const records::PortEntry& entry = *key.entry;
  return std::tie(entry.command, entry.cwd, entry.executable, entry.parentPid, *entry.startedAt, *entry.pid);
}

template <class Fields>
std::size_t hash_fields(const Fields& read) {
  const auto& [argv, cwd, executable, parent, started, pid] = read;
  std::hash<std::string> text;
  // Starting from the word count lets command lines of different length begin from different
  // seeds.
  std::size_t seed = argv.size();
  for (const std::string& word : argv) mix(seed, text(word));
  // An absent field mixes in a small fixed number of its own. Should that collide with a real
  // hash, it costs only one more comparison, as equality looks at the optionals themselves.
  mix(seed, cwd ? text(*cwd) : 1);
  mix(seed, executable ? text(*executable) : 2);
  mix(seed, parent ? std::hash<std::uint32_t>()(*parent) : 3);
  mix(seed, std::hash<std::uint64_t>()(started));
  mix(seed, std::hash<std::uint32_t>()(pid));
  return seed;
}

}  // namespace

std::size_t KeyHash::operator()(const Key& key) const noexcept { return hash_fields(fields(key)); }
std::size_t KeyHash::operator()(const KeyView& key) const noexcept { return hash_fields(fields(key)); }

bool KeyEqual::operator()(const Key& a, const KeyView& b) const noexcept { return fields(a) == fields(b); }
bool KeyEqual::operator()(const KeyView& a, const KeyView& b) const noexcept { return fields(a) == fields(b); }

// Keeps one record per root path. A known project takes over the newer identity and time but keeps
// its pin; a new one starts unpinned with this single port.
void observe(std::vector<RecentProject>& recent, const records::ProjectIdentity& identity, std::uint16_t port,
             std::uint64_t now) {
  auto found = std::find_if(recent.begin(), recent.end(),
                            [&](const RecentProject& project) { return project.identity.rootPath == identity.rootPath; });
  if (found == recent.end()) {
    recent.push_back(RecentProject{identity, now, false, {port}});
    return;
  }
  found->identity = identity;
  found->lastObserved = now;
  auto& ports = found->knownPorts;
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
    ports.push_back(port);
    // Sorting before the cut means the highest port goes when the list is full. With 128 ports
    // from 3000 to 3127, seeing port 80 drops 3127, while seeing port 9000 leaves the list as it
    // was.
    std::sort(ports.begin(), ports.end());
    if (ports.size() > kMaxKnownPorts) ports.resize(kMaxKnownPorts);
  }
}

ProjectEngine::ProjectEngine(std::optional<std::filesystem::path> path, Collaborators collaborators)
    : path_(std::move(path)), collaborators_(std::move(collaborators)) {}

std::shared_ptr<ProjectEngine> ProjectEngine::create(std::optional<std::filesystem::path> path,
                                                     Collaborators collaborators) {
  // The constructor is private, which rules out `std::make_shared` here.
  std::shared_ptr<ProjectEngine> engine(new ProjectEngine(std::move(path), std::move(collaborators)));
  // The saved list is in place before the worker starts, so the first pass adds to it. The flag
  // for an unreadable file is kept for `persist`, which moves that file away before writing a new
  // one.
  if (engine->path_) {
    recent_file::Loaded loaded = recent_file::load(*engine->path_);
    auto data = engine->data_.lock();
    (*data)->recent = std::move(loaded.projects);
    (*data)->warning = std::move(loaded.warning);
    (*data)->set_aside_pending = loaded.unreadable;
  }
  // The thread owns a reference of its own, so the engine outlives its callers until `work`
  // notices that no other owner is left.
  std::thread(run_worker, engine).detach();
  return engine;
}

// With no path `persist` returns before it touches the warning, which is why the text set here
// lasts. The worker is already running by then, hence the data lock.
std::shared_ptr<ProjectEngine> ProjectEngine::create_unsaved(std::string warning, Collaborators collaborators) {
  auto engine = create(std::nullopt, std::move(collaborators));
  if (auto data = engine->data_.lock()) (*data)->warning = std::move(warning);
  return engine;
}

// An exception from a collaborator or the listener ends the worker for good but not the program,
// since nothing may leave a detached thread's function.
void ProjectEngine::run_worker(std::shared_ptr<ProjectEngine> self) noexcept {
  try {
    self->work(self);
  } catch (...) {
  }
  // Whatever ended the worker, later batches are no longer taken up.
  try {
    // Clearing `busy` matters when the worker left in the middle of a batch: `stop` waits on that
    // flag and would otherwise never return.
    if (auto queue = self->queue_.lock()) {
      (*queue)->worker_ended = true;
      (*queue)->busy = false;
      (*queue)->pending.reset();
      self->idle_.notify_all();
    }
  } catch (...) {
  }
}

namespace {

// The fields an attribution tells, read in place from an entry or an attribution (both name them
// alike), in the order of `Attribution`.
template <class Record>
auto told(const Record& record) {
  return std::tie(record.id, record.pid, record.startedAt, record.cwd, record.executable, record.command,
                  record.metadataAccess, record.permissionLimited, record.project, record.serviceName);
}

// Whether `entries` tell what `attributions` tell, entry by entry, read in place: a steady list
// is compared on every pass, and copying its fields out first costs more than the comparison.
bool same_attributions(const std::vector<records::PortEntry>& entries, const std::vector<Attribution>& attributions) {
  // The form with both end iterators also tells lists of different length apart, without reading
  // past the shorter one.
  return std::equal(entries.begin(), entries.end(), attributions.begin(), attributions.end(),
                    [](const records::PortEntry& entry, const Attribution& attribution) {
                      return told(entry) == told(attribution);
                    });
}

}  // namespace

// The tuple from `told` is unpacked straight into the aggregate, so a field added to `Attribution`
// must be added to `told` at the same position.
std::vector<Attribution> attributions_of(const std::vector<records::PortEntry>& entries) {
  std::vector<Attribution> attributions;
  attributions.reserve(entries.size());
  for (const records::PortEntry& entry : entries)
    attributions.push_back(std::apply([](const auto&... fields) { return Attribution{fields...}; }, told(entry)));
  return attributions;
}

// Takes one batch per round until the engine is stopped, a lock becomes unusable or the last
// outside owner is gone. An early return may leave `busy` set; `run_worker` clears it afterwards.
void ProjectEngine::work(const std::shared_ptr<ProjectEngine>& self) {
  for (;;) {
    std::vector<records::PortEntry> batch;
    {
      auto queue = queue_.lock();
      if (!queue) return;
      while (!(*queue)->pending) {
        // A use count of one means that only the worker's own reference remains. Letting go of the
        // engine signals nothing, so the wait is bounded and this is checked again about once a
        // second. A batch already queued is still worked off first.
        if (self.use_count() == 1 || (*queue)->worker_ended) return;
        queue->wait_for(wake_, kWorkerWait);
      }
      // Taking the batch and setting `busy` under one lock leaves no moment in which `snapshot`
      // could see neither a pending batch nor a busy worker.
      batch = std::move(*(*queue)->pending);
      (*queue)->pending.reset();
      (*queue)->busy = true;
    }
    // A pass tells something new unless the batch, both as queued and as resolved, tells what
    // the last batch handed on told (then it also tells what the scan's own reply told).
    const bool queued_as_last = same_attributions(batch, last_handed_on_);
    // Inspection changes the batch in place, so the comparison above has to come before it. It
    // also has to precede `resolve`, because command line, directory, executable and parent are
    // part of the key.
    collaborators_.inspect_metadata(batch);
    resolve(batch, true);
    bool handed_on = false;
    {
      // Held until the listener has returned, so `on_enriched` replaces a listener between calls
      // and not during one.
      auto listener = listener_.lock();
      if (!listener) return;
      if (**listener) {
        // Brings the projects just resolved into the batch. Passing false keeps the worker from
        // queueing its own batch again.
        enrich(batch, false);
        // A new process is queued without a project and resolved with one, so the batch is handed
        // on. On the next scan the cache supplies that project before queueing; both comparisons
        // then match and nothing is sent. A batch that differed only when queued is sent too,
        // because the scan's reply lacked what the listener was told.
        if (!queued_as_last || !same_attributions(batch, last_handed_on_)) {
          last_handed_on_ = attributions_of(batch);
          handed_on = true;
          (**listener)(std::move(batch));
        }
      }
    }
    auto queue = queue_.lock();
    if (!queue) return;
    (*queue)->busy = false;
    // A batch that was handed on has been moved from, so only one that was kept has storage worth
    // reusing.
    if (!handed_on) (*queue)->spare = std::move(batch);
    idle_.notify_all();
  }
}

// Must not be called from the listener: its batch counts as busy until it returns, and this waits
// for exactly that.
void ProjectEngine::stop() {
  auto queue = queue_.lock();
  if (!queue) return;
  (*queue)->worker_ended = true;
  (*queue)->pending.reset();
  wake_.notify_all();
  while ((*queue)->busy) queue->wait_for(idle_, kWorkerWait);
}

// An empty function removes the listener. Passes then still resolve and save, but hand nothing on.
void ProjectEngine::on_enriched(Listener listener) {
  auto installed = listener_.lock();
  if (!installed) return;
  **installed = std::move(listener);
}

// `held` points into the attribution map, so the caller keeps the data lock during the call. The
// method is const, yet it writes the name through that pointer.
void ProjectEngine::attach_service(records::PortEntry& entry, Attributed* held) const {
  // A held process given its name under the same process name keeps it: working the name out
  // again reads the whole command line, on every entry of every pass.
  if (held && held->service && held->service->first == entry.process) {
    if (entry.serviceName != held->service->second) entry.serviceName = held->service->second;
    return;
  }
  // Reached when the process is not cached, has no name yet or changed its process name. A name
  // kept for "node" serves each later entry called "node"; under another process name it is worked
  // out again and replaces the kept one. Without `held` the result goes to the entry alone.
  auto service = collaborators_.service(entry, entry.project);
  if (held) held->service.emplace(entry.process, service);
  if (entry.serviceName != service) entry.serviceName = std::move(service);
}

void ProjectEngine::enrich(std::vector<records::PortEntry>& entries, bool queue) {
  // Cached metadata comes first because the lookup below uses it: an entry without its command
  // line or directory would have a different key from the one `resolve` stored.
  collaborators_.apply_cached_metadata(entries);
  if (auto data = data_.lock()) {
    for (records::PortEntry& entry : entries) {
      // An entry that already holds its attribution keeps it: a steady list is enriched several
      // times per scan, and a copy costs allocations where a comparison costs none.
      Attributed* held = nullptr;
      if (auto key = KeyView::of(entry)) {
        auto cached = (*data)->attributions.find(*key);
        if (cached != (*data)->attributions.end()) held = &cached->second;
      }
      // Null both for an unknown process and for one known to have no project, so either way a
      // project left over on the entry is cleared.
      const Cached* attributed = held && held->project ? &held->project : nullptr;
      if (!attributed) entry.project.reset();
      else if (!(entry.project == **attributed)) entry.project = **attributed;
      attach_service(entry, held);
    }
  }
  if (!queue) return;
  auto pending = queue_.lock();
  // Once the worker has ended nobody would take the batch, and `snapshot` should not see one
  // waiting.
  if (!pending || (*pending)->worker_ended) return;
  Queue& waiting = **pending;
  // At most one batch waits. If the worker has not taken the previous one, the newer list
  // overwrites it in place. Otherwise the spare storage is used if it fits: a capacity of 100
  // serves a list of 50 entries, but not one of 49.
  if (!waiting.pending) {
    // A spare more than twice the list's size is let go, as the list shrank.
    if (waiting.spare.capacity() <= 2 * entries.size()) waiting.pending.emplace(std::move(waiting.spare));
    else waiting.pending.emplace();
    waiting.spare = {};
  }
  *waiting.pending = entries;
  // The worker is the only thread that waits on `wake_`, so one notification is enough.
  wake_.notify_one();
}

// The project of one entry whose key is not cached yet, or nothing.
std::optional<records::ProjectIdentity> ProjectEngine::attribute(const records::PortEntry& entry) {
  // The collaborators run without the data lock, so `enrich` and the other readers can go on
  // during a slow lookup.
  auto candidate = collaborators_.candidate(entry);
  if (!candidate) return std::nullopt;
  const std::string root_key = base::lossy_utf8(candidate->root.native());
  std::optional<records::ProjectIdentity> described;
  {
    auto data = data_.lock();
    if (!data) throw Unusable{};
    auto cached = (*data)->identities.find(root_key);
    // Processes under one root share a description for up to a minute. An older one stays in the
    // map but is described again and replaced.
    if (cached != (*data)->identities.end() &&
        whole_seconds(Clock::now() - cached->second.first) < kIdentityReuseSeconds)
      described = cached->second.second;
  }
  if (!described) {
    described = collaborators_.identity(candidate->root, candidate->markers);
    auto data = data_.lock();
    if (!data) throw Unusable{};
    (*data)->identities.insert_or_assign(root_key, std::make_pair(Clock::now(), *described));
  }
  // Evidence and confidence tell how this process led to the root, so they come from its own
  // candidate and not from the shared description. They are set after the description went into
  // the map, for the same reason.
  described->evidence = candidate->evidence;
  described->confidence = candidate->confidence;
  return described;
}

// The resolve lock lets one pass run at a time, so two passes do not look up the same new process
// side by side.
void ProjectEngine::resolve(const std::vector<records::PortEntry>& entries, bool prune) {
  auto pass = resolve_.lock();
  if (!pass) return;
  // Covers every entry with a key, not only those within the limit below, so pruning spares
  // processes this pass did not reach. The views stay valid because `entries` does not change
  // during the pass.
  std::unordered_set<KeyView, KeyHash, KeyEqual> live;
  for (const records::PortEntry& entry : entries)
    if (auto key = KeyView::of(entry)) live.insert(*key);
  const std::uint64_t now = base::now();

  try {
    // With 3000 entries, this pass resolves or observes the first 2048 and leaves the caches as
    // they are for the rest.
    const std::size_t count = std::min(entries.size(), kMaxResolvedPerPass);
    for (std::size_t index = 0; index < count; ++index) {
      const records::PortEntry& entry = entries[index];
      auto key = KeyView::of(entry);
      if (!key) continue;
      {
        // A process attributed before is observed again in place, its project unchanged.
        auto data = data_.lock();
        if (!data) throw Unusable{};
        auto found = (*data)->attributions.find(*key);
        if (found != (*data)->attributions.end()) {
          // A project of low confidence stays attached to its process but does not enter the
          // recent list.
          const Cached& project = found->second.project;
          if (project && project->confidence != records::ProjectConfidence::Low)
            observe((*data)->recent, *project, entry.port, now);
          continue;
        }
      }
      // Runs between two separate holds of the data lock, since `attribute` takes that lock
      // itself.
      Cached result = attribute(entry);
      auto data = data_.lock();
      if (!data) throw Unusable{};
      // An empty result is stored as well, so a process without a project is not looked up on
      // every pass. It is tried again once its key changes or its entry leaves the cache.
      if (result && result->confidence != records::ProjectConfidence::Low) observe((*data)->recent, *result, entry.port, now);
      (*data)->attributions.insert_or_assign(*Key::of(entry), Attributed{std::move(result), std::nullopt});
    }
    auto data = data_.lock();
    if (!data) throw Unusable{};
    // Pruning treats `entries` as the complete list of processes: given a partial list, it would
    // forget the attributions of all others.
    if (prune && !(*data)->attributions.empty())
      std::erase_if((*data)->attributions, [&](const auto& item) { return !live.contains(item.first); });
    const auto steady_now = Clock::now();
    std::erase_if((*data)->identities, [&](const auto& item) {
      return whole_seconds(steady_now - item.second.first) >= kIdentityDropSeconds;
    });
    auto& recent = (*data)->recent;
    // Sorting before the cut makes unpinned projects seen longest ago the first to go; pinned ones
    // are cut only when there are more than 200 of them. Projects of one pass share the same time
    // and keep their order.
    std::stable_sort(recent.begin(), recent.end(), [](const RecentProject& a, const RecentProject& b) {
      if (a.pinned != b.pinned) return a.pinned;
      return a.lastObserved > b.lastObserved;
    });
    if (recent.size() > kMaxRecent) recent.resize(kMaxRecent);
  } catch (const Unusable&) {
    // What the pass has stored so far stays in memory, but nothing is saved. Other exceptions go
    // on to the caller.
    return;
  }
  // The data lock ended with the block above, which `persist` needs because it takes that lock
  // itself.
  persist();
}

std::expected<records::ProjectIdentity, std::string> ProjectEngine::known(const std::string& root) {
  auto data = data_.lock();
  if (!data) return std::unexpected(std::string(kUnavailable));
  for (const RecentProject& project : (*data)->recent)
    if (project.identity.rootPath == root) return project.identity;
  return std::unexpected(std::string(kNotRecent));
}

// Sets the flag only; the project moves to its new place in the list at the end of the next
// resolve pass. A failed save is not returned here but appears as the storage error in `snapshot`.
std::expected<void, std::string> ProjectEngine::pin(const std::string& root, bool pinned) {
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(std::string(kUnavailable));
    auto& recent = (*data)->recent;
    auto found = std::find_if(recent.begin(), recent.end(),
                              [&](const RecentProject& project) { return project.identity.rootPath == root; });
    if (found == recent.end()) return std::unexpected(std::string(kUnknownProject));
    found->pinned = pinned;
  }
  persist();
  return {};
}

// An unknown root succeeds too. Cached attributions stay, so a process still running in the
// project brings it back, unpinned, when the next pass observes it.
std::expected<void, std::string> ProjectEngine::forget(const std::string& root) {
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(std::string(kUnavailable));
    std::erase_if((*data)->recent, [&](const RecentProject& project) { return project.identity.rootPath == root; });
  }
  persist();
  return {};
}

std::expected<records::ProjectIdentity, std::string> ProjectEngine::refresh_project(const std::string& root) {
  if (auto recent = known(root); !recent) return std::unexpected(recent.error());
  auto found = collaborators_.find_root(root);
  // The root found must be this very directory; finding another one counts as the markers being
  // gone.
  if (!found || !same_path(found->root.native(), root)) return std::unexpected(std::string(kMarkersGone));
  records::ProjectIdentity fresh = collaborators_.identity(found->root, found->markers);
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(std::string(kUnavailable));
    (*data)->identities.insert_or_assign(root, std::make_pair(Clock::now(), fresh));
    for (auto& [key, held] : (*data)->attributions) {
      Cached& cached = held.project;
      if (!cached || cached->rootPath != root) continue;
      // Each process keeps its own evidence and confidence while the rest of the identity is
      // renewed. Its service name is dropped because it was derived from the old project.
      records::ProjectIdentity updated = fresh;
      updated.evidence = cached->evidence;
      updated.confidence = cached->confidence;
      cached = std::move(updated);
      held.service.reset();
    }
    auto& recent = (*data)->recent;
    auto project = std::find_if(recent.begin(), recent.end(),
                                [&](const RecentProject& item) { return item.identity.rootPath == root; });
    // A project forgotten during the lookup is not added again.
    if (project != recent.end()) project->identity = fresh;
  }
  persist();
  return fresh;
}

// Empties both caches, service names included, but leaves the recent list alone. Entries carry no
// project after this until a resolve pass has looked them up again.
std::expected<void, std::string> ProjectEngine::invalidate() {
  collaborators_.retry_inspection();
  auto data = data_.lock();
  if (!data) return std::unexpected(std::string(kUnavailable));
  (*data)->attributions.clear();
  (*data)->identities.clear();
  return {};
}

std::expected<ProjectSnapshot, std::string> ProjectEngine::snapshot() {
  // Both locks are held together, so the list and the resolving flag belong to the same moment.
  auto data = data_.lock();
  if (!data) return std::unexpected(std::string(kUnavailable));
  auto queue = queue_.lock();
  if (!queue) return std::unexpected(std::string(kUnavailable));
  ProjectSnapshot snapshot;
  snapshot.projects = (*data)->recent;
  snapshot.resolving = !(*queue)->worker_ended && ((*queue)->busy || (*queue)->pending.has_value());
  snapshot.storageError = (*data)->warning;
  return snapshot;
}

void ProjectEngine::persist() {
  if (!path_) return;
  // Held from copying the list to writing it, so an older copy cannot overwrite a newer one. The
  // data lock is released during the file work.
  auto save = save_.lock();
  if (!save) return;
  std::vector<RecentProject> current;
  bool set_aside = false;
  std::optional<std::string> failure;
  std::string bytes;
  {
    auto data = data_.lock();
    if (!data) return;
    current = (*data)->recent;
    set_aside = (*data)->set_aside_pending;
  }
  // Encoding comes before any change on disk, so a list that cannot be encoded leaves the existing
  // file in place.
  try {
    bytes = recent_file::encode(current);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  bool moved_aside = false;
  if (!failure && recent_file::needs_write(*path_, current)) {
    // If the unreadable file cannot be moved aside, nothing is written, as that would overwrite
    // it.
    if (set_aside) {
      auto aside = recent_file::set_aside(*path_, base::now());
      if (aside) moved_aside = true;
      else failure = aside.error();
    }
    if (!failure) {
      auto written = recent_file::write(*path_, bytes);
      if (!written) failure = written.error();
    }
  }
  auto data = data_.lock();
  if (!data) return;
  // Cleared even when the write after it failed, because the old file has already been moved. A
  // run without failure also clears an earlier warning, including the one from loading.
  if (moved_aside) (*data)->set_aside_pending = false;
  (*data)->warning = failure ? std::optional<std::string>(recent_file::kSaveWarningPrefix + *failure) : std::nullopt;
}

}  // namespace kelvane::projects::engine
