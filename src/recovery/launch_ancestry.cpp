/*
 * Gets the ancestors of a port owner and masks their commands with the environments of recorded
 * launches that belong to the same line of processes. The ancestors come from the service's cache
 * or a fresh read, and both go through the same masking before they are returned.
 */
#include "recovery/launch_ancestry.hpp"

#include <algorithm>

#include "masking/sanitizer.hpp"
#include "recovery/service.hpp"
#include "timeline/ancestry.hpp"

namespace kelvane::recovery {

std::vector<timeline::models::Ancestor> timeline_ancestry(Recovery& recovery, const records::PortEntry& owner) {
  auto ancestors = recovery.cached_ancestry(owner);
  if (!ancestors) ancestors = timeline::ancestry::ancestors(owner);
  mask_recorded_launches(recovery, owner, *ancestors);
  return std::move(*ancestors);
}

void mask_recorded_launches(Recovery& recovery, const records::PortEntry& owner,
                            std::vector<timeline::models::Ancestor>& ancestors) {
  if (ancestors.empty()) return;
  // A launch is in line when its root equals the owner or an ancestor in both pid and start
  // second, so a reused pid does not match.
  const auto in_line = [&](const records::ProcessIdentity& root) {
    if (owner.pid && owner.startedAt && root == records::ProcessIdentity{*owner.pid, *owner.startedAt}) return true;
    return std::any_of(ancestors.begin(), ancestors.end(),
                       [&](const timeline::models::Ancestor& ancestor) { return ancestor.identity == root; });
  };
  // The environments are copied under the store's lock and used with it released.
  std::vector<masking::sanitizer::Environment> environments;
  {
    auto store = recovery.store().lock();
    if (!store) return;
    for (const auto& [id, held] : (*store)->contexts)
      if (held.capture && !held.capture->env.empty() && in_line(held.context->launchRoot))
        environments.push_back(held.capture->env);
  }
  // Each pass works on the previous result, so with two matching launches a command loses the
  // secrets of both.
  for (const auto& env : environments)
    for (auto& ancestor : ancestors) ancestor.command = masking::sanitizer::arguments(ancestor.command, env);
}

}  // namespace kelvane::recovery
