#pragma once
// Masking one URL: its password, whatever the scheme, and the sensitive values of its query for
// the web and database schemes.
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::masking::url_mask {

// The text with the secrets of the URL it holds replaced by "REDACTED"; unchanged, byte for
// byte, when it is no URL or holds nothing secret. A URL the parser refuses (a multi-host
// database URL, say) still has the password of its user information masked by its text.
std::string mask(std::string_view text);

// The text with the password of a "scheme://user:password@..." prefix replaced, read without a
// URL parser; none when there is no such password.
std::optional<std::string> mask_userinfo_text(std::string_view text);

}  // namespace kelvane::masking::url_mask
