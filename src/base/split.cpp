/*
 * Cuts the text into views in one left-to-right pass, copying no characters.
 */
#include "base/split.hpp"

namespace kelvane::base {

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    // start may now equal the text's size, which substr accepts: "a:" ends with an empty piece.
    start = end + 1;
  }
}

}  // namespace kelvane::base
