#include "masking/url_mask.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "masking/marks.hpp"
#include "masking/sanitizer.hpp"

namespace kelvane::masking::url_mask {
namespace {

// Schemes whose query values are checked for sensitive names.
constexpr std::array kQuerySchemes{"http", "https", "mysql", "redis", "postgres", "postgresql"};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool scheme_char(char c) {
  return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> mask_userinfo_text(std::string_view text) {
  if (text.empty() || !ascii_alpha(text[0])) return std::nullopt;
  std::size_t index = 1;
  while (index < text.size() && scheme_char(text[index])) ++index;
  if (text.substr(index, 3) != "://") return std::nullopt;
  const std::size_t authority_start = index + 3;
  std::size_t authority_end = text.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  std::string masked(text.substr(0, authority_start + colon + 1));
  masked += kUrlMask;
  masked += text.substr(authority_start + at);
  return masked;
}

std::string mask(std::string_view text) {
  auto parsed = base::Url::parse(text);
  if (!parsed) {
    if (auto masked = mask_userinfo_text(text)) return *masked;
    return std::string(text);
  }
  base::Url& url = *parsed;
  bool changed = false;
  if (!url.password().empty() && url.set_password(kUrlMask)) changed = true;

  std::vector<std::pair<std::string, std::string>> pairs;
  bool query_scheme = false;
  for (const char* scheme : kQuerySchemes) query_scheme = query_scheme || url.scheme() == scheme;
  if (query_scheme && url.query()) {
    pairs = base::parse_form(*url.query());
    for (auto& [name, value] : pairs) {
      if (sanitizer::sensitive(name)) {
        value = kUrlMask;
        changed = true;
      }
    }
  }
  if (!changed) return std::string(text);
  if (!pairs.empty()) url.set_query_pairs(pairs);
  return url.serialize();
}

}  // namespace kelvane::masking::url_mask
