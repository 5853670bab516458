#pragma once
// One listening socket and what is known of the process that owns it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/boxed.hpp"
#include "records/display_launch_context.hpp"
#include "records/metadata_access.hpp"
#include "records/process_identity.hpp"
#include "records/project_identity.hpp"

namespace kelvane::records {

inline constexpr const char* kUnknownProcess = "Unknown process";
inline constexpr const char* kDefaultRestartReason =
    "The original environment and process supervisor cannot be safely reproduced.";

// The launch context and the project are large and set on few entries (after the scan, by the
// recovery service and the project engine), so they are held out of line: a scan builds, sorts and
// hands on entries of a few hundred bytes.
struct PortEntry {
  std::optional<records::MetadataAccess> metadataAccess;
  base::Boxed<records::DisplayLaunchContext> launch;
  base::Boxed<records::ProjectIdentity> project;
  std::optional<std::string> serviceName;
  std::string id;
  std::uint16_t port = 0;
  std::string protocol;  // "TCP" or "UDP"
  std::string address;
  std::optional<std::uint32_t> pid;
  std::string process = kUnknownProcess;
  std::vector<std::string> command;
  std::optional<std::string> executable;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> parentPid;
  std::optional<std::string> user;
  std::optional<std::uint64_t> startedAt;
  std::optional<std::uint64_t> memory;
  std::optional<float> cpu;
  bool system = true;
  bool isProtected = true;  // JSON key "protected"
  bool restartable = false;
  std::string restartReason = kDefaultRestartReason;
  bool permissionLimited = true;

  // The owner's identity: known only with a pid and a start second other than 0 (a zero start
  // names no one process). Every comparison of owners goes through it.
  std::optional<records::ProcessIdentity> identity() const {
    if (!pid || !startedAt || *startedAt == 0) return std::nullopt;
    return records::ProcessIdentity{*pid, *startedAt};
  }
  friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

// protocol:address:port:pid, the pid part empty when there is no owner.
std::string entry_id(std::string_view protocol, std::string_view address, std::uint16_t port,
                     std::optional<std::uint32_t> pid);

}  // namespace kelvane::records
