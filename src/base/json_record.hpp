#pragma once
// One field list per record: the same list reads the record strictly and writes it in order, so
// its reader and its writer cannot drift apart.
//
// `Record<T>` reads the object form (keys in any order, unknown keys skipped or refused, repeated
// keys refused) and the positional array form, and writes the object form with the keys in the
// order they were listed. `Writer<T>` is the list of a record that is only ever written.
//
// A field's value is written by `encode`: numbers, texts and booleans as they are, a float as its
// shortest single-precision text, an enumeration as its text, an absent optional as null, a list
// item by item, a map as an object in key order, a pair as a two-element array, and a nested record
// by the `to_json` beside its type. A field may name its own writer instead (masked
// arguments, lists written in another order).
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace kelvane::json {

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsTextMap = false;
template <class T>
inline constexpr bool kIsTextMap<std::map<std::string, T>> = true;
template <class T>
inline constexpr bool kIsPair = false;
template <class A, class B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;
}  // namespace detail

template <class F>
Ordered encode(const F& value) {
  if constexpr (std::is_same_v<F, float>) {
    return f32(value);
  } else if constexpr (std::is_arithmetic_v<F> || std::is_same_v<F, std::string>) {
    return Ordered(value);
  } else if constexpr (Enumerated<F>) {
    return Ordered(std::string(enum_text(value)));
  } else if constexpr (detail::kIsOptional<F>) {
    return value ? encode(*value) : Ordered(nullptr);
  } else if constexpr (detail::kIsVector<F>) {
    Ordered out = Ordered::array();
    for (const auto& item : value) out.push_back(encode(item));
    return out;
  } else if constexpr (detail::kIsTextMap<F>) {
    Ordered out = Ordered::object();
    for (const auto& [key, item] : value) out[key] = encode(item);
    return out;
  } else if constexpr (detail::kIsPair<F>) {
    return Ordered::array({encode(value.first), encode(value.second)});
  } else {
    return to_json(value);  // found beside the type
  }
}

// The ordered fields of a record that is only written.
template <class T>
class Writer {
 public:
  using FieldWriter = std::function<Ordered(const T&)>;

  Writer& field(std::string_view key, FieldWriter writer) {
    fields_.push_back({std::string(key), std::move(writer)});
    return *this;
  }
  template <class F>
  Writer& field(std::string_view key, F T::*member) {
    return field(key, [member](const T& record) { return encode(record.*member); });
  }
  // With its own writer for the member's value.
  template <class F>
  Writer& field(std::string_view key, F T::*member, std::type_identity_t<Ordered (*)(const F&)> write) {
    return field(key, [member, write](const T& record) { return write(record.*member); });
  }

  Ordered write(const T& record) const {
    Ordered out = Ordered::object();
    for (const Field& field : fields_) out[field.key] = field.writer(record);
    return out;
  }

  // The compact text of the record, the fields named in `written` taken as already written text
  // (the same text as `json::write(write(record))` when each of them is that field's text).
  std::string write_text(const T& record,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> written = {}) const {
    std::string text = "{";
    for (const Field& field : fields_) {
      if (text.size() > 1) text += ',';
      text += json::write(Ordered(field.key));
      text += ':';
      const auto* given = std::ranges::find_if(written, [&](const auto& item) { return item.first == field.key; });
      if (given != written.end())
        text += given->second;
      else
        text += json::write(field.writer(record));
    }
    text += '}';
    return text;
  }

  const std::string& key(std::size_t index) const { return fields_[index].key; }

 private:
  struct Field {
    std::string key;
    FieldWriter writer;
  };
  std::vector<Field> fields_;
};

// The ordered fields of a record that is read and written.
template <class T>
class Record {
 public:
  using FieldReader = std::function<Status(const Value&, T&)>;

  explicit Record(std::string name) : name_(std::move(name)) {}

  // Must be present (object form) and at its position (array form).
  template <class F>
  Record& required(std::string_view key, F T::*member) {
    return add(key, Presence::Required, member, {}, {});
  }
  template <class F>
  Record& required(std::string_view key, F T::*member, std::type_identity_t<Ordered (*)(const F&)> write) {
    return add(key, Presence::Required, member, {}, write);
  }
  // Absent when missing or null; still takes its position in the array form.
  template <class F>
  Record& optional(std::string_view key, std::optional<F> T::*member) {
    return add(key, Presence::MayBeMissing, member, [member](T& out) { (out.*member).reset(); }, {});
  }
  // Takes `fallback` when missing, also when an array ends before it.
  template <class F>
  Record& defaulted(std::string_view key, F T::*member, std::type_identity_t<F> fallback = F{}) {
    return add(key, Presence::Defaulted, member, [member, fallback](T& out) { out.*member = fallback; }, {});
  }
  // Unknown keys fail the reading instead of being skipped.
  Record& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }

  Status read(const Value& value, T& out) const {
    if (value.kind == Value::Kind::Object) return read_object(value, out);
    if (value.kind == Value::Kind::Array) return read_array(value, out);
    return invalid_type(value, "struct " + name_);
  }

  Ordered write(const T& record) const { return writer_.write(record); }
  std::string write_text(const T& record,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> written = {}) const {
    return writer_.write_text(record, written);
  }

 private:
  enum class Presence { Required, MayBeMissing, Defaulted };
  struct Field {
    Presence presence;
    FieldReader reader;
    std::function<void(T&)> on_missing;
  };

  template <class F>
  Record& add(std::string_view key, Presence presence, F T::*member, std::function<void(T&)> on_missing,
              Ordered (*write)(const F&)) {
    fields_.push_back({presence,
                       [member](const Value& v, T& out) -> Status {
                         using kelvane::json::read;
                         return read(v, out.*member);
                       },
                       std::move(on_missing)});
    if (write != nullptr)
      writer_.field(key, member, write);
    else
      writer_.field(key, member);
    return *this;
  }

  const std::string& key(std::size_t index) const { return writer_.key(index); }

  Status read_object(const Value& value, T& out) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& member : value.members) {
      std::size_t index = 0;
      while (index < fields_.size() && key(index) != member.key) ++index;
      if (index == fields_.size()) {
        if (deny_unknown_) return unknown_field(member);
        continue;
      }
      if (seen[index]) return Failure(Error{"duplicate field `" + member.key + "`", member.key_end});
      seen[index] = true;
      if (auto status = fields_[index].reader(member.value, out); !status) return status;
    }
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (seen[index]) continue;
      const Field& field = fields_[index];
      if (field.presence == Presence::Required) return error_at("missing field `" + key(index) + "`", value);
      if (field.on_missing) field.on_missing(out);
    }
    return {};
  }

  Status read_array(const Value& value, T& out) const {
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      const Field& field = fields_[index];
      if (index < value.items.size()) {
        if (auto status = field.reader(value.items[index], out); !status) return status;
        continue;
      }
      if (field.presence == Presence::Defaulted) {
        field.on_missing(out);
        continue;
      }
      return invalid_length(index, "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements", value);
    }
    if (value.items.size() > fields_.size()) {
      if (value.end) return error_at("trailing characters", value);
      return invalid_length(value.items.size(), "fewer elements in array", value);
    }
    return {};
  }

  Failure unknown_field(const Member& member) const {
    std::string expected;
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (index > 0) expected += ", ";
      expected += "`" + key(index) + "`";
    }
    return Failure(Error{"unknown field `" + excerpt(member.key) + "`, expected one of " + expected, member.key_end});
  }

  std::string name_;
  std::vector<Field> fields_;
  Writer<T> writer_;
  bool deny_unknown_ = false;
};

}  // namespace kelvane::json
