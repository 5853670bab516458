/*
 * Turns JSON text or an nlohmann value into a Value tree, reads typed C++ values out of that tree,
 * and writes JSON text. Parsing tries a quick reader first and falls back to a checked one, whose
 * result is final. The read overloads check the kind and then, for integers, the range, and set
 * the output only on success. Their failures name the value found and the type expected, and take
 * the value's end as their position, which Error::text appends when there is one.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json_parse.hpp"

namespace kelvane::json {

std::string write(const Ordered& value) {
  // An indent of -1 gives compact text on one line. The replace handler writes U+FFFD for
  // ill-formed UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Ordered f32(std::optional<float> value) {
  // JSON has no form for NaN or infinity, so both become null, like an absent value.
  if (!value || !std::isfinite(*value)) return nullptr;
  char buffer[64];
  // to_chars gives the shortest text that reads back as the same float. 0.1f becomes "0.1" and
  // then the double 0.1; a direct cast would be written as 0.10000000149011612.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
  if (ec != std::errc{}) return static_cast<double>(*value);
  // The shortest text for the float, read as a double, is written back by the
  // JSON writer as that same shortest text.
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

namespace {

// Copies a parsed tree by recursion, with the outermost value at depth 0. The depth limit bounds
// the stack used, and an error from any level is passed up unchanged, dropping the partly built
// tree.
std::expected<Value, std::string> convert(const nlohmann::json& parsed, std::size_t depth) {
  if (depth > kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
  Value value;
  switch (parsed.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      value.kind = Value::Kind::Boolean;
      value.boolean = parsed.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      value = reading::unsigned_value(parsed.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      value = reading::integer_value(parsed.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      value.kind = Value::Kind::Float;
      value.float_number = parsed.get<double>();
      // The text is kept beside the number because describe quotes it in messages.
      value.text = parsed.dump();
      break;
    case nlohmann::json::value_t::string:
      value.kind = Value::Kind::String;
      value.text = parsed.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      value.kind = Value::Kind::Array;
      for (const auto& item : parsed) {
        auto converted = convert(item, depth + 1);
        if (!converted) return converted;
        value.items.push_back(std::move(*converted));
      }
      break;
    case nlohmann::json::value_t::object:
      value.kind = Value::Kind::Object;
      for (const auto& [key, item] : parsed.items()) {
        auto converted = convert(item, depth + 1);
        if (!converted) return converted;
        value.members.push_back(Member{key, std::nullopt, std::move(*converted)});
      }
      break;
    case nlohmann::json::value_t::binary:
      return std::unexpected(std::string("binary values are not JSON"));
  }
  return value;
}

std::string position_suffix(const Position& at) {
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// A negative integer counts as the right type with a value out of range, while a fraction or a
// string is the wrong type. So for u8, -1 and 300 are invalid values and 1.5 is an invalid type.
template <class U>
Status read_unsigned(const Value& value, U& out, std::string_view expected) {
  if (value.kind == Value::Kind::Negative) return invalid_value(value, expected);
  if (value.kind != Value::Kind::Unsigned) return invalid_type(value, expected);
  // Compared before narrowing, since the cast alone would turn 300 into 44 for a u8.
  if (value.unsigned_number > std::numeric_limits<U>::max()) return invalid_value(value, expected);
  out = static_cast<U>(value.unsigned_number);
  return {};
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  // An empty result here is not yet an error: the whole text is read again by the checked reader,
  // which supplies the value or the message.
  if (auto value = reading::quick(text)) return std::move(*value);
  return reading::checked(text);
}

std::expected<Value, std::string> from_parsed(const nlohmann::json& value) { return convert(value, 0); }

std::string Error::text() const { return at ? message + position_suffix(*at) : message; }

std::string excerpt(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Counting lead bytes only keeps a multi-byte character whole.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // The count is compared before this character is added, so the cut falls where the first
    // character over the limit begins. Text of exactly kExcerptCharacters characters comes back
    // whole, without the ellipsis.
    if (characters++ == kExcerptCharacters) return std::string(text.substr(0, at)) + "…";
  }
  return std::string(text);
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
    case Value::Kind::Negative: return "integer `" + value.text + "`";
    case Value::Kind::Float: return "floating point `" + excerpt(value.text) + "`";
    // Shortened first and then written as JSON, so the closing quote is kept and quotes or control
    // characters inside are escaped.
    case Value::Kind::String: return "string " + write(Ordered(excerpt(value.text)));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Failure error_at(std::string message, const Value& at) { return Failure(Error{std::move(message), at.end}); }

Failure invalid_type(const Value& value, std::string_view expected) {
  return error_at("invalid type: " + describe(value) + ", expected " + std::string(expected), value);
}

Failure invalid_value(const Value& value, std::string_view expected) {
  return error_at("invalid value: " + describe(value) + ", expected " + std::string(expected), value);
}

Failure invalid_length(std::size_t length, std::string_view expected, const Value& at) {
  return error_at("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

Status read(const Value& value, std::string& out) {
  if (value.kind != Value::Kind::String) return invalid_type(value, "a string");
  out = value.text;
  return {};
}

Status read(const Value& value, bool& out) {
  if (value.kind != Value::Kind::Boolean) return invalid_type(value, "a boolean");
  out = value.boolean;
  return {};
}

Status read(const Value& value, std::uint8_t& out) { return read_unsigned(value, out, "u8"); }
Status read(const Value& value, std::uint16_t& out) { return read_unsigned(value, out, "u16"); }
Status read(const Value& value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }
Status read(const Value& value, std::uint64_t& out) { return read_unsigned(value, out, "u64"); }

Status read(const Value& value, std::int32_t& out) {
  if (value.kind != Value::Kind::Unsigned && value.kind != Value::Kind::Negative) return invalid_type(value, "i32");
  std::int64_t wide = 0;
  // The kind is already known to be an integer, so this fails only for a number above the int64
  // maximum. Its error is replaced because it would name i64 instead of i32.
  if (!read(value, wide)) return invalid_value(value, "i32");
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
    return invalid_value(value, "i32");
  out = static_cast<std::int32_t>(wide);
  return {};
}

Status read(const Value& value, std::int64_t& out) {
  if (value.kind == Value::Kind::Negative) {
    out = value.negative_number;
    return {};
  }
  if (value.kind != Value::Kind::Unsigned) return invalid_type(value, "i64");
  // The unsigned kind covers the full 64 bits, so its upper half has no int64 counterpart and is
  // refused before the cast.
  if (value.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return invalid_value(value, "i64");
  out = static_cast<std::int64_t>(value.unsigned_number);
  return {};
}

Status read(const Value& value, double& out) {
  switch (value.kind) {
    // Integers are accepted where a double is expected, so 1 reads as 1.0. Beyond 2^53 the
    // conversion may round to a neighbouring value.
    case Value::Kind::Unsigned: out = static_cast<double>(value.unsigned_number); return {};
    case Value::Kind::Negative: out = static_cast<double>(value.negative_number); return {};
    case Value::Kind::Float: out = value.float_number; return {};
    default: return invalid_type(value, "f64");
  }
}

Status read(const Value& value, float& out) {
  double wide = 0;
  // The kinds are checked here so that the error names f32; the double overload would name f64.
  if (value.kind != Value::Kind::Unsigned && value.kind != Value::Kind::Negative &&
      value.kind != Value::Kind::Float)
    return invalid_type(value, "f32");
  // The status can be ignored, because the double overload succeeds for all three kinds let
  // through above.
  read(value, wide);
  out = static_cast<float>(wide);
  return {};
}

}  // namespace kelvane::json
