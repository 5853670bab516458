#include "records/project_identity_json.hpp"

namespace kelvane::records {

namespace {

constexpr auto kConfidenceTexts = std::to_array<std::pair<std::string_view, ProjectConfidence>>({
    {"HIGH", ProjectConfidence::High},
    {"MEDIUM", ProjectConfidence::Medium},
    {"LOW", ProjectConfidence::Low},
});

const json::StructReader<RepositoryInfo>& repository_reader() {
  static const auto reader = json::StructReader<RepositoryInfo>("RepositoryInfo")
                                 .optional("provider", &RepositoryInfo::provider)
                                 .optional("owner", &RepositoryInfo::owner)
                                 .required("repository", &RepositoryInfo::repository)
                                 .required("remoteUrl", &RepositoryInfo::remoteUrl)
                                 .optional("webUrl", &RepositoryInfo::webUrl);
  return reader;
}

const json::StructReader<ProjectIdentity>& identity_reader() {
  static const auto reader = json::StructReader<ProjectIdentity>("ProjectIdentity")
                                 .required("name", &ProjectIdentity::name)
                                 .required("rootPath", &ProjectIdentity::rootPath)
                                 .required("displayPath", &ProjectIdentity::displayPath)
                                 .optional("projectType", &ProjectIdentity::projectType)
                                 .required("frameworks", &ProjectIdentity::frameworks)
                                 .optional("repository", &ProjectIdentity::repository)
                                 .optional("gitBranch", &ProjectIdentity::gitBranch)
                                 .optional("gitDirty", &ProjectIdentity::gitDirty)
                                 .required("confidence", &ProjectIdentity::confidence)
                                 .required("evidence", &ProjectIdentity::evidence)
                                 .required("manifests", &ProjectIdentity::manifests);
  return reader;
}

}  // namespace

std::string_view confidence_text(ProjectConfidence confidence) {
  return json::enum_text(confidence, kConfidenceTexts);
}

json::Ordered to_json(const RepositoryInfo& repository) {
  json::Ordered out = json::Ordered::object();
  out["provider"] = json::nullable(repository.provider);
  out["owner"] = json::nullable(repository.owner);
  out["repository"] = repository.repository;
  out["remoteUrl"] = repository.remoteUrl;
  out["webUrl"] = json::nullable(repository.webUrl);
  return out;
}

json::Ordered to_json(const ProjectIdentity& identity) {
  json::Ordered out = json::Ordered::object();
  out["name"] = identity.name;
  out["rootPath"] = identity.rootPath;
  out["displayPath"] = identity.displayPath;
  out["projectType"] = json::nullable(identity.projectType);
  out["frameworks"] = identity.frameworks;
  out["repository"] = identity.repository ? to_json(*identity.repository) : json::Ordered(nullptr);
  out["gitBranch"] = json::nullable(identity.gitBranch);
  out["gitDirty"] = json::nullable(identity.gitDirty);
  out["confidence"] = std::string(confidence_text(identity.confidence));
  out["evidence"] = identity.evidence;
  out["manifests"] = identity.manifests;
  return out;
}

json::Status read(const json::Value& value, ProjectConfidence& out) {
  return json::read_enum(value, out, "ProjectConfidence", kConfidenceTexts);
}

json::Status read(const json::Value& value, RepositoryInfo& out) { return repository_reader().read(value, out); }

json::Status read(const json::Value& value, ProjectIdentity& out) { return identity_reader().read(value, out); }

}  // namespace kelvane::records
