#include "projects/models_json.hpp"

#include "records/project_identity_json.hpp"

namespace kelvane::projects {

using records::to_json;

namespace {

const json::StructReader<RecentProject>& recent_reader() {
  static const auto reader = json::StructReader<RecentProject>("RecentProject")
                                 .required("identity", &RecentProject::identity)
                                 .required("lastObserved", &RecentProject::lastObserved)
                                 .required("pinned", &RecentProject::pinned)
                                 .required("knownPorts", &RecentProject::knownPorts);
  return reader;
}

}  // namespace

json::Ordered to_json(const RecentProject& project) {
  json::Ordered out = json::Ordered::object();
  out["identity"] = to_json(project.identity);
  out["lastObserved"] = project.lastObserved;
  out["pinned"] = project.pinned;
  out["knownPorts"] = project.knownPorts;
  return out;
}

json::Ordered to_json(const std::vector<RecentProject>& projects) {
  json::Ordered out = json::Ordered::array();
  for (const RecentProject& project : projects) out.push_back(to_json(project));
  return out;
}

json::Ordered to_json(const ProjectSnapshot& snapshot) {
  json::Ordered out = json::Ordered::object();
  out["projects"] = to_json(snapshot.projects);
  out["resolving"] = snapshot.resolving;
  out["storageError"] = json::nullable(snapshot.storageError);
  return out;
}

json::Status read(const json::Value& value, RecentProject& out) { return recent_reader().read(value, out); }

namespace actions {

json::Ordered to_json(const Applications& applications) {
  json::Ordered out = json::Ordered::object();
  out["editors"] = applications.editors;
  out["terminals"] = applications.terminals;
  return out;
}

}  // namespace actions

}  // namespace kelvane::projects
