/*
 * Turns launch contexts and port sightings into changes on command runs, working on plain records
 * without touching storage. For a sighting, plan_sighting keeps the active run or ends it and
 * starts another, then passes the result through observe, which takes in names and port and
 * reports whether the port is new. The caller gets back a plan of what changed. Separately,
 * stored_form strips a live context of its recoverability before it is kept, and
 * decide_recoverability grants it again when an exact launch with a retained capture is at hand.
 */
#include "recovery/run_rules.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/path_name.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "capture/fingerprint.hpp"
#include "masking/marks.hpp"
#include "projects/manifests.hpp"

namespace kelvane::recovery {

using records::DisplayLaunchContext;

PortSighting PortSighting::of(const records::PortEntry& entry) {
  PortSighting sighting;
  sighting.port = {entry.port, entry.protocol, entry.address};
  // Kept apart from the name because observe branches on it: a sighting with a project replaces
  // the run's names, one without only fills a gap.
  sighting.hasProject = entry.project.has_value();
  if (entry.project) sighting.projectName = entry.project->name;
  sighting.processName = entry.serviceName.value_or(entry.process);
  return sighting;
}

namespace run_rules {
namespace {

bool any_masked(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& text) { return masking::masked(text); });
}

void fill_fingerprint(DisplayLaunchContext& context) {
  // A fingerprint already present is kept, since page grouping relies on it staying the same for a
  // command.
  if (context.fingerprint.empty()) context.fingerprint = capture::CommandFingerprint::from_context(context).key();
}

// Gives no name when the id is missing, has no last path component, or that component is not valid
// UTF-8.
std::optional<std::string> project_name(const std::optional<std::string>& project_id) {
  if (!project_id) return std::nullopt;
  const auto name = base::file_name(*project_id);
  if (!name || name->empty() || !base::is_valid_utf8(*name)) return std::nullopt;
  return projects::manifests::display_name(*name);
}

}  // namespace

DisplayLaunchContext stored_form(const DisplayLaunchContext& live) {
  DisplayLaunchContext context = live;
  fill_fingerprint(context);
  context.recoverable = false;
  context.recoveryConfidence = records::RecoveryConfidence::Unavailable;
  // The order matters: a context with a schema below 2 gets the legacy reason even if its
  // arguments are masked as well.
  if (context.schemaVersion < 2) context.reason = kLegacyReason;
  else if (any_masked(context.args)) context.reason = kSecretArgumentsReason;
  else context.reason = kNoExecutionReason;
  return context;
}

// With no retained capture and a schema of 2 or more, the recoverable flag, confidence and reason
// stay as they came in; only an empty fingerprint is filled.
void decide_recoverability(DisplayLaunchContext& context, const std::optional<capture::LaunchContext>& exact) {
  if (exact && exact->retained()) {
    context.recoverable = true;
    // A relaunch outranks the source, so a shell-observed context that was relaunched counts as
    // Exact, not Observed.
    if (context.relaunchedAt || context.source == records::Source::UserDefined)
      context.recoveryConfidence = records::RecoveryConfidence::Exact;
    else if (context.source == records::Source::ShellObserved)
      context.recoveryConfidence = records::RecoveryConfidence::Observed;
    else
      context.recoveryConfidence = records::RecoveryConfidence::Recovered;
    context.reason = kStoredRecoverableReason;
  } else if (context.schemaVersion < 2) {
    context.recoverable = false;
    context.reason = kLegacyReason;
  }
  fill_fingerprint(context);
}

std::string names_text(const CommandRun& run) {
  std::string text = run.projectName.value_or("");
  text += ' ';
  text += run.projectId.value_or("");
  text += ' ';
  text += run.processName.value_or("");
  text += ' ';
  return text;
}

std::string search_text(const CommandRun& run) {
  std::string text = names_text(run);
  for (std::size_t index = 0; index < run.observedPorts.size(); ++index) {
    if (index > 0) text += ' ';
    text += std::to_string(run.observedPorts[index].port);
  }
  text += ' ';
  text += run.fingerprint;
  return base::unicode::to_lower(text);
}

CommandRun new_run(const DisplayLaunchContext& context) {
  CommandRun run;
  run.id = base::new_uuid();
  run.launchContextId = context.id;
  run.fingerprint = context.fingerprint;
  // The run starts when its process did, not when it was first sighted, so history sorted by start
  // time stays right for processes noticed late.
  run.startedAt = context.launchRoot.startedAt;
  run.state = CommandRunState::Running;
  run.projectId = context.projectId;
  run.projectName = project_name(context.projectId);
  run.processIdentity = context.launchRoot;
  return run;
}

void end_run(CommandRun& run, CommandRunState state, std::string_view reason) {
  run.state = state;
  run.endedAt = base::now();
  run.exitCode.reset();
  run.terminationReason = std::string(reason);
}

void refresh(CommandRun& run, const DisplayLaunchContext& context) {
  run.fingerprint = context.fingerprint;
  run.projectId = context.projectId;
}

bool observe(CommandRun& run, const DisplayLaunchContext& context, const PortSighting& sighting) {
  // Done before the port check, so a sighting of a known port still brings fingerprint and project
  // up to date although the result is false.
  refresh(run, context);
  if (sighting.hasProject) {
    run.projectName = sighting.projectName;
    run.processName = sighting.processName;
  } else if (!run.processName) {
    run.processName = sighting.processName;
  }
  run.processIdentity = context.launchRoot;
  if (std::find(run.observedPorts.begin(), run.observedPorts.end(), sighting.port) != run.observedPorts.end())
    return false;
  run.observedPorts.push_back(sighting.port);
  // Ports compare as numbers, so 3000 comes before 10000; protocol and then address break ties,
  // which lets one port appear once per address.
  std::stable_sort(run.observedPorts.begin(), run.observedPorts.end(), [](const RunPort& a, const RunPort& b) {
    if (a.port != b.port) return a.port < b.port;
    if (a.protocol != b.protocol) return a.protocol < b.protocol;
    return a.address < b.address;
  });
  return true;
}

// If the active run belongs to process A and the sighting to process B, the plan holds a stopped
// copy of A's run and a new run for B, with created, changed and new_port all true. An active run
// without a process identity matches no root and is likewise ended.
Plan plan_sighting(const std::optional<CommandRun>& active, const Sighting& sighting) {
  Plan plan;
  if (active && active->processIdentity == sighting.context.launchRoot) {
    plan.run = *active;
  } else {
    if (active) {
      plan.stopped = *active;
      end_run(*plan.stopped, CommandRunState::Stopped, kLaterExecution);
    }
    plan.run = new_run(sighting.context);
    plan.created = true;
  }
  plan.new_port = observe(plan.run, sighting.context, sighting.port);
  // The created test must come first: it is false only when an active run was matched, so only
  // then is the optional dereferenced. Seeing the same process on a known port with nothing else
  // different leaves changed false.
  plan.changed = plan.created || plan.run != *active;
  return plan;
}

bool ends_root(const std::optional<CommandRun>& active, const records::ProcessIdentity& root) {
  return active && active->processIdentity && *active->processIdentity == root;
}

}  // namespace run_rules
}  // namespace kelvane::recovery
