/*
 * Declares the to_json overloads for project records and the single read, for RecentProject, the
 * one record here that is also loaded back from stored text.
 */
#pragma once
// JSON of project records.
#include "base/json.hpp"
#include "projects/models.hpp"
#include "records/project_identity_json.hpp"

namespace kelvane::projects {

json::Ordered to_json(const RecentProject& project);
json::Ordered to_json(const std::vector<RecentProject>& projects);
json::Ordered to_json(const ProjectSnapshot& snapshot);
json::Status read(const json::Value& value, RecentProject& out);

namespace actions {
json::Ordered to_json(const Applications& applications);
}  // namespace actions

}  // namespace kelvane::projects
