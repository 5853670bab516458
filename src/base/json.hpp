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
// errors carry no suffix. Records are read with `StructReader`, which accepts the
// object form and the positional array form and produces the reader's messages
// ("missing field `x`", "duplicate field `x`", "invalid type: ..., expected ...").
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane::json {

using Ordered = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string write(const Ordered& value);

// A 32-bit float as the shortest number that reads back as the same float;
// NaN and the infinities become null.
Ordered f32(std::optional<float> value);

template <class T>
Ordered nullable(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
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
};

struct Member {
  std::string key;
  std::optional<Position> key_end;
  Value value;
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

using Status = std::optional<Error>;  // nullopt: read fine

// Descriptions used in messages.
std::string describe(const Value& value);  // "string \"x\"", "integer `5`", "map", ...
Error invalid_type(const Value& value, std::string_view expected);
Error invalid_value(const Value& value, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, const Value& at);
Error error_at(std::string message, const Value& at);

// Readers for plain values. Records add their own `read(const Value&, Record&)`
// next to the record, found by argument-dependent lookup.
Status read(const Value& value, std::string& out);
Status read(const Value& value, bool& out);
Status read(const Value& value, std::uint8_t& out);
Status read(const Value& value, std::uint16_t& out);
Status read(const Value& value, std::uint32_t& out);
Status read(const Value& value, std::uint64_t& out);
Status read(const Value& value, std::int64_t& out);
Status read(const Value& value, float& out);
Status read(const Value& value, double& out);

template <class T>
Status read(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto failure = read(value, inner)) return failure;
  out = std::move(inner);
  return std::nullopt;
}

template <class T>
Status read(const Value& value, std::vector<T>& out) {
  if (value.kind != Value::Kind::Array) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.items.size());
  for (const Value& item : value.items) {
    T element{};
    if (auto failure = read(item, element)) return failure;
    items.push_back(std::move(element));
  }
  out = std::move(items);
  return std::nullopt;
}

// Reads a unit enumeration written as one of its texts. With `unit_objects`, an
// object whose only key is one of the texts and whose value is null is accepted too.
template <class E, std::size_t N>
Status read_enum(const Value& value, E& out, std::string_view name,
                 const std::array<std::pair<std::string_view, E>, N>& variants, bool unit_objects = false) {
  const std::string* text = nullptr;
  const Value* at = &value;
  if (value.kind == Value::Kind::String) {
    text = &value.text;
  } else if (unit_objects && value.kind == Value::Kind::Object && value.members.size() == 1 &&
             value.members.front().value.is_null()) {
    text = &value.members.front().key;
  } else {
    return invalid_type(value, std::string("enum ") + std::string(name));
  }
  for (const auto& [variant_text, variant] : variants) {
    if (*text == variant_text) {
      out = variant;
      return std::nullopt;
    }
  }
  std::string expected;
  std::size_t index = 0;
  for (const auto& variant : variants) {
    if (index > 0) expected += index + 1 == variants.size() ? " or " : ", ";
    expected += "`" + std::string(variant.first) + "`";
    ++index;
  }
  return error_at("unknown variant `" + *text + "`, expected " +
                      (variants.size() == 1 ? expected : "one of " + expected),
                  *at);
}

template <class E, std::size_t N>
std::string_view enum_text(E value, const std::array<std::pair<std::string_view, E>, N>& variants) {
  for (const auto& [text, variant] : variants)
    if (variant == value) return text;
  return {};
}

// Reads a record from its object form or its positional array form.
template <class T>
class StructReader {
 public:
  using FieldReader = std::function<Status(const Value&, T&)>;

  explicit StructReader(std::string name) : name_(std::move(name)) {}

  // Must be present (object form) and at its position (array form).
  template <class F>
  StructReader& required(std::string_view key, F T::*member) {
    return add<F>(key, Presence::Required, std::nullopt, member);
  }
  // Absent when missing or null; still takes its position in the array form.
  template <class F>
  StructReader& optional(std::string_view key, std::optional<F> T::*member) {
    return add<std::optional<F>>(key, Presence::MayBeMissing, std::nullopt, member);
  }
  // Takes `fallback` when missing, also when an array ends before it.
  template <class F>
  StructReader& defaulted(std::string_view key, F T::*member, F fallback = F{}) {
    return add(key, Presence::Defaulted, std::optional<F>(std::move(fallback)), member);
  }
  // A field with its own reader (for enumerations and special rules).
  StructReader& custom(std::string_view key, bool required, FieldReader reader,
                       std::function<void(T&)> on_missing = {}) {
    fields_.push_back(
        {std::string(key), required ? Presence::Required : Presence::MayBeMissing, std::move(reader),
         std::move(on_missing)});
    return *this;
  }
  // Unknown keys fail the reading instead of being skipped.
  StructReader& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }

  Status read(const Value& value, T& out) const {
    if (value.kind == Value::Kind::Object) return read_object(value, out);
    if (value.kind == Value::Kind::Array) return read_array(value, out);
    return invalid_type(value, "struct " + name_);
  }

 private:
  enum class Presence { Required, MayBeMissing, Defaulted };
  struct Field {
    std::string key;
    Presence presence;
    FieldReader reader;
    std::function<void(T&)> on_missing;
  };

  template <class F>
  StructReader& add(std::string_view key, Presence presence, std::optional<F> fallback, F T::*member) {
    std::function<void(T&)> on_missing;
    if (fallback) on_missing = [member, fallback = *fallback](T& out) { out.*member = fallback; };
    fields_.push_back({std::string(key), presence,
                       [member](const Value& v, T& out) -> Status {
                         using kelvane::json::read;
                         return read(v, out.*member);
                       },
                       std::move(on_missing)});
    return *this;
  }

  Status read_object(const Value& value, T& out) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& member : value.members) {
      std::size_t index = 0;
      while (index < fields_.size() && fields_[index].key != member.key) ++index;
      if (index == fields_.size()) {
        if (deny_unknown_) return unknown_field(member);
        continue;
      }
      if (seen[index]) return Error{"duplicate field `" + member.key + "`", member.key_end};
      seen[index] = true;
      if (auto failure = fields_[index].reader(member.value, out)) return failure;
    }
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (seen[index]) continue;
      const Field& field = fields_[index];
      if (field.presence == Presence::Required) return error_at("missing field `" + field.key + "`", value);
      if (field.on_missing) field.on_missing(out);
    }
    return std::nullopt;
  }

  Status read_array(const Value& value, T& out) const {
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      const Field& field = fields_[index];
      if (index < value.items.size()) {
        if (auto failure = field.reader(value.items[index], out)) return failure;
        continue;
      }
      if (field.presence == Presence::Defaulted) {
        if (field.on_missing) field.on_missing(out);
        continue;
      }
      return invalid_length(index, "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements", value);
    }
    if (value.items.size() > fields_.size()) {
      if (value.end) return error_at("trailing characters", value);
      return invalid_length(value.items.size(), "fewer elements in array", value);
    }
    return std::nullopt;
  }

  Status unknown_field(const Member& member) const {
    std::string expected;
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (index > 0) expected += ", ";
      expected += "`" + fields_[index].key + "`";
    }
    return Error{"unknown field `" + member.key + "`, expected one of " + expected, member.key_end};
  }

  std::string name_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
};

// Parses `text` and reads one record (or list of records) from it.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  T out{};
  if (auto failure = read(*value, out)) return std::unexpected(failure->text());
  return out;
}

// Reads one record from an already parsed value (command arguments).
template <class T>
std::expected<T, std::string> read_parsed(const nlohmann::json& parsed) {
  auto value = from_parsed(parsed);
  if (!value) return std::unexpected(value.error());
  T out{};
  if (auto failure = read(*value, out)) return std::unexpected(failure->text());
  return out;
}

}  // namespace kelvane::json
