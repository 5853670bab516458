/*
 * Converts project records to and from JSON with tables that pair each key with a struct member.
 * The table of RecentProject serves both directions, while ProjectSnapshot and Applications can
 * only be written. Its keys are also those of the recent projects file, so renaming one affects
 * lists already on disk.
 */
#include "projects/models_json.hpp"

#include "base/json_record.hpp"
#include "records/project_identity_json.hpp"

namespace kelvane::projects {

namespace {

// Built on the first call and then shared; the language makes the initialisation of a local static
// thread-safe. Reading and writing through the same table keeps both directions in step when a
// field is added.
const json::Record<RecentProject>& recent_record() {
  static const auto record = json::Record<RecentProject>("RecentProject")
                                 .required("identity", &RecentProject::identity)
                                 .required("lastObserved", &RecentProject::lastObserved)
                                 .required("pinned", &RecentProject::pinned)
                                 .required("knownPorts", &RecentProject::knownPorts);
  return record;
}

const json::Writer<ProjectSnapshot>& snapshot_writer() {
  static const auto writer = json::Writer<ProjectSnapshot>()
                                 .field("projects", &ProjectSnapshot::projects)
                                 .field("resolving", &ProjectSnapshot::resolving)
                                 .field("storageError", &ProjectSnapshot::storageError);
  return writer;
}

}  // namespace

json::Ordered to_json(const RecentProject& project) { return recent_record().write(project); }
json::Ordered to_json(const std::vector<RecentProject>& projects) { return json::encode(projects); }
json::Ordered to_json(const ProjectSnapshot& snapshot) { return snapshot_writer().write(snapshot); }

json::Status read(const json::Value& value, RecentProject& out) { return recent_record().read(value, out); }

namespace actions {

json::Ordered to_json(const Applications& applications) {
  static const auto writer = json::Writer<Applications>()
                                 .field("editors", &Applications::editors)
                                 .field("terminals", &Applications::terminals);
  return writer.write(applications);
}

}  // namespace actions

}  // namespace kelvane::projects
