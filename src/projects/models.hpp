#pragma once
// The records of the project engine: recent projects, the snapshot and the applications found.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/project_identity.hpp"

namespace kelvane::projects {


// One entry of the list of recent projects.
struct RecentProject {
  records::ProjectIdentity identity;
  std::uint64_t lastObserved = 0;  // seconds since the epoch
  bool pinned = false;
  std::vector<std::uint16_t> knownPorts;  // ascending, at most 128
  friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

// The answer of projects_snapshot (written only).
struct ProjectSnapshot {
  std::vector<RecentProject> projects;
  bool resolving = false;
  std::optional<std::string> storageError;
};

namespace actions {

// The editors and terminals found on this machine, in catalogue order (written only).
struct Applications {
  std::vector<std::string> editors;
  std::vector<std::string> terminals;
  friend bool operator==(const Applications&, const Applications&) = default;
};

}  // namespace actions

}  // namespace kelvane::projects
