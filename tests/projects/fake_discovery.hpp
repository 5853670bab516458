#pragma once
// A stand-in for process inspection and project discovery, for engine tests that need
// full control over what is found.
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "projects/engine.hpp"

namespace kelvane::projects::fakes {

using records::PortEntry;
using engine::Collaborators;
using engine::FoundRoot;
using engine::RootCandidate;

// A discovery stand-in: an entry whose cwd starts with "/w/<name>" belongs to the
// project "/w/<name>"; the name "low" gives a LOW-confidence attribution.
struct FakeDiscovery {
  std::atomic<int> described{0};
  std::atomic<bool> fail_inspection{false};
  std::atomic<bool> markers_gone{false};

  // Entries whose cwd lies below `prefix` belong to the project prefix + first component.
  std::string prefix = "/w/";
  // The repository web page every described project gets, when set.
  std::optional<std::string> web_url;
  // The type every described project gets.
  std::string project_type = "Node.js";

  Collaborators collaborators() {
    Collaborators out;
    out.apply_cached_metadata = [](std::vector<records::PortEntry>&) {};
    out.inspect_metadata = [this](std::vector<records::PortEntry>&) {
      if (fail_inspection) throw std::runtime_error("inspection failed");
    };
    out.retry_inspection = [] {};
    out.candidate = [this](const records::PortEntry& entry) -> std::optional<RootCandidate> {
      if (!entry.cwd || !entry.cwd->starts_with(prefix)) return std::nullopt;
      std::string root = entry.cwd->substr(0, entry.cwd->find('/', prefix.size()));
      auto confidence = root == prefix + "low" ? records::ProjectConfidence::Low : records::ProjectConfidence::High;
      return RootCandidate{root, {"package.json"}, confidence, "Process working directory"};
    };
    out.identity = [this](const std::filesystem::path& root, const std::vector<std::string>& markers) {
      ++described;
      records::ProjectIdentity identity;
      identity.name = root.filename().string();
      identity.rootPath = root.string();
      identity.displayPath = root.string();
      identity.projectType = project_type;
      identity.evidence = "Working directory inside a project manifest";
      identity.manifests = markers;
      if (web_url) identity.repository = records::RepositoryInfo{"GitHub", "acme", "shop", "github.com/acme/shop", web_url};
      return identity;
    };
    out.find_root = [this](const std::filesystem::path& start) -> std::optional<FoundRoot> {
      if (markers_gone) return FoundRoot{"/w", {}};
      return FoundRoot{start, {"package.json"}};
    };
    out.service = [](const records::PortEntry& entry, const std::optional<records::ProjectIdentity>& project) {
      return project && project->projectType ? *project->projectType : entry.process;
    };
    return out;
  }
};

}  // namespace kelvane::projects::fakes
