/*
 * Links each scanned port entry to the launch behind it and keeps that link in memory and in the
 * recovery store. Scans come in through enrich: it reads the owner's ancestry, picks or makes a
 * held context, lets the project and a saved profile improve it, copies it onto the entry, and
 * writes all runs in one go at the end. Launches reported while they run come in through observe,
 * which checks the process before it trusts the report. Helpers that are handed a Store or a
 * HeldContext run under the caller's Store lock and take only the persistence lock themselves.
 */
#include "recovery/service.hpp"

#include <algorithm>
#include <tuple>

#include "base/clock.hpp"
#include "base/path_name.hpp"
#include "capture/alive.hpp"
#include "capture/display_context.hpp"
#include "capture/fingerprint.hpp"
#include "capture/launchers.hpp"
#include "platform/platform.hpp"
#include "process/controller.hpp"
#include "process/inspector.hpp"
#include "process/privacy.hpp"
#include "recovery/profiles.hpp"

namespace kelvane::recovery {
namespace {

using records::DisplayLaunchContext;
using records::PortEntry;
using records::ProcessIdentity;

// The best-context order: a relaunch mark first, then shell launches, then parent processes, then
// the later capture.
auto rank(const DisplayLaunchContext& context) {
  // Tuples compare from left to right and false sorts below true, so a context relaunched and
  // captured at 100 beats a plain shell launch captured at 200. Capture time decides only between
  // contexts that agree on the first three parts; the time of the relaunch itself is not compared.
  return std::make_tuple(context.relaunchedAt.has_value(), context.source == records::Source::ShellObserved,
                         context.source == records::Source::ParentProcess, context.capturedAt);
}

// Whether a process of this name and argument vector runs `program` (a file name): by its name, also
// as a title such as "npm run dev", or by the file name of its argument zero.
bool runs_program(std::string_view name, const std::vector<std::string>& command, std::string_view program) {
  // With program "npm", the texts "npm" and "npm run dev" match but "npmx" does not, because the
  // character after the name has to be a space. The size test comes first so that this character
  // exists.
  const auto titled = [&](std::string_view text) {
    return text == program || (text.size() > program.size() && text.starts_with(program) && text[program.size()] == ' ');
  };
  if (titled(name)) return true;
  if (command.empty()) return false;
  const auto first = base::file_name(command.front());
  return first && titled(*first);
}

// The launch a profile's command made of the owner: the nearest process, walking out from the
// owner, that runs the profile's own program, else the owner itself. A runner above it (a Procfile
// runner, a shell) started other commands beside it, which a restart of this one must not stop.
ProcessIdentity profile_launch_root(const PortEntry& owner, const recognition::Lineage& lineage,
                                    const LaunchProfile& profile) {
  // Both fields are read unchecked: enrich has already skipped entries without an identity before
  // a call gets here.
  const ProcessIdentity own{*owner.pid, *owner.startedAt};
  const auto program = base::file_name(profile.executable);
  if (!program || program->empty()) return own;
  // The owner is tested before its ancestors, so the walk stops at the innermost match. With a
  // runner 100 over npm 200 over the listening node 300, and a profile that runs npm, 300 does not
  // match and 200 is returned; 100 is never looked at.
  if (runs_program(owner.process, owner.command, *program)) return own;
  for (const auto& ancestor : lineage.ancestors)
    if (runs_program(ancestor.name, ancestor.command, *program)) return ancestor.identity;
  return own;
}

void show(PortEntry& entry, const DisplayLaunchContext& context) {
  // An entry on another protocol is not restartable even when its context is recoverable, yet it
  // still gets the context and its reason.
  entry.restartable = context.recoverable && entry.protocol == "TCP";
  entry.restartReason = context.reason;
  // The entry keeps the process's own executable, command and directory, a shell launch's too:
  // the launcher the shell ran (npm, say) is the launch's, not the listening process's.
  entry.launch = context;
}

// Whether a held context's exact command is the reported one, from the same place.
bool same_launch(const HeldContext& held, const DisplayLaunchContext& context, const capture::Capture& capture) {
  // A context without an exact command never matches. Project and fingerprint are left out of the
  // comparison, since observe takes the project over from the match and works out the fingerprint
  // afterwards.
  return held.capture && held.context->source == records::Source::ShellObserved && held.capture->argv == capture.argv &&
         held.capture->executable == capture.executable &&
         held.context->workingDirectory == context.workingDirectory && held.context->kind == context.kind &&
         held.context->shell == context.shell;
}

}  // namespace

std::shared_ptr<Recovery> Recovery::create(const std::filesystem::path& database, std::shared_ptr<SharedScanner> scanner,
                                           std::shared_ptr<projects::ProjectEngine> engine,
                                           RecoveryOptions options) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr has to exist before
  // a pin is made, as pins call shared_from_this. A database at /data/x.db puts the relaunch logs
  // in /data/recovery-output.
  std::shared_ptr<Recovery> service(new Recovery(database.parent_path() / "recovery-output", std::move(scanner),
                                                 std::move(engine), std::move(options)));
  service->load(database);
  return service;
}

void Recovery::load(const std::filesystem::path& database) {
  auto opened = Persistence::open(database);
  // Without a store the service still works from memory: has_store_ stays false, so ended_roots
  // reports nothing, and the empty persistence makes each persist call return a refusal.
  if (!opened) {
    storage_error_ = history::in_sentence(kStorageUnopened, opened.error());
    return;
  }
  has_store_ = true;
  // Both reads have to come before opened is moved into persistence_ below. The store is put in
  // place before their results are looked at, so a failed read leaves the maps empty but later
  // writes still possible.
  auto stored = opened->stored_contexts();
  auto profiles = opened->profiles();
  auto persistence = persistence_.lock();
  auto store = store_.lock();
  // Fresh locks: neither can be poisoned here.
  if (!persistence || !store) return;
  (*persistence)->emplace(std::move(*opened));
  if (!stored || !profiles) {
    storage_error_ = history::in_sentence(kMetadataUnreadable, stored ? profiles.error() : stored.error());
    return;
  }
  // A row that does not read is left out, and left as it is in the file; the run history says so
  // once, with the reader's text for the first such row.
  if (const auto& unreadable = stored->unreadable ? stored->unreadable : profiles->unreadable)
    storage_error_ = history::in_sentence(history::kUnreadableLeftOut, *unreadable);
  auto& contexts = stored->rows;
  // Memory holds the newest contexts; older ones come back on demand (restore_record).
  std::stable_sort(contexts.begin(), contexts.end(),
                   [](const auto& a, const auto& b) { return a.first.capturedAt > b.first.capturedAt; });
  // The sort put the newest first, so the cut takes the oldest: of 600 rows, 88 stay in the file
  // only.
  if (contexts.size() > kMaxContexts) contexts.resize(kMaxContexts);
  for (auto& [context, exact] : contexts) {
    std::optional<capture::Capture> relaunch;
    // A stored command that cannot be rebuilt does not drop the context: it is loaded without a
    // capture and keeps the recoverability and reason it was stored with.
    if (exact) {
      if (auto command = exact->capture()) {
        relaunch = std::move(*command);
        context.recoverable = true;
        context.reason = kLoadedRecoverableReason;
      }
    }
    HeldContext held{std::move(context), std::move(relaunch)};
    // The constructor has just read the identity of whatever directory has that path now. The
    // recorded one replaces it, so that a different directory later put at the same path can still
    // be told apart.
    if (exact) held.directory = exact->directoryIdentity;
    // Copied out because held is moved in the same call that takes the key, and C++ does not fix
    // which argument is evaluated first. The same is done wherever a map key comes from the value
    // being moved in.
    const std::string id = held.context->id;
    (*store)->contexts.insert_or_assign(id, std::move(held));
  }
  for (auto& profile : profiles->rows) {
    const std::string root = profile.projectId;
    (*store)->profiles.insert_or_assign(root, std::move(profile));
  }
}

const recognition::Lineage& Recovery::lineage_of(const PortEntry& entry) {
  // The parent pid is part of the key, so an owner whose parent changes from 400 to 1 is read
  // again instead of keeping its old ancestors. Call with ancestry_mutex_ held. The returned
  // reference survives later insertions, as std::map does not move its nodes, and enrich erases
  // only before its loop.
  const LineageKey key{*entry.pid, *entry.startedAt, entry.parentPid};
  auto found = lineages_.find(key);
  if (found != lineages_.end()) return found->second;
  ++lineage_reads_;
  return lineages_.emplace(key, recognition::Lineage::of(entry)).first->second;
}

std::optional<std::vector<timeline::models::Ancestor>> Recovery::cached_ancestry(const PortEntry& owner) {
  if (!owner.identity()) return std::nullopt;
  std::unique_lock ancestry(ancestry_mutex_, std::try_to_lock);
  if (!ancestry.owns_lock()) return std::nullopt;
  const auto found = lineages_.find(LineageKey{*owner.pid, *owner.startedAt, owner.parentPid});
  if (found == lineages_.end()) return std::nullopt;
  // Returned as a copy, because the next enrichment may erase the cached lineage once this lock is
  // released.
  return found->second.ancestors;
}

void Recovery::prune(Store& store) {
  std::erase_if(store.contexts, [&](const auto& item) {
    // Pinned contexts are passed over before any check of their process, so an operation keeps its
    // context even after the launch root has exited.
    if (store.pinned.contains(item.first)) return false;
    const auto ended = store.ended.find(item.first);
    // The recorded root must equal the context's present one, because observe can give the same id
    // a new root. When they match, the process check is not needed.
    if (ended != store.ended.end() && ended->second == item.second.context->launchRoot) return true;
    return !item.second.root_alive();
  });
  // Has to run after the contexts were pruned, since it asks which are left. An id pinned by
  // pin_id may have no context yet, and its status and output must stay too.
  const auto gone = [&](const auto& item) {
    return !store.contexts.contains(item.first) && !store.pinned.contains(item.first);
  };
  std::erase_if(store.statuses, gone);
  std::erase_if(store.outputs, gone);
  std::erase_if(store.ended, [&](const auto& item) { return !store.contexts.contains(item.first); });
}

HeldContext* Recovery::context_for(Store& store, const PortEntry& entry, const recognition::Lineage& lineage,
                                   const std::optional<LaunchProfile>& profile) {
  const ProcessIdentity owner{*entry.pid, *entry.startedAt};
  HeldContext* best = nullptr;
  for (auto& [id, held] : store.contexts) {
    const auto& root = held.context->launchRoot;
    // A context fits when its root is the owner itself or one of its ancestors. For node 300 under
    // npm 200, contexts rooted at 300 and at 200 are both candidates, and a shell launch at 200
    // wins over a parent-process one at 300 unless the latter was relaunched.
    const bool named = root == owner || std::any_of(lineage.ancestors.begin(), lineage.ancestors.end(),
                                                    [&](const auto& ancestor) { return ancestor.identity == root; });
    // A root known by its start tick must still be that process, not one that took its pid
    // within the same second.
    const bool candidate = named && (!held.rootTicks || held.root_alive());
    if (candidate && (best == nullptr || rank(*held.context) >= rank(*best->context))) best = &held;
  }
  // With memory full and no match, nothing new is made and enrich leaves the entry without a
  // launch. enrich has by then tried to make room by pruning.
  if (best != nullptr || store.contexts.size() >= kMaxContexts) return best;

  std::optional<HeldContext> made;
  // The process's own arguments come first; the profile is used only when they are not recognised.
  if (auto recognised = recognition::inspect(entry, lineage)) {
    made = HeldContext{std::move(recognised->context), std::move(recognised->capture)};
  } else if (profile) {
    if (auto capture = profile_capture(*profile)) {
      // Items in a braced list are evaluated from left to right, so from_capture reads the capture
      // before the last item moves it away. Parentheses would not promise that order.
      made = HeldContext{capture::display::from_capture(*capture, profile_launch_root(entry, lineage, *profile),
                                                               records::Source::UserDefined),
                         std::move(*capture)};
    }
  }
  if (!made) return nullptr;
  // A failed write leaves the context in memory only.
  (void)persist_capture(*made->context, *made->capture);
  const std::string id = made->context->id;
  return &store.contexts.insert_or_assign(id, std::move(*made)).first->second;
}

void Recovery::attribute(HeldContext& held, const std::optional<std::string>& root) {
  // Stopping when the project is unchanged spares a write to the store on each scan. An entry with
  // no project does not clear one that was found earlier.
  if (!root || held.context->projectId == root) return;
  held.change([&](DisplayLaunchContext& context) {
    context.projectId = root;
    context.fingerprint = capture::grouping_key(context);
  });
  (void)persist(*held.context);
}

void Recovery::upgrade(HeldContext& held, const std::optional<LaunchProfile>& profile) {
  // A context that can already be relaunched keeps its own command; a profile only fills in for
  // one that cannot.
  if (!profile || held.context->recoverable) return;
  auto capture = profile_capture(*profile);
  if (!capture) return;
  auto context =
      capture::display::from_capture(*capture, held.context->launchRoot, records::Source::UserDefined);
  // A profile that cannot be run upgrades nothing.
  if (!context.recoverable) return;
  // The id stays the same because it is the key in the maps and in the recorded runs, and the two
  // times keep the context's place among its rivals. The fingerprint is computed last, once the
  // project is set.
  context.id = held.context->id;
  context.capturedAt = held.context->capturedAt;
  context.relaunchedAt = held.context->relaunchedAt;
  context.projectId = profile->projectId;
  context.fingerprint = capture::grouping_key(context);
  (void)persist_capture(context, *capture);
  held = HeldContext{std::move(context), std::move(*capture)};
}

// Only reports the ended roots. enrich marks them as ended once their runs are written, so a root
// whose write did not settle is reported again by the next scan. It takes the Store lock itself,
// so call it without that lock.
std::vector<EndedRoot> Recovery::ended_roots(const std::vector<PortEntry>& entries) {
  std::vector<EndedRoot> ended;
  if (!has_store_) return ended;
  auto store = store_.lock();
  if (!store) return ended;
  for (const auto& [id, held] : (*store)->contexts) {
    const auto& root = held.context->launchRoot;
    const auto known = (*store)->ended.find(id);
    if (known != (*store)->ended.end() && known->second == root) continue;
    // An owner of this scan runs; every other root is checked, and so is one known by its start
    // tick, which a process that took its pid within the same second does not have.
    const bool listening = !held.rootTicks && std::any_of(entries.begin(), entries.end(), [&](const PortEntry& entry) {
      return entry.identity() == root;
    });
    if (listening || held.root_alive()) continue;
    ended.push_back({id, root});
  }
  return ended;
}

void Recovery::enrich(std::vector<PortEntry>& entries) {
  std::unique_lock ancestry(ancestry_mutex_);
  // Drops the lineages of owners that are not in this scan, which keeps the cache no larger than
  // the set of current listeners. A lineage whose owner is still there under the same parent is
  // reused without a new read.
  std::erase_if(lineages_, [&](const auto& item) {
    return std::none_of(entries.begin(), entries.end(), [&](const PortEntry& entry) {
      return entry.identity() == ProcessIdentity{item.first.pid, item.first.startedAt} &&
             entry.parentPid == item.first.parentPid;
    });
  });

  std::vector<Sighting> sightings;
  std::vector<std::size_t> sighted;
  bool pruned = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    auto& entry = entries[index];
    // The identity test here is what lets lineage_of and context_for read the pid and start time
    // without checking them.
    if (entry.isProtected || !entry.identity() || capture::launchers::excluded(entry.process)) continue;
    const auto& lineage = lineage_of(entry);
    if (lineage.outsideSession) continue;
    const auto root = entry.project ? std::optional(entry.project->rootPath) : std::nullopt;

    auto store = store_.lock();
    if (!store) continue;
    // At most one prune for each enrichment: it may check the process of each held context, and a
    // second pass in the same scan would find little more.
    if (!pruned && (*store)->contexts.size() >= kMaxContexts) {
      prune(**store);
      pruned = true;
    }
    std::optional<LaunchProfile> profile;
    if (root)
      if (const auto found = (*store)->profiles.find(*root); found != (*store)->profiles.end()) profile = found->second;
    HeldContext* held = context_for(**store, entry, lineage, profile);
    if (held == nullptr) continue;
    attribute(*held, root);
    upgrade(*held, profile);
    // Comes after attribute and upgrade because the entry receives a copy: a change made to the
    // held context later would not show on it, which is why the launch is copied again below.
    show(entry, *held->context);
    // A shell launch is shown by its own command and directory, and the project engine keeps
    // the attribution it resolved under those: ask for it again as shown.
    if (!root && engine_ && held->context->source == records::Source::ShellObserved) {
      // The engine works on a copy, so only the project it finds is used, for the context; the
      // entry's own project stays empty.
      std::vector<PortEntry> shown{entry};
      engine_->enrich(shown, false);
      if (shown.front().project) {
        attribute(*held, shown.front().project->rootPath);
        entry.launch = *held->context;
      }
    }
    sightings.push_back({*held->context, PortSighting::of(entry)});
    // sighted runs parallel to sightings. If entry 1 of three is skipped, sighted holds 0 and 2,
    // and the second run id goes to entry 2.
    sighted.push_back(index);
  }

  // Runs are written after the loop, under one hold of the persistence lock.
  auto ended = ended_roots(entries);
  if (sightings.empty() && ended.empty()) return;
  ScanRecord record;
  {
    auto persistence = persistence_.lock();
    if (!persistence || !**persistence) return;
    record = (**persistence)->record_scan(sightings, ended, kRootEnded);
  }
  for (std::size_t item = 0; item < sighted.size(); ++item)
    if (record.runIds[item]) entries[sighted[item]].launch->runId = record.runIds[item];
  if (ended.empty()) return;
  // Taken only now that the block above has released the persistence lock. Holding both in this
  // order could deadlock with observe, which saves while it holds Store.
  if (auto store = store_.lock()) {
    for (std::size_t item = 0; item < ended.size(); ++item)
      if (record.settled[item]) (*store)->ended.insert_or_assign(ended[item].contextId, ended[item].root);
  }
}

std::expected<std::string, std::string> Recovery::observe(const capture::Capture& capture, std::uint64_t started_at,
                                                          std::uint32_t pid) {
  if (auto valid = capture.validate(); !valid) return std::unexpected(valid.error());
  // Confirms that this pid still belongs to the process that started at the reported time, so a
  // reused pid is refused before anything is recorded.
  auto record = process::controller::inspect_identity(pid, started_at);
  if (!record) return std::unexpected(record.error());
  auto& system = platform::current();
  if (record->facts.uid != system.effective_uid() || platform::protected_process(pid, record->facts.name))
    return std::unexpected(std::string(kLaunchNotCapturable));
  const auto directory = process::inspector::working_directory(started_at, pid);
  if (!directory) return std::unexpected(std::string(kLaunchDirectoryUnavailable));
  const auto captured = process::privacy::accessible_path(capture.cwd);
  if (!captured) return std::unexpected(std::string(kCapturedDirectoryUnavailable));
  // The process must still be in the directory the command was captured in; otherwise a relaunch
  // from the recorded directory would not repeat this launch.
  if (*directory != *captured) return std::unexpected(std::string(kLaunchDirectoryChanged));

  const ProcessIdentity root{pid, started_at};
  auto context = capture::display::from_capture(capture, root, records::Source::ShellObserved);
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    for (const auto& [id, held] : (*store)->contexts) {
      if (!same_launch(held, context, capture)) continue;
      // Running the same command again takes over the old context once its root has ended: if root
      // 100 is gone, root 200 gets its id and its project. If 100 still runs, the new launch is a
      // second copy and keeps its own id.
      if (held.context->launchRoot != root && held.root_alive()) continue;
      context.id = id;
      if (held.context->projectId) context.projectId = held.context->projectId;
      context.fingerprint = capture::grouping_key(context);
      break;
    }
    // Saved before memory is touched, so a failed write leaves the held contexts as they were.
    if (auto saved = persist_capture(context, capture); !saved) return std::unexpected(saved.error());
    // Replacing a context under its own id needs no extra room, so the cap is checked only for a
    // new id.
    const bool replaces = (*store)->contexts.contains(context.id);
    if (!replaces && (*store)->contexts.size() >= kMaxContexts) {
      prune(**store);
      if ((*store)->contexts.size() >= kMaxContexts) return std::unexpected(std::string(kTooManyLaunches));
    }
    (*store)->ended.erase(context.id);
    const std::string id = context.id;
    (*store)->contexts.insert_or_assign(id, HeldContext{context, capture});
  }
  auto persistence = persistence_.lock();
  if (!persistence || !**persistence) return std::unexpected(std::string(kStorageUnavailable));
  if (auto run = (**persistence)->start_run(context); !run) return std::unexpected(run.error());
  return context.id;
}

std::expected<std::string, std::string> Recovery::observe_relaunch(const capture::Capture& capture,
                                                                   std::uint64_t started_at, std::uint32_t pid) {
  auto id = observe(capture, started_at, pid);
  if (!id) return id;
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  // observe has released the Store lock, so a prune in between may have removed the context; it is
  // looked up again instead of assumed.
  const auto found = (*store)->contexts.find(*id);
  if (found == (*store)->contexts.end()) return std::unexpected(std::string(kContextUnavailable));
  found->second.change([](DisplayLaunchContext& context) {
    context.relaunchedAt = base::now();
    context.recoveryConfidence = records::RecoveryConfidence::Exact;
  });
  if (auto saved = persist(*found->second.context); !saved) return std::unexpected(saved.error());
  return id;
}

std::expected<void, std::string> Recovery::restore_record(std::string_view id) {
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    if ((*store)->contexts.contains(std::string(id))) return {};
  }
  // The store is read with no Store lock held, so a slow read does not block scans. The price is
  // the second lookup further down, which keeps a context that another caller brought in
  // meanwhile.
  HeldContext held;
  {
    auto persistence = persistence_.lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(kStorageUnavailable));
    auto stored = (**persistence)->stored_context(id);
    if (!stored) return std::unexpected(history::in_sentence(kMetadataUnreadable, stored.error()));
    if (!*stored) return std::unexpected(std::string(kLaunchContextUnavailable));
    auto& [context, exact] = **stored;
    held.context = std::make_shared<const DisplayLaunchContext>(std::move(context));
    if (exact) {
      auto capture = exact->capture();
      // Stricter than load: a command that cannot be rebuilt refuses the whole restore, because
      // the caller asked for this very record.
      if (!capture) return std::unexpected(capture.error());
      held.capture = std::move(*capture);
      held.directory = exact->directoryIdentity;
    }
    // held was built empty, so the constructor that normally reads the start ticks did not run for
    // this root.
    held.rootTicks = capture::start_ticks(held.context->launchRoot);
  }
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  if ((*store)->contexts.contains(held.context->id)) return {};
  // The cap holds here as for a new launch.
  if ((*store)->contexts.size() >= kMaxContexts) {
    prune(**store);
    if ((*store)->contexts.size() >= kMaxContexts) return std::unexpected(std::string(kTooManyLaunches));
  }
  const std::string key = held.context->id;
  (*store)->contexts.insert_or_assign(key, std::move(held));
  return {};
}

std::expected<void, std::string> Recovery::persist(const DisplayLaunchContext& context) {
  auto persistence = persistence_.lock();
  // Covers two cases: the lock could not be had, or the store was never opened and the optional is
  // empty. Callers may hold Store here, but not the persistence lock.
  if (!persistence || !**persistence) return std::unexpected(std::string(kStorageUnavailable));
  return (**persistence)->save(context);
}

std::expected<void, std::string> Recovery::persist_capture(const DisplayLaunchContext& context,
                                                           const capture::Capture& capture) {
  auto persistence = persistence_.lock();
  if (!persistence || !**persistence) return std::unexpected(std::string(kStorageUnavailable));
  return (**persistence)->save_capture(context, capture);
}

std::expected<std::vector<PortEntry>, std::string> Recovery::scan() {
  if (!scanner_) return std::unexpected(std::string(kScannerUnavailable));
  ++operation_scans_;
  std::expected<std::vector<PortEntry>, std::string> scanned = std::unexpected(std::string(kScannerUnavailable));
  {
    // Held for the scan alone, since enrich must be called without the scanner lock.
    auto locked = scanner_->lock();
    if (!locked) return std::unexpected(std::string(kScannerUnavailable));
    scanned = (*locked)->scan_fresh();
  }
  if (!scanned) return scanned;
  process::inspector::refresh_for_action(*scanned);
  // Projects first: enrichment attributes each context to its entry's project, and a context
  // that only operations' scans see would otherwise never get one while its runs do.
  if (engine_) {
    engine_->resolve(*scanned, false);
    engine_->enrich(*scanned, false);
  }
  enrich(*scanned);
  return scanned;
}

std::expected<void, std::string> Recovery::save_profile(LaunchProfile profile) {
  if (auto known = known_project(profile.projectId); !known) return known;
  auto capture = profile_capture(profile);
  if (!capture) return std::unexpected(capture.error());
  // The secret check comes before the write, so a refused profile reaches neither the file nor
  // memory.
  if (auto clean = check_profile_secrets(*capture); !clean) return clean;
  {
    // The block ends the persistence lock before Store is taken, which keeps to the lock order.
    auto persistence = persistence_.lock();
    if (!persistence || !**persistence) return std::unexpected(std::string(kStorageUnavailable));
    if (auto saved = (**persistence)->profile(profile); !saved) return saved;
  }
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  const std::string root = profile.projectId;
  (*store)->profiles.insert_or_assign(root, std::move(profile));
  return {};
}

std::expected<void, std::string> Recovery::known_project(const std::string& root) {
  if (!engine_) return std::unexpected(std::string(projects::engine::kUnavailable));
  if (auto known = engine_->known(root); !known) return std::unexpected(known.error());
  return {};
}

std::optional<LaunchProfile> Recovery::profile(const std::string& root) {
  auto store = store_.lock();
  if (!store) return std::nullopt;
  const auto found = (*store)->profiles.find(root);
  if (found == (*store)->profiles.end()) return std::nullopt;
  return found->second;
}

std::expected<std::optional<HeldContext>, std::string> Recovery::held(const std::string& id) {
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  const auto found = (*store)->contexts.find(id);
  // A missing context is an empty value and not an error; the error is kept for a Store that
  // cannot be locked.
  if (found == (*store)->contexts.end()) return std::optional<HeldContext>{};
  return std::optional<HeldContext>(found->second);
}

std::expected<bool, std::string> Recovery::any_alive(
    const std::function<bool(const DisplayLaunchContext&)>& match) {
  std::vector<std::pair<ProcessIdentity, std::optional<std::uint64_t>>> roots;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    // match runs under the Store lock, so it must not call back into methods that take it.
    for (const auto& [id, held] : (*store)->contexts)
      if (match(*held.context)) roots.emplace_back(held.context->launchRoot, held.rootTicks);
  }
  return std::any_of(roots.begin(), roots.end(), [](const auto& root) { return capture::alive(root.first, root.second); });
}

std::expected<Recovery::ContextPin, std::string> Recovery::hold_launch(HeldContext held, const std::string& log,
                                                                       RecoveryStatus first) {
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  if ((*store)->contexts.size() >= kMaxContexts) prune(**store);
  const std::string id = held.context->id;
  // Pinned before anything else can see it, so that no scan prunes it.
  ++(*store)->pinned[id];
  ContextPin pin(shared_from_this(), id);
  (*store)->contexts.insert_or_assign(id, std::move(held));
  (*store)->outputs.insert_or_assign(id, log);
  (*store)->statuses.insert_or_assign(id, std::move(first));
  return pin;
}

std::expected<Recovery::ContextPin, std::string> Recovery::pin_context(const std::string& id) {
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  if (!(*store)->contexts.contains(id)) return std::unexpected(std::string(kLaunchContextUnavailable));
  // Pins are counted, so several operations can hold the same id and each gives back only its own.
  ++(*store)->pinned[id];
  return ContextPin(shared_from_this(), id);
}

std::expected<Recovery::ContextPin, std::string> Recovery::pin_id(const std::string& id) {
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  // Does not ask for a context, so a caller can pin first and restore the record afterwards with
  // no gap in which a prune could drop it.
  ++(*store)->pinned[id];
  return ContextPin(shared_from_this(), id);
}

void Recovery::unpin(const std::string& id) {
  auto store = store_.lock();
  if (!store) return;
  const auto found = (*store)->pinned.find(id);
  if (found == (*store)->pinned.end()) return;
  // With two pins the first release leaves 1 and the second erases the entry. A count left at zero
  // would still keep the context, because prune only asks whether the id is present.
  if (--found->second == 0) (*store)->pinned.erase(found);
}

Recovery::ContextPin::~ContextPin() {
  // A pin that was moved from has a null owner_, so the count is given back once. unpin takes the
  // Store lock, so let a pin go only where that lock is not held.
  if (owner_) owner_->unpin(id_);
}

}  // namespace kelvane::recovery
