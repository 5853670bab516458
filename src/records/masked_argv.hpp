#pragma once
// The command of a port owner, tree member or ancestor as records write it: its masked form.
#include <string>
#include <vector>

#include "base/json.hpp"

namespace kelvane::records {

// A bare argument list as a JSON array of its masked form (only the rules that look at the
// arguments themselves apply).
json::Ordered serialize_argv(const std::vector<std::string>& arguments);

}  // namespace kelvane::records
