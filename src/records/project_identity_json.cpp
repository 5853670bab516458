/*
 * Converts project identities, parsed git remotes and confidence levels to and from JSON. A static
 * table for each struct drives both its writer and its reader, so a key is spelled in one place.
 * The identity's table also covers its repository, whose own fields are described by the other
 * table.
 */
#include "records/project_identity_json.hpp"

#include "base/json_record.hpp"

namespace kelvane::records {

namespace {

// The JSON texts are upper case, unlike the camel-case texts of the access states; text that is
// already stored depends on this spelling.
constexpr auto kConfidenceTexts = std::to_array<std::pair<std::string_view, ProjectConfidence>>({
    {"HIGH", ProjectConfidence::High},
    {"MEDIUM", ProjectConfidence::Medium},
    {"LOW", ProjectConfidence::Low},
});

// The repository name and the remote URL are required, as their members are plain strings; the
// other three are std::optional, so a remote may lack a provider, an owner or a web address.
const json::Record<RepositoryInfo>& repository_record() {
  using R = RepositoryInfo;
  static const auto record = json::Record<R>("RepositoryInfo")
                                 .optional("provider", &R::provider)
                                 .optional("owner", &R::owner)
                                 .required("repository", &R::repository)
                                 .required("remoteUrl", &R::remoteUrl)
                                 .optional("webUrl", &R::webUrl);
  return record;
}

const json::Record<ProjectIdentity>& identity_record() {
  using P = ProjectIdentity;
  static const auto record = json::Record<P>("ProjectIdentity")
                                 .required("name", &P::name)
                                 .required("rootPath", &P::rootPath)
                                 .required("displayPath", &P::displayPath)
                                 .optional("projectType", &P::projectType)
                                 .required("frameworks", &P::frameworks)
                                 .optional("repository", &P::repository)
                                 .optional("gitBranch", &P::gitBranch)
                                 .optional("gitDirty", &P::gitDirty)
                                 .required("confidence", &P::confidence)
                                 .required("evidence", &P::evidence)
                                 .required("manifests", &P::manifests);
  return record;
}

}  // namespace

// The argument's value is ignored; its type alone picks the text list for this enum.
json::Variants<ProjectConfidence> variants(ProjectConfidence) { return {"ProjectConfidence", kConfidenceTexts}; }

json::Ordered to_json(const RepositoryInfo& repository) { return repository_record().write(repository); }
json::Status read(const json::Value& value, RepositoryInfo& out) { return repository_record().read(value, out); }

json::Ordered to_json(const ProjectIdentity& identity) { return identity_record().write(identity); }
json::Status read(const json::Value& value, ProjectIdentity& out) { return identity_record().read(value, out); }

}  // namespace kelvane::records
