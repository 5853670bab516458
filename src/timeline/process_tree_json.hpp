#pragma once
// JSON of tree members: {"identity","name","parentPid","command"}, the command masked.
#include <vector>

#include "base/json.hpp"
#include "timeline/process_tree.hpp"

namespace kelvane::timeline::process_tree {

json::Ordered to_json(const TreeMember& member);
json::Ordered to_json(const std::vector<TreeMember>& members);

}  // namespace kelvane::timeline::process_tree
