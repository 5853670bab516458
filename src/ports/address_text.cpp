/*
 * Turns an address into text by one of three routes: dotted IPv4, IPv4-mapped IPv6 with a dotted
 * tail, or eight groups handed to the shared IPv6 formatter.
 */
#include "ports/address_text.hpp"

#include <fmt/format.h>

#include <array>

#include "base/ipv6_text.hpp"

namespace kelvane::ports {
namespace {

std::string dotted(const std::uint8_t* bytes) {
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

bool ipv4_mapped(const std::array<std::uint8_t, 16>& bytes) {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

}  // namespace

std::string address_text(const platform::IpAddress& address) {
  const auto& bytes = address.bytes;
  if (address.family == platform::IpAddress::Family::V4) return dotted(bytes.data());
  if (ipv4_mapped(bytes)) return "::ffff:" + dotted(bytes.data() + 12);

  std::array<std::uint16_t, 8> groups{};
  // Joins byte pairs high byte first: 0x20 and 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return base::ipv6_text(groups);
}

}  // namespace kelvane::ports
