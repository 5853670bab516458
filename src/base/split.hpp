#pragma once
// Splitting text at separator bytes.
#include <string_view>
#include <vector>

namespace kelvane::base {

// The pieces of `text` between any of the `separators` bytes, empty pieces included: "a::b" split
// at ":" gives "a", "", "b", and "" gives one empty piece. The pieces view `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view separators);

}  // namespace kelvane::base
