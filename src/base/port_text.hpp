#pragma once
// Port numbers written in command arguments and environment values.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane::base {

// An optional "+" and one or more ASCII digits worth at most 65,535 (0 included).
inline std::optional<std::uint16_t> port_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65'535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace kelvane::base
