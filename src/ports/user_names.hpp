#pragma once
// Login names by uid, from the user database as it was read once.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types.hpp"

namespace kelvane::ports {

class UserNames {
 public:
  UserNames() = default;
  // Leaves out accounts whose shell ends in "/false" or "/uucico" and uids above 65535, and keeps
  // the first account of each login name.
  explicit UserNames(const std::vector<platform::UserAccount>& accounts);

  // The login name for the uid (the first kept account with it), else the uid in decimal.
  std::string name_for(std::uint32_t uid) const;

 private:
  std::unordered_map<std::uint32_t, std::string> names_;
};

}  // namespace kelvane::ports
