#pragma once
// Which directory is the project root of a listening process, the identity that describes that
// project, and the short service name of each port entry.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "projects/models.hpp"
#include "records/port_entry.hpp"

namespace kelvane::projects::resolver {

inline constexpr const char* kEvidenceLaunch = "Captured launch working directory";
inline constexpr const char* kEvidenceProcess = "Process working directory";
inline constexpr const char* kEvidenceRepository = "Working directory inside a project / Git repository";
inline constexpr const char* kEvidenceManifest = "Working directory inside a project manifest";
inline constexpr std::size_t kWalkLimit = 24;

struct ProjectCandidate {
  std::filesystem::path root;
  std::vector<std::string> markers;  // empty when the root was recognised by its .git entry alone
  records::ProjectConfidence confidence = records::ProjectConfidence::High;
  std::string evidence;
  friend bool operator==(const ProjectCandidate&, const ProjectCandidate&) = default;
};

struct Root {
  std::filesystem::path root;
  std::vector<std::string> markers;
  friend bool operator==(const Root&, const Root&) = default;
};

// The nearest project root at or above `start`, never the home directory, the file-system root, a
// protected folder, a tool cache or anything on another device.
std::optional<Root> find_root(const std::filesystem::path& start);

// The root for one port entry: from its captured launch directory, else its working directory.
std::optional<ProjectCandidate> candidate(const records::PortEntry& entry);

// The full identity of a root: manifest facts, git facts, names and paths.
records::ProjectIdentity identity(const std::filesystem::path& root, const std::vector<std::string>& markers);

// The path with the home directory written as "~": "~/src/app", "~/" for the home directory itself.
std::string display_path(const std::filesystem::path& path);

// A short name for what listens on the entry's port ("PostgreSQL", "Vite", ...), else the project's
// ecosystem, else the process name.
std::string service(const records::PortEntry& entry, const records::ProjectIdentity* project);

}  // namespace kelvane::projects::resolver
