/*
 * Appends JSON tokens straight to the caller's string in call order, so the caller supplies the
 * braces, colons and commas between them. String values are scanned in runs: a stretch of ordinary
 * ASCII goes out in one append, then one escape, multi-byte character or replacement is written
 * and the scan resumes. Arrays just join elements that are already JSON text.
 */
#include "base/json_text.hpp"

#include <charconv>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kelvane::json::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Takes an unsigned byte so that bytes from 0x80 up do not compare as negative. 0x7F counts as
// plain and is copied unescaped.
bool plain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

void escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

}  // namespace

void null(std::string& out) { out += "null"; }

void boolean(std::string& out, bool value) { out += value ? "true" : "false"; }

void integer(std::string& out, std::uint64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room and ec needs no check.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Floats are rare in records; the tree writer's own shortest form keeps them identical.
void number(std::string& out, double value) { out += write(Ordered(value)); }

void string(std::string& out, std::string_view value) {
  out += '"';
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t end = at;
    while (end < value.size() && plain(static_cast<unsigned char>(value[end]))) ++end;
    out.append(value.data() + at, end - at);
    at = end;
    if (at == value.size()) break;
    const auto byte = static_cast<unsigned char>(value[at]);
    if (byte < 0x80) {
      escape(out, byte);
      ++at;
      continue;
    }
    std::size_t invalid_length = 0;
    // A length of 0 marks an ill-formed sequence; invalid_length then says how many bytes the
    // single replacement stands for.
    const std::size_t length = base::utf8_sequence_length(value, at, invalid_length);
    if (length > 0) {
      out.append(value.data() + at, length);
      at += length;
    } else {
      out += kReplacement;
      at += invalid_length;
    }
  }
  out += '"';
}

std::string array(const std::vector<std::string_view>& items) {
  // Two brackets plus one comma between neighbours: "1" and "23" need 2 + 1 + 3 = 6 bytes for
  // [1,23]. The empty case is separate because size() - 1 would wrap around.
  std::size_t length = 2 + (items.empty() ? 0 : items.size() - 1);
  for (const std::string_view item : items) length += item.size();
  std::string out;
  out.reserve(length);
  out += '[';
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index > 0) out += ',';
    out += items[index];
  }
  out += ']';
  return out;
}

}  // namespace kelvane::json::text
