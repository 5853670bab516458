#pragma once
// One field list per record: the same list reads the record strictly and writes it in order, so
// its reader and its writer cannot drift apart.
//
// `Record<T>` reads the object form (keys in any order, unknown keys skipped or refused, repeated
// keys refused) and the positional array form, and writes the object form with the keys in the
// order they were listed. `Writer<T>` is the list of a record that is only ever written.
//
// The list writes a record two ways with the same bytes: as an ordered tree (`write`, for callers
// that put it into a larger tree) and straight as compact text (`append`, `write_text`), which
// builds no tree. A field's value is written by `encode` / `encode_text`: numbers, texts and
// booleans as they are, a float as its shortest single-precision text, an enumeration as its text,
// an absent optional (or a null pointer) as null, a pointer as what it points to, a list item by
// item, a map as an object in key order, a pair as a two-element array, an ordered tree as itself,
// and a nested record by the `to_json` beside its type (for text, by the `append_json` beside it,
// else by writing its tree). A field may name its own writer instead: a function of the member
// whose result is written in its place (masked arguments, lists written in another order).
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

#include "base/boxed.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"

namespace kelvane::json {

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsOptional<base::Boxed<T>> = true;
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
  if constexpr (std::is_same_v<F, Ordered>) {
    return value;
  } else if constexpr (std::is_same_v<F, float>) {
    return f32(value);
  } else if constexpr (std::is_arithmetic_v<F> || std::is_same_v<F, std::string>) {
    return Ordered(value);
  } else if constexpr (Enumerated<F>) {
    return Ordered(std::string(enum_text(value)));
  } else if constexpr (detail::kIsOptional<F>) {
    return value ? encode(*value) : Ordered(nullptr);
  } else if constexpr (std::is_pointer_v<F>) {
    return value != nullptr ? encode(*value) : Ordered(nullptr);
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

// Appends what `json::write(encode(value))` gives.
template <class F>
void encode_text(std::string& out, const F& value) {
  if constexpr (std::is_same_v<F, Ordered>) {
    out += write(value);
  } else if constexpr (std::is_same_v<F, float>) {
    out += write(f32(value));
  } else if constexpr (std::is_same_v<F, bool>) {
    text::boolean(out, value);
  } else if constexpr (std::is_integral_v<F> && std::is_unsigned_v<F>) {
    text::integer(out, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_integral_v<F>) {
    text::integer(out, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<F>) {
    text::number(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<F, std::string>) {
    text::string(out, value);
  } else if constexpr (Enumerated<F>) {
    text::string(out, enum_text(value));
  } else if constexpr (detail::kIsOptional<F>) {
    if (value) encode_text(out, *value);
    else text::null(out);
  } else if constexpr (std::is_pointer_v<F>) {
    if (value != nullptr) encode_text(out, *value);
    else text::null(out);
  } else if constexpr (detail::kIsVector<F>) {
    out += '[';
    for (std::size_t index = 0; index < value.size(); ++index) {
      if (index > 0) out += ',';
      encode_text(out, value[index]);
    }
    out += ']';
  } else if constexpr (detail::kIsTextMap<F>) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      text::string(out, key);
      out += ':';
      encode_text(out, item);
    }
    out += '}';
  } else if constexpr (detail::kIsPair<F>) {
    out += '[';
    encode_text(out, value.first);
    out += ',';
    encode_text(out, value.second);
    out += ']';
  } else if constexpr (requires(std::string& into) { append_json(into, value); }) {
    append_json(out, value);  // found beside the type
  } else {
    out += write(to_json(value));
  }
}

// The compact text of a value, as `json::write(encode(value))`.
template <class F>
std::string write_text(const F& value) {
  std::string out;
  encode_text(out, value);
  return out;
}

// The ordered fields of a record that is only written.
template <class T>
class Writer {
 public:
  using FieldWriter = std::function<Ordered(const T&)>;

  // A field written by a function of the whole record; its text is its tree's.
  Writer& field(std::string_view key, FieldWriter writer) {
    return add(key, writer, [writer](std::string& out, const T& record) { out += json::write(writer(record)); });
  }
  template <class F>
  Writer& field(std::string_view key, F T::*member) {
    return add(
        key, [member](const T& record) { return encode(record.*member); },
        [member](std::string& out, const T& record) { encode_text(out, record.*member); });
  }
  // With its own writer for the member's value: what it returns is written in the member's place.
  template <class F, class Written>
  Writer& field(std::string_view key, F T::*member, Written (*own)(std::type_identity_t<const F&>)) {
    return add(
        key, [member, own](const T& record) { return encode(own(record.*member)); },
        [member, own](std::string& out, const T& record) { encode_text(out, own(record.*member)); });
  }

  Ordered write(const T& record) const {
    Ordered out = Ordered::object();
    for (const Field& field : fields_) out[field.key] = field.tree(record);
    return out;
  }

  // Appends the compact text of the record, the same text as `json::write(write(record))`.
  void append(std::string& out, const T& record) const {
    out += '{';
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (index > 0) out += ',';
      out += fields_[index].prefix;
      fields_[index].text(out, record);
    }
    out += '}';
  }

  // The compact text of the record, the fields named in `written` taken as already written text
  // (the same text as `json::write(write(record))` when each of them is that field's text).
  std::string write_text(const T& record,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> written = {}) const {
    std::string out = "{";
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      const Field& field = fields_[index];
      if (index > 0) out += ',';
      out += field.prefix;
      const auto* given = std::ranges::find_if(written, [&](const auto& item) { return item.first == field.key; });
      if (given != written.end())
        out += given->second;
      else
        field.text(out, record);
    }
    out += '}';
    return out;
  }

  const std::string& key(std::size_t index) const { return fields_[index].key; }

 private:
  using TextWriter = std::function<void(std::string&, const T&)>;
  struct Field {
    std::string key;
    std::string prefix;  // the key as written, with its colon
    FieldWriter tree;
    TextWriter text;
  };

  Writer& add(std::string_view key, FieldWriter tree, TextWriter text) {
    std::string prefix;
    text::string(prefix, key);
    prefix += ':';
    fields_.push_back({std::string(key), std::move(prefix), std::move(tree), std::move(text)});
    return *this;
  }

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
    writer_.field(key, member);
    return add(Presence::Required, member, {});
  }
  template <class F, class Written>
  Record& required(std::string_view key, F T::*member, Written (*own)(std::type_identity_t<const F&>)) {
    writer_.field(key, member, own);
    return add(Presence::Required, member, {});
  }
  // Absent when missing or null; still takes its position in the array form.
  template <class F>
  Record& optional(std::string_view key, std::optional<F> T::*member) {
    writer_.field(key, member);
    return add(Presence::MayBeMissing, member, [member](T& out) { (out.*member).reset(); });
  }
  // Takes `fallback` when missing, also when an array ends before it.
  template <class F>
  Record& defaulted(std::string_view key, F T::*member, std::type_identity_t<F> fallback = F{}) {
    writer_.field(key, member);
    return add(Presence::Defaulted, member, [member, fallback](T& out) { out.*member = fallback; });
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
  void append(std::string& out, const T& record) const { writer_.append(out, record); }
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

  // The reader of a field whose writer was just added.
  template <class F>
  Record& add(Presence presence, F T::*member, std::function<void(T&)> on_missing) {
    fields_.push_back({presence,
                       [member](const Value& v, T& out) -> Status {
                         using kelvane::json::read;
                         return read(v, out.*member);
                       },
                       std::move(on_missing)});
    return *this;
  }

  const std::string& key(std::size_t index) const { return writer_.key(index); }

  Status read_object(const Value& value, T& out) const {
    std::vector<bool> seen(fields_.size(), false);
    std::size_t next = 0;  // the field after the last one found: what this list writes comes in order
    for (const Member& member : value.members) {
      std::size_t index = next;
      if (index >= fields_.size() || key(index) != member.key) {
        index = 0;
        while (index < fields_.size() && key(index) != member.key) ++index;
      }
      next = index + 1;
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
