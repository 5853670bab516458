#pragma once
// The records that describe a development project as attributed to a process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::records {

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

}  // namespace kelvane::records
