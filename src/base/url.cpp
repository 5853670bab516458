/*
 * Parses an absolute URL into its components, normalises and percent-encodes them, and writes them
 * back as text. UrlParser turns the input into code points, and run() feeds them through a state
 * machine that fills one Url; hosts go to parse_host(), which chooses between IPv6, opaque, IPv4
 * and domain handling. Errors come back as message strings and the half-filled Url is discarded.
 * The setters encode with the same sets as the parser, so a changed component looks like a parsed
 * one. The form functions work on bytes and do not need a parsed URL.
 */
#include "base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/ipv6_text.hpp"
#include "base/split.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kelvane::base {
namespace {

using CodePoints = std::u32string;
// Unicode ends at 0x10FFFF, so this value cannot equal a decoded character and a read past the end
// needs no separate bounds test.
constexpr char32_t kEnd = 0xFFFFFFFF;  // past the last code point

// ---- percent-encode sets ---------------------------------------------------------------------------

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Controls, DEL and non-ASCII are encoded whatever the set; the cases only add printable ASCII.
// '%' is listed by Component and Form alone, so existing escapes pass through the other sets
// unchanged: "%20" in a path stays "%20" and does not become "%2520".
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any_of = [c](std::u32string_view chars) { return chars.find(c) != std::u32string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any_of(U" \"<>`");
    case EncodeSet::Query:
      return any_of(U" \"#<>");
    case EncodeSet::SpecialQuery:
      // The apostrophe is the one addition to Query: "a'b" becomes "a%27b" in an http query but
      // stays as it is under a non-special scheme.
      return any_of(U" \"#<>'");
    case EncodeSet::Path:
      return any_of(U" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any_of(U" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
      return any_of(U" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::Form:
      return any_of(U" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

void append_escaped_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// What in_set() lets through is printable ASCII, so the cast to char loses nothing. Other
// characters are escaped per UTF-8 byte: U+00E9 gives "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  unicode::append_utf8(bytes, c);
  for (unsigned char byte : bytes) append_escaped_byte(out, byte);
}

std::string encode(const CodePoints& text, EncodeSet set) {
  std::string out;
  for (char32_t c : text) append_encoded(out, c, set);
  return out;
}

CodePoints decode_utf8(std::string_view text) {
  CodePoints out;
  // A code point takes at least one byte, so the byte count is an upper limit and the loop does
  // not reallocate.
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) out.push_back(unicode::next_code_point(text, offset).value_or(unicode::kReplacement));
  return out;
}

std::string to_utf8(const CodePoints& text) {
  std::string out;
  for (char32_t c : text) unicode::append_utf8(out, c);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The comparison is exact, so the scheme must already be in lower case, as the Scheme state leaves
// it. The answer changes several rules: a backslash acts as a slash, the host is a domain instead
// of an opaque string, and the path is never empty.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- hosts -------------------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal. Nothing when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // The size test keeps a lone "0" decimal, while "010" is read as octal 8.
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" or "0X" is empty at this point, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap is close to 2^40, above the largest limit parse_ipv4() compares with (2^32), so a
    // capped number is still refused there. Multiplying it by 16 for one more digit stays far
    // inside 64 bits.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too large either way
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, ".");
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, ".");
  // One trailing dot is allowed, as in ends_in_a_number(): "1.2.3.4." has four parts, not five.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Reads the text between the brackets. piece_index is the next of the eight 16-bit pieces to fill,
// and compress is the index just after "::", or -1 while none was seen. The array starts zeroed,
// so pieces covered by "::" need no writing.
std::expected<std::string, std::string> parse_ipv6(const CodePoints& input) {
  const auto failure = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEnd; };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return failure();
    pointer += 2;
    // The "::" itself takes up one zero piece, so compress names the first piece after it.
    compress = ++piece_index;
  }
  while (at(pointer) != kEnd) {
    if (piece_index == 8) return failure();
    if (at(pointer) == ':') {
      // With a second "::" it would be unclear how many zeros each one stands for.
      if (compress != -1) return failure();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A fifth hex digit is left unread and then fails below, being neither ':' nor the end.
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return failure();
      // The digits just read belong to a dotted IPv4 tail, so they are read again from their start
      // as decimal.
      pointer -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so at most six may be taken before it.
      if (piece_index > 6) return failure();
      int numbers_seen = 0;
      while (at(pointer) != kEnd) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return failure();
        }
        if (!is_ascii_digit(at(pointer))) return failure();
        while (is_ascii_digit(at(pointer))) {
          const int number = static_cast<int>(at(pointer) - '0');
          // A zero followed by another digit is refused: "0" passes, "01" does not. Checking
          // against 255 after each digit also keeps the value small.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return failure();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return failure();
          ++pointer;
        }
        // Two decimal numbers share a piece, the first moving into the high byte: 192 and 168 give
        // 0xC0 * 0x100 + 0xA8 = 0xC0A8. The index moves on only after the second and fourth
        // number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // Refuses a single ':' at the end, as in "1:". In "1::" another ':' follows, which the top
      // of the loop handles.
      if (at(pointer) == kEnd) return failure();
    } else if (at(pointer) != kEnd) {
      return failure();
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end of the array, last one first, leaving zeros
    // between. For "1::2", compress is 2 and piece_index is 3, so a single swap exchanges
    // address[2] and address[7].
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure();
  }

  return "[" + ipv6_text(address) + "]";
}

// Domain to ASCII (UTS #46, non-transitional, hyphens and DNS lengths not checked).
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  // These characters map to themselves, so ICU can be skipped. Upper case does not qualify because
  // it must be lowered, and a name with an "xn--" label goes through ICU to have its Punycode
  // checked.
  const bool plain_ascii = std::ranges::all_of(domain, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  const bool has_punycode = domain.starts_with("xn--") || domain.find(".xn--") != std::string::npos;
  if (plain_ascii && !has_punycode) return domain;

  UErrorCode status = U_ZERO_ERROR;
  // Opened by the first call that needs it and kept for the life of the process. If opening fails,
  // the null pointer is kept too, and later calls that get this far fail the same way.
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) return std::unexpected("invalid international domain name");
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of that size.
  // The status must be cleared first, because ICU functions return at once when it already holds a
  // failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  // Tolerated so that international names get the same leniency as the plain ASCII shortcut above,
  // which looks at neither label lengths, empty labels nor hyphen positions.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::unexpected("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  // The mapping can delete characters: a host made only of soft hyphens (U+00AD) ends up empty.
  if (out.empty()) return std::unexpected("empty host");
  return out;
}

// A bracketed host is IPv6 under any scheme. An opaque host, used for non-special schemes, keeps
// its case and its escapes and is never read as IPv4 or mapped by IDNA.
std::expected<std::string, std::string> parse_host(const CodePoints& input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char32_t c : input)
      if (is_forbidden_host_code_point(c)) return std::unexpected("invalid domain character");
    return encode(input, EncodeSet::C0Control);
  }
  // Decoding comes before mapping and checking, so escapes cannot hide a character:
  // "ex%61mple.com" becomes "example.com", while "a%2Fb" becomes "a/b" and fails the loop below.
  const std::string domain = lossy_utf8(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return std::unexpected("invalid domain character");
  // Tested on the mapped name, so digits that IDNA turns into ASCII, such as full-width ones, also
  // count as an IPv4 address.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths -------------------------------------------------------------------------------------------

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(static_cast<unsigned char>(x)) == ascii_lower(static_cast<unsigned char>(y));
         });
}

// Segments are compared after path encoding, which leaves '%' alone, so an escaped dot arrives as
// "%2e" or "%2E" and must be recognised in that form. Otherwise it would be stored as an ordinary
// name.
bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_ascii_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

bool is_normalized_windows_drive_letter(std::string_view segment) {
  return segment.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(segment[0])) && segment[1] == ':';
}

}  // namespace

// ---- the parser --------------------------------------------------------------------------------------

class UrlParser {
 public:
  // Controls and spaces are trimmed at the two ends only, while tabs and line breaks are dropped
  // everywhere, even inside the scheme or host. The states therefore never see them.
  explicit UrlParser(std::string_view text) {
    CodePoints all = decode_utf8(text);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && all[begin] <= 0x20) ++begin;
    while (end > begin && all[end - 1] <= 0x20) --end;
    for (std::size_t i = begin; i < end; ++i)
      if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r') input_.push_back(all[i]);
  }

  std::expected<Url, std::string> run();

 private:
  enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  char32_t at(std::size_t i) const { return i < input_.size() ? input_[i] : kEnd; }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.segments_.size() == 1 && is_normalized_windows_drive_letter(url_.segments_[0]))
      return;
    if (!url_.segments_.empty()) url_.segments_.pop_back();
  }

  // At "?" or "#": starts the URL's query or fragment and moves to its state.
  bool starts_query_or_fragment(char32_t c, State& state) {
    if (c == '?') {
      url_.query_ = std::string();
      state = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  }

  // The host in `buffer` parsed into the URL, and the buffer emptied. A file URL (whose host is read
  // in the file host state alone) names no host with "localhost".
  std::expected<void, std::string> take_host(CodePoints& buffer) {
    auto host = parse_host(buffer, !special());
    if (!host) return std::unexpected(host.error());
    url_.host_ = url_.scheme_ == "file" && *host == "localhost" ? std::string() : std::move(*host);
    buffer.clear();
    return {};
  }

  CodePoints input_;
  Url url_;
};

// Handles one code point per turn. The loop advances the pointer after each case, so a case that
// wants the next state to see the same code point steps back by one first. The buffer collects the
// current component and has to be emptied before another state fills it. The result is moved out
// of the parser, so run() is good for one call.
std::expected<Url, std::string> UrlParser::run() {
  State state = State::SchemeStart;
  CodePoints buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  std::size_t pointer = 0;
  // At a slash (a backslash too where `backslash`) moves on to `next`; else reads the same code
  // point again in the path state.
  const auto slash_or_path = [&](char32_t c, bool backslash, State next) {
    if (c == '/' || (backslash && c == '\\')) {
      state = next;
    } else {
      state = State::Path;
      --pointer;
    }
  };

  for (;; ++pointer) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::SchemeStart:
        if (c != kEnd && is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          return fail("relative URL without a base");
        }
        break;

      case State::Scheme:
        if (c != kEnd && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme_ = to_utf8(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            // Without a slash after the colon, as in "mailto:x", the rest is kept as one string
            // and never split into segments.
            url_.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          return fail("relative URL without a base");
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer + 1) == '/')
          ++pointer;
        else
          --pointer;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        slash_or_path(c, false, State::Authority);
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(buffer.begin(), {U'%', U'4', U'0'});
          at_sign_seen = true;
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            // "%40" inserted above is already encoded; '%' is outside the userinfo set.
            if (buffer[i] == ':' && !password_token_seen) {
              // Only the first ':' separates name and password. Later ones are encoded into the
              // password, so "u:p:q@" gives "p%3Aq". The flag outlives this buffer, so text before
              // a further '@' also joins the password.
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, buffer[i], EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          // What was collected after the last '@' is the host and port, so it is read again. With
          // "b.c" in the buffer and the pointer on the '/', going back 4 and then forward 1 lands
          // on 'b'.
          pointer -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          if (auto taken = take_host(buffer); !taken) return std::unexpected(taken.error());
          state = State::Port;
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer;
          if (special() && buffer.empty()) return fail("empty host");
          if (auto taken = take_host(buffer); !taken) return std::unexpected(taken.error());
          state = State::PathStart;
        } else {
          // Inside brackets a ':' belongs to the IPv6 address; in "[::1]:80" only the one after
          // ']' starts the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (c != kEnd && is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) return fail("invalid port number");
            }
            const auto fallback = default_port(url_.scheme_);
            if (fallback && *fallback == port)
              url_.port_.reset();
            else
              url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::File:
        url_.host_ = std::string();
        slash_or_path(c, true, State::FileSlash);
        break;

      case State::FileSlash:
        slash_or_path(c, true, State::FileHost);
        break;

      case State::FileHost:
        if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (buffer.size() == 2 && is_ascii_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|')) {
            state = State::Path;  // a drive letter, not a host
            pointer -= buffer.size();
            buffer.clear();
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::PathStart;
          } else {
            if (auto taken = take_host(buffer); !taken) return std::unexpected(taken.error());
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (!starts_query_or_fragment(c, state) && c != kEnd) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path:
        if (c == kEnd || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          const std::string segment = [&] {
            std::string out;
            for (char32_t x : buffer) append_encoded(out, x, EncodeSet::Path);
            return out;
          }();
          if (is_double_dot(segment)) {
            shorten_path();
            // A dot segment at the end leaves an empty segment behind so that the path still ends
            // in a slash: "/a/b/.." becomes "a" and "", written "/a/". When a slash follows, the
            // next segment takes that place.
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url_.segments_.emplace_back();
          } else if (!is_single_dot(segment)) {
            // A first segment such as "C|" in a file URL is stored as "C:", the only form that
            // shorten_path() recognises as a drive letter.
            std::string kept = segment;
            if (url_.scheme_ == "file" && url_.segments_.empty() && kept.size() == 2 &&
                is_ascii_alpha(static_cast<unsigned char>(kept[0])) && kept[1] == '|')
              kept[1] = ':';
            url_.segments_.push_back(std::move(kept));
          }
          buffer.clear();
          // After a slash this changes nothing, and the path state goes on with the next segment.
          starts_query_or_fragment(c, state);
        } else {
          buffer.push_back(c);
        }
        break;

      case State::OpaquePath:
        if (!starts_query_or_fragment(c, state) && c != kEnd) {
          // Only controls and non-ASCII characters are escaped here; quotes and inner spaces stay
          // as written.
          append_encoded(*url_.opaque_path_, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEnd) {
          *url_.query_ += encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          starts_query_or_fragment(c, state);  // at "#" or the end
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Fragment:
        if (c != kEnd) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    // A state that stepped back at the end hands the end to the next state.
    if (c == kEnd && pointer >= input_.size()) break;
  }
  return std::move(url_);
}

// ---- Url -----------------------------------------------------------------------------------------------

std::expected<Url, std::string> Url::parse(std::string_view input) { return UrlParser(input).run(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : segments_) {
    // The slash goes before each segment, so a trailing empty one yields a trailing slash, and a
    // URL without segments yields an empty path.
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without a host, a path starting with "//" would be read back as an authority. The segments
    // "" and "b" are therefore written as "foo:/.//b", and parsing drops the single dot again.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

bool Url::set_username(std::string_view value) {
  // Credentials need a non-empty host and have no place in a file URL; in these cases nothing
  // changes and the caller gets false.
  if (!host_ || host_->empty() || scheme_ == "file") return false;
  username_ = encode(decode_utf8(value), EncodeSet::Userinfo);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (!host_ || host_->empty() || scheme_ == "file") return false;
  password_ = encode(decode_utf8(value), EncodeSet::Userinfo);
  return true;
}

void Url::set_query(std::optional<std::string_view> value) {
  if (!value) {
    query_.reset();
    return;
  }
  // One leading '?' is taken as the separator and dropped. An empty value or a lone "?" leaves an
  // empty query, serialised as a bare "?", whereas no value removes it.
  if (!value->empty() && value->front() == '?') value->remove_prefix(1);
  query_ = encode(decode_utf8(*value), is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

// Replaces the whole query. The pairs use form encoding, where a space becomes '+', while
// set_query() writes it as "%20".
void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty())
    query_.reset();
  else
    query_ = serialize_form(pairs);
}

void Url::set_fragment(std::optional<std::string_view> value) {
  if (!value) {
    fragment_.reset();
    return;
  }
  // Follows set_query(): one leading '#' is the separator, and a value that is then empty still
  // leaves a bare "#".
  if (!value->empty() && value->front() == '#') value->remove_prefix(1);
  fragment_ = encode(decode_utf8(*value), EncodeSet::Fragment);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Reached by "file" too, which is special but has no port of its own.
  return std::nullopt;
}

// ---- forms and percent-decoding ------------------------------------------------------------------------

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands: "%zz" and a final "%4" stay
    // unchanged. The result is raw bytes and may be ill-formed UTF-8, which is why callers here
    // pass it to lossy_utf8().
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode_piece = [](std::string_view piece) {
    std::string spaced(piece);
    // Must come before percent-decoding, or an escaped plus would turn into a space as well:
    // "a+b%2Bc" decodes to "a b+c".
    std::ranges::replace(spaced, '+', ' ');
    return lossy_utf8(percent_decode(spaced));
  };
  for (const std::string_view piece : split(query, "&")) {
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c". A piece without one gets an
    // empty value, which makes "a" and "a=" equal.
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos)
      pairs.emplace_back(decode_piece(piece), std::string());
    else
      pairs.emplace_back(decode_piece(piece.substr(0, equals)), decode_piece(piece.substr(equals + 1)));
  }
  return pairs;
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto append = [](std::string& out, std::string_view text) {
    // Escaping runs over UTF-8 bytes and keeps only letters, digits and "*-._". The pair "a b",
    // "c&d" is written as "a+b=c%26d", which parse_form() turns back into the same pair.
    for (unsigned char byte : text) {
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
          byte == '*' || byte == '-' || byte == '.' || byte == '_')
        out.push_back(static_cast<char>(byte));
      else if (byte == ' ')
        out.push_back('+');
      else
        append_escaped_byte(out, byte);
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A written pair contributes at least its '=', so the test also works after a pair whose name
    // and value are both empty.
    if (!out.empty()) out.push_back('&');
    append(out, lossy_utf8(name));
    out.push_back('=');
    append(out, lossy_utf8(value));
  }
  return out;
}

}  // namespace kelvane::base
