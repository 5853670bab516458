#pragma once
// Regular-expression helpers over RE2: Unicode character classes spelled out (RE2's \w and \s
// are ASCII only) and replacement of every non-overlapping match through a callback.
#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::base::regex {

// Members of the Unicode White_Space property, for use inside a character class.
inline constexpr std::string_view kSpaceClass =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Unicode word characters (Alphabetic, marks, decimal digits, letter numbers, connector
// punctuation and the joiners), for use inside a character class.
inline constexpr std::string_view kWordClass =
    R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149})"
    R"(\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";

// Replaces `\w`, `\s`, `\S` (outside classes) and `[^\s...]` / `[\w...]` inside classes of a
// pattern written with Perl-style classes by the Unicode spellings above. Patterns given to it
// use `\w` and `\s` only in those places.
std::string unicode_pattern(std::string_view perl_style);

// Options for patterns that run over UTF-8 text with leftmost-first alternation.
RE2::Options utf8_options();

using Groups = std::vector<std::string_view>;  // group 0 is the whole match

// Replaces every non-overlapping match, searched left to right, by what `replace` returns for
// its groups (an unmatched optional group is an empty view). The search resumes at the end of
// each match.
std::string replace_all(const RE2& pattern, std::string_view text,
                        const std::function<std::string(const Groups&)>& replace);

}  // namespace kelvane::base::regex
