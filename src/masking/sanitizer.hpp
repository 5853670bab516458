#pragma once
// Keeping credentials out of everything shown, stored or logged about a command: argument
// lists, environment values, URLs inside texts and command output.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "masking/marks.hpp"

namespace kelvane::masking::sanitizer {

// A command's environment by variable name.
using Environment = std::map<std::string, std::string>;

// Whether a variable or option name is secret-bearing.
bool sensitive(std::string_view name);

// The text with a URL's password (any scheme) and, for web and database schemes, its sensitive
// query values replaced by "REDACTED"; byte for byte unchanged when nothing in it is secret.
std::string url_value(std::string_view text);

// Free text with URLs, sensitive long-option values and sensitive assignments masked.
std::string assignments(std::string_view text);

// One masked text for each argument; an argument equal to the value of a secret-bearing
// variable of the environment is masked whole. The command string of a shell started with -c
// (sh, bash, zsh, dash) is split into words by the shell's quoting rules, each simple command's
// words are masked as an argument list and written back where they stood, and the string then
// gets the free-text rule with quoted option names as well; a string that does not split gets
// that rule alone. A string with nothing secret in it comes back byte for byte.
std::vector<std::string> arguments(const std::vector<std::string>& argv, const Environment& env = {});

// How the secrets a command holds are found in output.
enum class SecretMatch {
  // Secrets of 8 bytes or more wherever they occur, shorter ones as whole tokens: for output
  // that is shown or written to a log.
  Shown,
  // Every secret only as a whole token: for deciding whether a value can be kept unchanged
  // (so PATH or HOME is not dropped because a secret happens to be part of it).
  WholeTokens,
};

// Command output masked by the free-text rules and by the secrets the command itself holds in
// its arguments and environment.
std::string output(std::string_view text, const std::vector<std::string>& argv, const Environment& env,
                   SecretMatch match = SecretMatch::Shown);

// One variable of a command's environment as it may be shown.
struct ShownVariable {
  std::string name;
  std::optional<std::string> value;  // none for a secret-bearing name
};

// The command's environment as it may be shown, in name order: a secret-bearing variable without
// its value, every other one with its value masked as the command's output is, so a secret the
// command holds elsewhere (another variable, an argument) is gone from it too.
std::vector<ShownVariable> environment(const std::vector<std::string>& argv, const Environment& env);

}  // namespace kelvane::masking::sanitizer
