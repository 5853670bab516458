/*
 * Answers uid lookups from a map filled once in the constructor, so an account added later shows
 * as its number.
 */
#include "ports/user_names.hpp"

#include <unordered_set>

namespace kelvane::ports {

UserNames::UserNames(const std::vector<platform::UserAccount>& accounts) {
  std::unordered_set<std::string> seen_names;
  for (const platform::UserAccount& account : accounts) {
    if (account.shell.ends_with("/false") || account.shell.ends_with("/uucico")) continue;
    if (account.uid > 65535) continue;
    // The name is claimed only after the filters above, so a skipped account leaves it free for a
    // later one.
    if (!seen_names.insert(account.name).second) continue;
    names_.emplace(account.uid, account.name);  // the first account with a uid wins
  }
}

std::string UserNames::name_for(std::uint32_t uid) const {
  const auto found = names_.find(uid);
  return found != names_.end() ? found->second : std::to_string(uid);
}

}  // namespace kelvane::ports
