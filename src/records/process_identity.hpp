#pragma once
// A process told apart from any later process that reuses its pid.
#include <cstdint>
#include <functional>

namespace kelvane::records {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t startedAt = 0;  // whole seconds since the Unix epoch
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct ProcessIdentityHash {
  std::size_t operator()(const ProcessIdentity& identity) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{identity.pid} << 40) ^ identity.startedAt);
  }
};

}  // namespace kelvane::records
