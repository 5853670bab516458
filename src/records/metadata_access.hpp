#pragma once
// How far one detail of a process could be read.
#include <cstdint>

namespace kelvane::records {

enum class AccessState : std::uint8_t { Available, PermissionDenied, ProtectedResource, Unsupported, Unknown };

// One access state for each of the three details of a port entry's owner.
struct MetadataAccess {
  AccessState cwd = AccessState::Unknown;
  AccessState executable = AccessState::Unknown;
  AccessState command = AccessState::Unknown;
  friend bool operator==(const MetadataAccess&, const MetadataAccess&) = default;
};

}  // namespace kelvane::records
