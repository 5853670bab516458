#pragma once
// JSON for every record of the system.
//
// Writing: records build an ordered nlohmann value (keys in declared order) and
// `write` turns it into compact text, replacing invalid UTF-8 instead of failing.
//
// Reading: `parse` turns text into a `Value` that keeps every member (duplicates
// included) and the position where each key and value ended, so record readers can
// refuse repeated keys and report " at line L column C". Values converted from an
// already parsed nlohmann value (command arguments) carry no positions and their
// errors carry no suffix. Plain values are read here; records are described once by
// the field lists of base/json_record.hpp, which read and write them with the
// reader's messages ("missing field `x`", "duplicate field `x`", "invalid type: ...").
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/boxed.hpp"

namespace kelvane::json {

using Ordered = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string write(const Ordered& value);

// A 32-bit float as the shortest number that reads back as the same float;
// NaN and the infinities become null.
Ordered f32(std::optional<float> value);

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Member;

// A parsed JSON value.
struct Value {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t negative_number = 0;
  double float_number = 0;
  std::string text;  // a string's content, or a number's text as written
  std::vector<Value> items;
  std::vector<Member> members;
  std::optional<Position> end;  // where reading stopped after this value

  bool is_null() const { return kind == Kind::Null; }
  friend bool operator==(const Value&, const Value&) = default;
};

struct Member {
  std::string key;
  std::optional<Position> key_end;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON document (surrounding whitespace allowed, nothing after it).
std::expected<Value, std::string> parse(std::string_view text);
// Converts an already parsed value (no positions).
std::expected<Value, std::string> from_parsed(const nlohmann::json& value);

// A reading failure: the message and, for text input, where reading stopped.
struct Error {
  std::string message;
  std::optional<Position> at;
  std::string text() const;
};

// The outcome of reading one value: nothing, or the error.
using Status = std::expected<void, Error>;
using Failure = std::unexpected<Error>;

// A text quoted in a message, cut after kExcerptCharacters characters (then ending in "…"), so
// that an error never repeats a huge value whole.
inline constexpr std::size_t kExcerptCharacters = 100;
std::string excerpt(std::string_view text);

// Descriptions used in messages; quoted values are excerpts.
std::string describe(const Value& value);  // "string \"x\"", "integer `5`", "map", ...
Failure invalid_type(const Value& value, std::string_view expected);
Failure invalid_value(const Value& value, std::string_view expected);
Failure invalid_length(std::size_t length, std::string_view expected, const Value& at);
Failure error_at(std::string message, const Value& at);

// Readers for plain values. Records add their own `read(const Value&, Record&)`
// next to the record, found by argument-dependent lookup.
Status read(const Value& value, std::string& out);
Status read(const Value& value, bool& out);
Status read(const Value& value, std::uint8_t& out);
Status read(const Value& value, std::uint16_t& out);
Status read(const Value& value, std::uint32_t& out);
Status read(const Value& value, std::uint64_t& out);
Status read(const Value& value, std::int32_t& out);
Status read(const Value& value, std::int64_t& out);
Status read(const Value& value, float& out);
Status read(const Value& value, double& out);

// A unit enumeration is described once by its texts: a `variants(E)` function beside the
// enumeration returns them, and that one table reads it, writes it and names it.
template <class E>
struct Variants {
  std::string_view name;  // messages say "enum <name>"
  std::span<const std::pair<std::string_view, E>> texts;
  bool unit_objects = false;  // an object whose only key is a text and whose value is null reads too
};

template <class E>
concept Enumerated = std::is_enum_v<E> && requires(E value) {
  { variants(value) } -> std::same_as<Variants<E>>;
};

// Containers of readable values and enumerations; declared together so that each finds the others.
template <Enumerated E>
Status read(const Value& value, E& out);
template <Enumerated E>
std::string_view enum_text(E value);  // the value's text, empty for a value without one
template <class T>
Status read(const Value& value, std::optional<T>& out);
template <class T>
Status read(const Value& value, base::Boxed<T>& out);
template <class T>
Status read(const Value& value, std::vector<T>& out);
template <class T>
Status read(const Value& value, std::map<std::string, T>& out);
template <class A, class B>
Status read(const Value& value, std::pair<A, B>& out);

namespace detail {
// An optional or a box: empty for null, else the value read.
template <class T, class Maybe>
Status read_maybe(const Value& value, Maybe& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto status = read(value, inner); !status) return status;
  out = std::move(inner);
  return {};
}
}  // namespace detail

template <class T>
Status read(const Value& value, std::optional<T>& out) {
  return detail::read_maybe<T>(value, out);
}

template <class T>
Status read(const Value& value, base::Boxed<T>& out) {
  return detail::read_maybe<T>(value, out);
}

template <class T>
Status read(const Value& value, std::vector<T>& out) {
  if (value.kind != Value::Kind::Array) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.items.size());
  for (const Value& item : value.items) {
    T element{};
    if (auto status = read(item, element); !status) return status;
    items.push_back(std::move(element));
  }
  out = std::move(items);
  return {};
}

// An object whose keys are texts; a key given twice keeps its later value.
template <class T>
Status read(const Value& value, std::map<std::string, T>& out) {
  if (value.kind != Value::Kind::Object) return invalid_type(value, "a map");
  std::map<std::string, T> items;
  for (const Member& member : value.members) {
    T element{};
    if (auto status = read(member.value, element); !status) return status;
    items[member.key] = std::move(element);
  }
  out = std::move(items);
  return {};
}

// A pair only as a two-element array.
template <class A, class B>
Status read(const Value& value, std::pair<A, B>& out) {
  if (value.kind != Value::Kind::Array) return invalid_type(value, "a tuple of size 2");
  if (value.items.size() != 2)
    return invalid_length(value.items.size(), "a tuple of size 2", value);
  std::pair<A, B> pair{};
  if (auto status = read(value.items[0], pair.first); !status) return status;
  if (auto status = read(value.items[1], pair.second); !status) return status;
  out = std::move(pair);
  return {};
}

template <Enumerated E>
Status read(const Value& value, E& out) {
  const Variants<E> described = variants(out);
  const std::string* text = nullptr;
  if (value.kind == Value::Kind::String) {
    text = &value.text;
  } else if (described.unit_objects && value.kind == Value::Kind::Object && value.members.size() == 1 &&
             value.members.front().value.is_null()) {
    text = &value.members.front().key;
  } else {
    return invalid_type(value, "enum " + std::string(described.name));
  }
  for (const auto& [variant_text, variant] : described.texts) {
    if (*text == variant_text) {
      out = variant;
      return {};
    }
  }
  std::string expected;
  std::size_t index = 0;
  for (const auto& variant : described.texts) {
    if (index > 0) expected += index + 1 == described.texts.size() ? " or " : ", ";
    expected += "`" + std::string(variant.first) + "`";
    ++index;
  }
  return error_at("unknown variant `" + excerpt(*text) + "`, expected " +
                      (described.texts.size() == 1 ? expected : "one of " + expected),
                  value);
}

template <Enumerated E>
std::string_view enum_text(E value) {
  for (const auto& [text, variant] : variants(value).texts)
    if (variant == value) return text;
  return {};
}

// Parses `text` and reads one record (or list of records) from it.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  T out{};
  if (auto status = read(*value, out); !status) return std::unexpected(status.error().text());
  return out;
}

// Reads one record from an already parsed value (command arguments).
template <class T>
std::expected<T, std::string> read_parsed(const nlohmann::json& parsed) {
  auto value = from_parsed(parsed);
  if (!value) return std::unexpected(value.error());
  T out{};
  if (auto status = read(*value, out); !status) return std::unexpected(status.error().text());
  return out;
}

}  // namespace kelvane::json
