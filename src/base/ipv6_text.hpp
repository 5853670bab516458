#pragma once
// The text of an IPv6 address: its eight groups in lower-case hex, the first longest run of two or
// more zero groups written as "::".
#include <array>
#include <cstdint>
#include <string>

namespace kelvane::base {

std::string ipv6_text(const std::array<std::uint16_t, 8>& groups);

}  // namespace kelvane::base
