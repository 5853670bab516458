#include "timeline/correlation.hpp"

#include "timeline/endpoint.hpp"

namespace kelvane::timeline::correlation {

namespace {

bool same_location(const ports::PortEntry& earlier, const ports::PortEntry& later) {
  using projects::ProjectConfidence;
  if (earlier.project && later.project && earlier.project->confidence != ProjectConfidence::Low &&
      later.project->confidence != ProjectConfidence::Low) {
    return earlier.project->rootPath == later.project->rootPath;
  }
  return earlier.cwd && later.cwd && *earlier.cwd == *later.cwd;
}

}  // namespace

bool same_service(const models::Observation& earlier, const models::Observation& later) {
  const auto& before = earlier.process;
  const auto& after = later.process;
  const auto earlier_identity = entry_identity(before);
  const auto later_identity = entry_identity(after);
  if (!earlier_identity || !later_identity) return false;
  if (*earlier_identity == *later_identity) return false;
  if (!same_location(before, after)) return false;
  if (!before.executable || !after.executable || *before.executable != *after.executable) return false;
  return !before.command.empty() && before.command == after.command;
}

}  // namespace kelvane::timeline::correlation
