#pragma once
// JSON of project identities and parsed remotes.
#include "base/json.hpp"
#include "records/project_identity.hpp"

namespace kelvane::records {

json::Variants<ProjectConfidence> variants(ProjectConfidence);

json::Ordered to_json(const RepositoryInfo& repository);
json::Ordered to_json(const ProjectIdentity& identity);
json::Status read(const json::Value& value, RepositoryInfo& out);
json::Status read(const json::Value& value, ProjectIdentity& out);

}  // namespace kelvane::records
