#pragma once
// Which processes launched a port owner: its chain of same-user parents, read from
// a fresh process table, nearest first.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "records/port_entry.hpp"
#include "timeline/models.hpp"

namespace kelvane::timeline::ancestry {

inline constexpr std::size_t kMaxAncestors = 12;

// The user's own service manager (systemd --user of the same user). Like pid 1 it is
// where a launch ancestry ends: what it started was launched by the session, not by
// the manager.
bool user_service_manager(std::string_view name, const std::vector<std::string>& command,
                          std::optional<std::uint32_t> uid, std::uint32_t own_uid);

// Never fails: an empty list means nothing verifiable. Every doubt (unverifiable
// owner, vanished or reused parent, another user's process, pid 1, the user's service
// manager) ends the chain where it stands.
std::vector<models::Ancestor> ancestors(const records::PortEntry& owner);

}  // namespace kelvane::timeline::ancestry
