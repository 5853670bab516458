/*
 * Turns terminal output into plain text by removing escape sequences and then unwanted control
 * characters. The order matters: filtering first would drop the escape character alone and leave
 * "[31m" in the text.
 */
#include "capture/output_text.hpp"

#include <re2/re2.h>

#include "base/code_points.hpp"
#include "base/regex.hpp"

namespace kelvane::capture {
namespace {

const RE2& ansi() {
  static const RE2 pattern(R"(\x1b\[[0-?]*[ -/]*[@-~])", base::regex::utf8_options());
  return pattern;
}

// Carriage returns, DEL and the controls 0x80 to 0x9F are dropped.
bool kept(char32_t c) {
  return c == U'\t' || c == U'\n' || (c >= 0x20 && c <= 0x7E) || c >= 0xA0;
}

}  // namespace

std::string clean_output(std::string_view text) {
  const std::string stripped =
      base::regex::replace_all(ansi(), text, [](const base::regex::Groups&) { return std::string(); });
  std::string out;
  out.reserve(stripped.size());
  std::size_t offset = 0;
  while (offset < stripped.size()) {
    const auto decoded = base::code_points::decode(stripped, offset);
    if (kept(decoded.code_point)) {
      if (decoded.valid) out.append(stripped, offset, decoded.length);
      else out += "\uFFFD";
    }
    offset += decoded.length;
  }
  return out;
}

}  // namespace kelvane::capture
