#include "timeline/process_tree_json.hpp"

#include "process/identity_json.hpp"

namespace kelvane::timeline::ancestry {
namespace {

// The one place where a member's arguments leave memory. Until the shared argument
// masking is available here, nothing after the program name is written.
json::Ordered masked_arguments(const std::vector<std::string>& arguments) {
  json::Ordered array = json::Ordered::array();
  for (std::size_t index = 0; index < arguments.size(); ++index)
    array.push_back(index == 0 ? arguments[index] : std::string("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  return array;
}

}  // namespace

json::Ordered to_json(const TreeMember& member) {
  json::Ordered object = json::Ordered::object();
  object["identity"] = process::to_json(member.identity);
  object["name"] = member.name;
  object["parentPid"] = json::nullable(member.parentPid);
  object["command"] = masked_arguments(member.command);
  return object;
}

json::Ordered to_json(const std::vector<TreeMember>& members) {
  json::Ordered array = json::Ordered::array();
  for (const auto& member : members) array.push_back(to_json(member));
  return array;
}

}  // namespace kelvane::timeline::ancestry
