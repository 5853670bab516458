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

json::Ordered to_json(const RecentProject& project);
json::Ordered to_json(const std::vector<RecentProject>& projects);
json::Ordered to_json(const ProjectSnapshot& snapshot);
json::Status read(const json::Value& value, RecentProject& out);

namespace actions {
json::Ordered to_json(const Applications& applications);
}  // namespace actions

}  // namespace kelvane::projects
