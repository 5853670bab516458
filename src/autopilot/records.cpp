/*
 * Turns the autopilot's enums and records into the JSON text that the page reads. Each enum has a
 * table of wire names, and each record has one shared writer that lists its keys; the to_json and
 * to_text overloads only pass a record to its writer. SnapshotText::write takes another path to
 * the same text: it reuses the stored text of unchanged conflicts, writes the others through
 * to_text, and splices the array into a snapshot written without it. That splice depends on the
 * field order in snapshot_writer, so the two must be changed together.
 */
#include "autopilot/records.hpp"

#include <array>
#include <utility>

#include "base/json_record.hpp"
#include "records/port_entry_json.hpp"

namespace kelvane::autopilot {
namespace {

// These strings are the wire names, independent of the C++ names, so an enumerator can be renamed
// without changing the JSON. A new enumerator needs its own row, since nothing here checks that
// the table covers the enum.
constexpr auto kStatusTexts = std::to_array<std::pair<std::string_view, Status>>({
    {"detected", Status::Detected},
    {"resolving", Status::Resolving},
    {"force_required", Status::ForceRequired},
    {"starting", Status::Starting},
    {"resolved", Status::Resolved},
    {"failed", Status::Failed},
    {"unverified", Status::Unverified},
    {"ignored", Status::Ignored},
    {"expired", Status::Expired},
});

constexpr auto kCategoryTexts = std::to_array<std::pair<std::string_view, Category>>({
    {"DEV_SERVER", Category::DevServer},
    {"USER_PROCESS", Category::UserProcess},
    {"INFRASTRUCTURE", Category::Infrastructure},
    {"SYSTEM_PROCESS", Category::SystemProcess},
    {"UNKNOWN", Category::Unknown},
});

constexpr auto kRiskTexts = std::to_array<std::pair<std::string_view, ConflictRisk>>({
    {"LOW", ConflictRisk::Low},
    {"MEDIUM", ConflictRisk::Medium},
    {"HIGH", ConflictRisk::High},
    {"BLOCKED", ConflictRisk::Blocked},
});

constexpr auto kActionTexts = std::to_array<std::pair<std::string_view, Action>>({
    {"kill_retry", Action::KillRetry},
    {"force_retry", Action::ForceRetry},
    {"alternate", Action::Alternate},
    {"restart_owner", Action::RestartOwner},
    {"retry", Action::Retry},
    {"ignore", Action::Ignore},
});

// Built on the first call and shared from then on; the language makes that first initialisation
// safe between threads. The writer holds member pointers, not a record, so one instance serves
// every Safety.
const json::Writer<Safety>& safety_writer() {
  static const auto writer = json::Writer<Safety>()
                                 .field("category", &Safety::category)
                                 .field("risk", &Safety::risk)
                                 .field("heading", &Safety::heading)
                                 .field("reasons", &Safety::reasons)
                                 .field("project", &Safety::project)
                                 .field("projectPath", &Safety::projectPath)
                                 .field("differentProject", &Safety::differentProject)
                                 .field("previouslyObserved", &Safety::previouslyObserved)
                                 .field("possiblyStale", &Safety::possiblyStale);
  return writer;
}

// Each key is read straight from a member of the conflict, so equal conflicts give equal text.
// SnapshotText relies on this: a value computed here from something else, such as the clock, would
// go stale in the kept text.
const json::Writer<Conflict>& conflict_writer() {
  static const auto writer = json::Writer<Conflict>()
                                 .field("id", &Conflict::id)
                                 .field("port", &Conflict::port)
                                 .field("command", &Conflict::command)
                                 .field("cwd", &Conflict::cwd)
                                 .field("project", &Conflict::project)
                                 .field("owner", &Conflict::owner)
                                 .field("safety", &Conflict::safety)
                                 .field("status", &Conflict::status)
                                 .field("message", &Conflict::message)
                                 .field("evidence", &Conflict::evidence)
                                 .field("steps", &Conflict::steps)
                                 .field("output", &Conflict::output)
                                 .field("alternative", &Conflict::alternative)
                                 .field("alternateReason", &Conflict::alternateReason)
                                 .field("restartOwnerAvailable", &Conflict::restartOwnerAvailable)
                                 .field("restartOwnerReason", &Conflict::restartOwnerReason)
                                 .field("launchedPid", &Conflict::launchedPid)
                                 .field("recoveryPort", &Conflict::recoveryPort)
                                 .field("recoveryAction", &Conflict::recoveryAction)
                                 .field("retryCommand", &Conflict::retryCommand)
                                 .field("listener", &Conflict::listener)
                                 .field("createdAt", &Conflict::createdAt)
                                 .field("expiresAt", &Conflict::expiresAt);
  return writer;
}

// "conflicts" has to stay the last field, because SnapshotText::write puts the array in just
// before the closing brace. With another field after it, the array would land behind that field's
// value. "supported" ignores the member, so a snapshot holding false still says true.
const json::Writer<Snapshot>& snapshot_writer() {
  static const auto writer = json::Writer<Snapshot>()
                                 .field("enabled", &Snapshot::enabled)
                                 .field("supported", [](const Snapshot&) { return json::Ordered(true); })
                                 .field("connectionError", &Snapshot::connectionError)
                                 .field("setupCommand", &Snapshot::setupCommand)
                                 .field("conflicts", &Snapshot::conflicts);
  return writer;
}

}  // namespace

// The unnamed argument only selects the overload by its type; its value is never looked at.
json::Variants<Status> variants(Status) { return {"Status", kStatusTexts}; }
json::Variants<Category> variants(Category) { return {"Category", kCategoryTexts}; }
json::Variants<ConflictRisk> variants(ConflictRisk) { return {"ConflictRisk", kRiskTexts}; }
json::Variants<Action> variants(Action) { return {"Action", kActionTexts, /*unit_objects=*/true}; }

json::Ordered to_json(const Safety& safety) { return safety_writer().write(safety); }
json::Ordered to_json(const Conflict& conflict) { return conflict_writer().write(conflict); }
json::Ordered to_json(const Snapshot& snapshot) { return snapshot_writer().write(snapshot); }
std::string to_text(const Snapshot& snapshot) { return snapshot_writer().write_text(snapshot); }
std::string to_text(const Conflict& conflict) { return conflict_writer().write_text(conflict); }

std::string SnapshotText::write(const Snapshot& snapshot) {
  // Held for the whole call, since last_ and conflicts_ are both changed along the way; concurrent
  // callers take turns.
  std::lock_guard lock(mutex_);
  // The conflicts' array is put together in a buffer kept from call to call, and the reply is
  // written into one block of its full size: a reply of a hundred kilobytes and more that grew
  // as it was written cost more in copies and fresh pages than everything else in a poll.
  conflicts_.clear();
  conflicts_ += '[';
  // Collects the entries for this snapshot only. Whatever is still in last_ at the end, changed or
  // no longer listed, is dropped when this map replaces it, so the store never outgrows the latest
  // snapshot.
  std::map<std::string, Written> written;
  for (const Conflict& conflict : snapshot.conflicts) {
    // A size of 1 means only the opening bracket is there, so the first conflict gets no comma and
    // each later one does.
    if (conflicts_.size() > 1) conflicts_ += ',';
    const auto found = last_.find(conflict.id);
    // The id only finds the candidate; the comparison covers every member, so a change in any of
    // them, even with the same id, leads to a fresh write.
    if (found != last_.end() && found->second.conflict == conflict) {
      conflicts_ += found->second.text;
      // Moves the map node itself, so neither the conflict nor its text is copied. It comes after
      // the append because the entry leaves last_ here.
      written.insert(last_.extract(found));
      continue;
    }
    auto text = to_text(conflict);
    conflicts_ += text;
    // The text is moved away here, so it must already have been appended. If an id occurs twice in
    // one snapshot, both are written to the array and this later one replaces the stored entry.
    written.insert_or_assign(conflict.id, Written{conflict, std::move(text)});
  }
  conflicts_ += ']';
  last_ = std::move(written);
  // The conflicts are the snapshot's last field: the other fields are written with an empty
  // array's place, and the array goes in before the closing brace.
  const std::string others = snapshot_writer().write_text(snapshot, {{"conflicts", ""}});
  std::string out;
  out.reserve(others.size() + conflicts_.size());
  // Drops the closing brace: others ends in "conflicts":} and is cut to "conflicts": before the
  // array and a new brace follow. With no conflicts the array is [], giving "conflicts":[]}. One
  // character removed and one added is why the reserved size is exactly the sum of both lengths.
  out.append(others, 0, others.size() - 1);
  out += conflicts_;
  out += '}';
  return out;
}

}  // namespace kelvane::autopilot
