#include "autopilot/detector.hpp"

#include <re2/re2.h>

#include <set>
#include <string>

#include "base/port_text.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"

namespace kelvane::autopilot::detector {
namespace {

namespace regex = base::regex;

// `\s` as the Unicode White_Space class and `\d` as any decimal digit: RE2's own are ASCII only.
std::string unicode_classes(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 's') {
        out += '[';
        out += regex::kSpaceClass;
        out += ']';
      } else if (next == 'd') {
        out += R"(\p{Nd})";
      } else {
        out += '\\';
        out += next;
      }
      continue;
    }
    out += pattern[i];
  }
  return out;
}

const RE2& ansi() {
  static const RE2 pattern(R"(\x1b\[[0-?]*[ -/]*[@-~])", regex::utf8_options());
  return pattern;
}

const RE2& conflict() {
  static const RE2 pattern(
      unicode_classes(R"((?i)EADDRINUSE|address\s+already\s+in\s+use|port\s+\d+\s+(?:is\s+)?already\s+in\s+use)"),
      regex::utf8_options());
  return pattern;
}

// Port numbers: group 1 after the word "port", group 2 after an address and a colon. The word
// boundaries the search needs (before "port", after either number) are Unicode ones, which RE2
// cannot express, so they are left out here and checked by `bounded`.
const RE2& port() {
  static const RE2 pattern(
      unicode_classes(R"((?i)port\s*[:=]?\s*['"]?(\d{1,5})|(?:\[[0-9a-f:%]+\]|(?:\d{1,3}\.){3}\d{1,3}|localhost|::):(\d{1,5}))"),
      regex::utf8_options());
  return pattern;
}

bool word_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return false;
  const auto c = base::unicode::next_code_point(text, offset);
  return c && base::unicode::is_word(*c);
}

// Whether the code point that ends just before `offset` is a word character.
bool word_before(std::string_view text, std::size_t offset) {
  if (offset == 0) return false;
  std::size_t start = offset - 1;
  while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  const auto c = base::unicode::next_code_point(text, at);
  return c && at == offset && base::unicode::is_word(*c);
}

std::size_t next_start(std::string_view text, std::size_t offset) {
  std::size_t at = offset;
  (void)base::unicode::next_code_point(text, at);
  return at > offset ? at : offset + 1;
}

// The text from the start of the first conflict report: at most kWindowLines lines, a carriage
// return before a line feed dropped, joined again with line feeds.
std::string window_from(std::string_view text, std::size_t start) {
  std::string window;
  std::size_t at = start;
  for (std::size_t lines = 0; lines < kWindowLines && at < text.size(); ++lines) {
    const std::size_t feed = text.find('\n', at);
    std::string_view line = text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (lines > 0) window += '\n';
    window += line;
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  return window;
}

bool contains_ascii_case_insensitive(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_needle.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower_needle[k]) break;
      ++k;
    }
    if (k == lower_needle.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint16_t> detect(std::string_view output, bool failed) {
  if (!failed) return std::nullopt;
  const std::string text = regex::replace_all(ansi(), output, [](const regex::Groups&) { return std::string(); });
  if (text.find("bind EADDRINUSE") != std::string::npos) return std::nullopt;
  // No letter lower-cases to u, d or p but its ASCII capital, so an ASCII fold is the full one here.
  if (contains_ascii_case_insensitive(text, "udp")) return std::nullopt;

  re2::StringPiece report;
  if (!conflict().Match(text, 0, text.size(), RE2::UNANCHORED, &report, 1)) return std::nullopt;
  const std::string window = window_from(text, static_cast<std::size_t>(report.data() - text.data()));

  std::set<std::uint16_t> ports;
  re2::StringPiece groups[3];
  const re2::StringPiece input(window);
  std::size_t position = 0;
  while (position < window.size() &&
         port().Match(input, position, window.size(), RE2::UNANCHORED, groups, 3)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - window.data());
    const bool after_word = groups[1].data() != nullptr;
    const re2::StringPiece digits = after_word ? groups[1] : groups[2];
    const auto digits_end = static_cast<std::size_t>(digits.data() - window.data()) + digits.size();
    const bool bounded = !word_at(window, digits_end) && !(after_word && word_before(window, start));
    if (!bounded) {
      // No other match can begin here: try again from the next character.
      position = next_start(window, start);
      continue;
    }
    // Digits of other scripts match \d but are no port number.
    if (const auto value = base::port_digits(std::string_view(digits.data(), digits.size())); value && *value != 0)
      ports.insert(*value);
    position = start + groups[0].size();
  }
  if (ports.size() != 1) return std::nullopt;
  return *ports.begin();
}

}  // namespace kelvane::autopilot::detector
