/*
 * Writes an IPv6 address in two passes, first finding the zero run to shorten and then printing
 * the groups around it.
 */
#include "base/ipv6_text.hpp"

#include <fmt/format.h>

namespace kelvane::base {

std::string ipv6_text(const std::array<std::uint16_t, 8>& groups) {
  int best_start = -1;
  // Starting at 1 with a strict comparison leaves a lone zero group as "0" and keeps the first of
  // equally long runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    // No colon is added after "::", so 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1".
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

}  // namespace kelvane::base
