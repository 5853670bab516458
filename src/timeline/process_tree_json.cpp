/*
 * Writes tree members as JSON, singly or as an array. TreeMember holds the raw arguments, so the
 * writer must keep passing "command" through serialize_argv; a plain field would put them out
 * unmasked.
 */
#include "timeline/process_tree_json.hpp"

#include "base/json_record.hpp"
#include "records/masked_argv.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::timeline::process_tree {

json::Ordered to_json(const TreeMember& member) {
  static const auto writer = json::Writer<TreeMember>()
                                 .field("identity", &TreeMember::identity)
                                 .field("name", &TreeMember::name)
                                 .field("parentPid", &TreeMember::parentPid)
                                 // Only the masked form of the arguments leaves the backend.
                                 .field("command", &TreeMember::command, records::serialize_argv);
  return writer.write(member);
}

// Each element goes through the overload above, masking included.
json::Ordered to_json(const std::vector<TreeMember>& members) { return json::encode(members); }

}  // namespace kelvane::timeline::process_tree
