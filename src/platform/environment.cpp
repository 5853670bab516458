/*
 * Copies the process's variables into a list of strings and edits or searches that list, so an
 * edit here never changes the process itself. Removal, replacement and lookup share one test of
 * whether an entry belongs to a name, while by_name splits entries on its own.
 */
#include "platform/environment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"

extern char** environ;

namespace kelvane::platform {
namespace {

// The size check keeps the index in range, and the '=' check stops PATH from matching "PATHX=1".
bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void unset_variable(std::vector<std::string>& environment, std::string_view name) {
  std::erase_if(environment, [&](const std::string& entry) { return names_variable(entry, name); });
}

void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  // Clearing first leaves exactly one entry for the name, even if the list held duplicates.
  unset_variable(environment, name);
  environment.push_back(fmt::format("{}={}", name, value));
}

std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment)
    if (names_variable(entry, name)) return entry.substr(name.size() + 1);
  return std::nullopt;
}

VariablesByName by_name(const std::vector<std::string>& environment) {
  VariablesByName result;
  for (const std::string_view entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    if (!base::is_valid_utf8(entry)) {
      result.complete = false;
      continue;
    }
    // emplace keeps an existing key, so the first entry wins. The split is at the first '=':
    // "A=b=c" gives A the value "b=c".
    result.variables.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  return result;
}

VariablesByName current_environment_by_name() { return by_name(current_environment()); }

}  // namespace kelvane::platform
