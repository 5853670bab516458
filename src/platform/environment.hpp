#pragma once
// This process's environment: as the "NAME=value" entries a child is given, the edits made to
// such a list, and the same variables by name, as a captured command holds them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

// The caller's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// Removes every entry of the variable `name`.
void unset_variable(std::vector<std::string>& environment, std::string_view name);
// Replaces (or adds) the variable `name`.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value);
// The value of `name` in an environment list.
std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name);

struct VariablesByName {
  std::map<std::string, std::string> variables;
  bool complete = true;  // false when an entry was left out for text that is not valid UTF-8
};

// Entries by name. An entry without "=" or with an empty name names no variable; of entries of one
// name the first counts, as a lookup in the list finds it; an entry whose text is not valid UTF-8
// is left out, since a capture holds text only and such a value could not be carried unchanged.
VariablesByName by_name(const std::vector<std::string>& environment);
// The caller's environment by name.
VariablesByName current_environment_by_name();

}  // namespace kelvane::platform
