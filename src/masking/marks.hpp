#pragma once
// The marks that stand in for secrets, and the test for text that holds them.
#include <string_view>

namespace kelvane::masking {

// Eight U+2022 bullets in place of a secret value.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// Four bullets: a text holding them is masked text, never executed or kept as an exact launch.
inline constexpr std::string_view kMaskMarker = "\u2022\u2022\u2022\u2022";
// In place of a password or a sensitive query value inside a URL.
inline constexpr std::string_view kUrlMask = "REDACTED";

inline bool masked(std::string_view text) { return text.find(kMaskMarker) != std::string_view::npos; }

}  // namespace kelvane::masking
