// The engine's collaborators in the application: the process metadata inspector, the
// privacy guard and the project resolver.
#include "process/inspector.hpp"
#include "process/privacy.hpp"
#include "projects/engine.hpp"

#include "projects/resolver.hpp"

namespace kelvane::projects::engine {

Collaborators standard_collaborators() {
  Collaborators out;
  out.apply_cached_metadata = [](std::vector<records::PortEntry>& entries) { process::inspector::apply_cached(entries); };
  out.inspect_metadata = [](std::vector<records::PortEntry>& entries) { process::inspector::enrich(entries); };
  out.retry_inspection = [] {
    process::privacy::explicit_retry();
    // Called on the event-loop thread: a metadata pass in progress applies it itself.
    process::inspector::request_retry();
  };
  out.candidate = [](const records::PortEntry& entry) { return resolver::candidate(entry); };
  out.identity = [](const std::filesystem::path& root, const std::vector<std::string>& markers) {
    return resolver::identity(root, markers);
  };
  out.find_root = [](const std::filesystem::path& start) { return resolver::find_root(start); };
  out.service = [](const records::PortEntry& entry, const std::optional<records::ProjectIdentity>& project) {
    return resolver::service(entry, project ? &*project : nullptr);
  };
  return out;
}

}  // namespace kelvane::projects::engine
