#pragma once
// The records that describe a development project.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::projects {

enum class ProjectConfidence : std::uint8_t { High, Medium, Low };

// A parsed git remote.
struct RepositoryInfo {
  std::optional<std::string> provider;
  std::optional<std::string> owner;
  std::string repository;
  std::string remoteUrl;
  std::optional<std::string> webUrl;
  friend bool operator==(const RepositoryInfo&, const RepositoryInfo&) = default;
};

// One project as attributed to a process.
struct ProjectIdentity {
  std::string name;
  std::string rootPath;
  std::string displayPath;
  std::optional<std::string> projectType;
  std::vector<std::string> frameworks;
  std::optional<RepositoryInfo> repository;
  std::optional<std::string> gitBranch;
  std::optional<bool> gitDirty;
  ProjectConfidence confidence = ProjectConfidence::High;
  std::string evidence;
  std::vector<std::string> manifests;
  friend bool operator==(const ProjectIdentity&, const ProjectIdentity&) = default;
};

// One entry of the list of recent projects.
struct RecentProject {
  ProjectIdentity identity;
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
