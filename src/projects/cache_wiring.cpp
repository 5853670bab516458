// The engine's collaborators in the application: the process metadata inspector, the
// privacy guard and the project resolver.
#include "projects/cache.hpp"
#include "process/inspector.hpp"
#include "process/privacy.hpp"

#if __has_include("projects/resolver.hpp")
#include "projects/resolver.hpp"
// Set together with the include, so the bodies below use the resolver only when its header was
// found.
#define KELVANE_HAVE_RESOLVER 1
#endif

namespace kelvane::projects::cache {

Collaborators standard_collaborators() {
  Collaborators out;
  // Entries may come back unchanged: when the cache lock is taken, this returns at once.
  out.apply_cached_metadata = [](std::vector<ports::PortEntry>& entries) { process::inspector::apply_cached(entries); };
  // Waits for the cache lock and inspects processes, so it must stay off the scan path.
  out.inspect_metadata = [](std::vector<ports::PortEntry>& entries) { process::inspector::enrich(entries); };
  // Refusals are forgotten before the cached records. In the other order, an inspection between
  // the two steps could meet an old refusal and cache it again.
  out.retry_inspection = [] {
    process::privacy::explicit_retry();
    // Called on the event-loop thread: a metadata pass in progress applies it itself.
    process::inspector::request_retry();
  };
#ifdef KELVANE_HAVE_RESOLVER
  out.candidate = [](const ports::PortEntry& entry) -> std::optional<RootCandidate> {
    auto found = resolver::candidate(entry);
    if (!found) return std::nullopt;
    // The resolver's result is rebuilt as the engine's own type; `found` is local, so its strings
    // and lists can be moved out.
    return RootCandidate{std::move(found->root), std::move(found->markers), found->confidence, std::move(found->evidence)};
  };
  out.identity = [](const std::filesystem::path& root, const std::vector<std::string>& markers) {
    return resolver::identity(root, markers);
  };
  out.find_root = [](const std::filesystem::path& start) -> std::optional<FoundRoot> {
    auto found = resolver::find_root(start);
    if (!found) return std::nullopt;
    return FoundRoot{std::move(found->root), std::move(found->markers)};
  };
  out.service = [](const ports::PortEntry& entry, const std::optional<ProjectIdentity>& project) {
    // The resolver takes a pointer, null when there is no project; it points into the caller's
    // optional and is valid only during the call.
    return resolver::service(entry, project ? &*project : nullptr);
  };
#else
  // Until project discovery is part of the build no process belongs to a project.
  out.candidate = [](const ports::PortEntry&) -> std::optional<RootCandidate> { return std::nullopt; };
  // Built from the path alone: /srv/shop gets the name "shop", and the markers serve as manifests.
  out.identity = [](const std::filesystem::path& root, const std::vector<std::string>& markers) {
    ProjectIdentity identity;
    identity.name = root.filename().string();
    identity.rootPath = root.string();
    identity.displayPath = root.string();
    identity.manifests = markers;
    return identity;
  };
  out.find_root = [](const std::filesystem::path&) -> std::optional<FoundRoot> { return std::nullopt; };
  out.service = [](const ports::PortEntry& entry, const std::optional<ProjectIdentity>& project) {
    // The project's type is used when known; without a project or a type, the process name stands
    // in.
    return project && project->projectType ? *project->projectType : entry.process;
  };
#endif
  return out;
}

}  // namespace kelvane::projects::cache
