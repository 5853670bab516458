#pragma once
// Keeping credentials out of everything shown, stored or logged about a command: argument
// lists, environment values, URLs inside texts and command output.
#include <string>
#include <string_view>
#include <vector>

#include "autopilot/capture.hpp"

namespace kelvane::recovery::sanitizer {

// Eight U+2022 bullets in place of a secret value.
inline constexpr std::string_view SECRET_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// Four bullets: a text holding them is masked text, never executed or kept as an exact launch.
inline constexpr std::string_view MASK_MARKER = "\u2022\u2022\u2022\u2022";
// In place of a password or a sensitive query value inside a URL.
inline constexpr std::string_view URL_MASK = "REDACTED";

inline bool masked(std::string_view text) { return text.find(MASK_MARKER) != std::string_view::npos; }

// Whether a variable or option name is secret-bearing.
bool sensitive(std::string_view name);

// The text with a URL's password (any scheme) and, for web and database schemes, its sensitive
// query values replaced by "REDACTED"; byte for byte unchanged when nothing in it is secret.
std::string url_value(std::string_view text);

// Free text with URLs, sensitive long-option values and sensitive assignments masked.
std::string assignments(std::string_view text);

// One masked text for each entry of the capture's argv.
std::vector<std::string> arguments(const autopilot::capture::Capture& capture);

// How the secrets a capture holds are found in output.
enum class SecretMatch {
  // Secrets of 8 bytes or more wherever they occur, shorter ones as whole tokens: for output
  // that is shown or written to a log.
  Shown,
  // Every secret only as a whole token: for deciding whether a value can be kept unchanged
  // (so PATH or HOME is not dropped because a secret happens to be part of it).
  WholeTokens,
};

// Command output masked by the free-text rules and by the secrets the capture itself holds.
std::string output(std::string_view text, const autopilot::capture::Capture& capture,
                   SecretMatch match = SecretMatch::Shown);

}  // namespace kelvane::recovery::sanitizer
