#pragma once
// JSON of project identities and parsed remotes.
#include "base/json.hpp"
#include "records/project_identity.hpp"

namespace kelvane::records {

std::string_view confidence_text(ProjectConfidence confidence);
json::Ordered to_json(ProjectConfidence confidence);

json::Ordered to_json(const RepositoryInfo& repository);
json::Ordered to_json(const ProjectIdentity& identity);
json::Status read(const json::Value& value, ProjectConfidence& out);
json::Status read(const json::Value& value, RepositoryInfo& out);
json::Status read(const json::Value& value, ProjectIdentity& out);

}  // namespace kelvane::records
