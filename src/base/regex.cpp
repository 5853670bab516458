/*
 * Prepares patterns for UTF-8 text and runs replacements with RE2. unicode_pattern rewrites a
 * pattern's source, utf8_options gives the settings to compile it with, and replace_all applies
 * the compiled pattern. No state is kept between calls.
 */
#include "base/regex.hpp"

namespace kelvane::base::regex {

std::string unicode_pattern(std::string_view perl_style) {
  std::string out;
  out.reserve(perl_style.size() * 4);
  // The spelled-out classes are bare member lists, so they need brackets of their own outside a
  // class and must not get them inside one: \w+ becomes [members]+, while [\w-] becomes
  // [members-].
  bool in_class = false;
  for (std::size_t i = 0; i < perl_style.size(); ++i) {
    const char c = perl_style[i];
    if (c == '\\' && i + 1 < perl_style.size()) {
      const char next = perl_style[++i];
      if (next == 'w' || next == 's') {
        const std::string_view spelled = next == 'w' ? kWordClass : kSpaceClass;
        if (in_class) {
          out += spelled;
        } else {
          out += '[';
          out += spelled;
          out += ']';
        }
      } else {
        // Other escapes are copied as a pair, so an escaped bracket never reaches the test below
        // and cannot switch in_class.
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

RE2::Options utf8_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_longest_match(false);
  // A pattern that fails to compile logs nothing; the RE2 object's ok() and error() tell.
  options.set_log_errors(false);
  return options;
}

std::string replace_all(const RE2& pattern, std::string_view text,
                        const std::function<std::string(const Groups&)>& replace) {
  const int count = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(count));
  Groups groups(static_cast<std::size_t>(count));
  std::string out;
  out.reserve(text.size());
  const re2::StringPiece input(text.data(), text.size());
  std::size_t position = 0;
  // The bound is inclusive so that an empty match at the very end is still found. Passing the
  // whole input with a start offset, not a substring, lets ^ and \b see the text before the
  // offset.
  while (position <= text.size() &&
         pattern.Match(input, position, text.size(), RE2::UNANCHORED, pieces.data(), count)) {
    const auto start = static_cast<std::size_t>(pieces[0].data() - text.data());
    const std::size_t end = start + pieces[0].size();
    for (int g = 0; g < count; ++g) {
      const auto& piece = pieces[static_cast<std::size_t>(g)];
      // groups is reused for each match, so unmatched slots are overwritten too; otherwise they
      // would still show the previous match's text.
      groups[static_cast<std::size_t>(g)] =
          piece.data() ? std::string_view(piece.data(), piece.size()) : std::string_view{};
    }
    out.append(text.substr(position, start - position));
    out += replace(groups);
    if (end == start) {  // an empty match: keep the next byte and move on
      // Without this step an empty match would repeat forever. Replacing x* by "-" in "ab" gives
      // "-a-b-", and position ends at 3.
      if (end < text.size()) out += text[end];
      position = end + 1;
    } else {
      position = end;
    }
  }
  // After an empty match at the end, position is one past the size, where substr would throw.
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

}  // namespace kelvane::base::regex
