#pragma once
// Comparing paths the way a user means them: by their components, so that a repeated
// or trailing "/" or a "." component makes no difference.
#include <string_view>

namespace kelvane::projects {

bool same_path(std::string_view a, std::string_view b);

}  // namespace kelvane::projects
