#include "timeline/process_tree_json.hpp"

#include "records/masked_argv.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::timeline::process_tree {

json::Ordered to_json(const TreeMember& member) {
  json::Ordered object = json::Ordered::object();
  object["identity"] = records::to_json(member.identity);
  object["name"] = member.name;
  object["parentPid"] = json::nullable(member.parentPid);
  // Only the masked form of the arguments leaves the backend.
  object["command"] = records::serialize_argv(member.command);
  return object;
}

json::Ordered to_json(const std::vector<TreeMember>& members) {
  json::Ordered array = json::Ordered::array();
  for (const auto& member : members) array.push_back(to_json(member));
  return array;
}

}  // namespace kelvane::timeline::process_tree
