#pragma once
// JSON of project records.
#include "base/json.hpp"
#include "projects/models.hpp"

namespace kelvane::projects {

std::string_view confidence_text(ProjectConfidence confidence);

json::Ordered to_json(const RepositoryInfo& repository);
json::Ordered to_json(const ProjectIdentity& identity);
json::Status read(const json::Value& value, ProjectConfidence& out);
json::Status read(const json::Value& value, RepositoryInfo& out);
json::Status read(const json::Value& value, ProjectIdentity& out);

}  // namespace kelvane::projects
