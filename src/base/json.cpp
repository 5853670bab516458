#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace kelvane::json {

std::string write(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Ordered f32(std::optional<float> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
  if (ec != std::errc{}) return static_cast<double>(*value);
  // The shortest text for the float, read as a double, is written back by the
  // JSON writer as that same shortest text.
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

namespace {

Value integer_value(std::int64_t number) {
  Value value;
  if (number < 0) {
    value.kind = Value::Kind::Negative;
    value.negative_number = number;
  } else {
    value.kind = Value::Kind::Unsigned;
    value.unsigned_number = static_cast<std::uint64_t>(number);
  }
  value.text = std::to_string(number);
  return value;
}

Value unsigned_value(std::uint64_t number) {
  Value value;
  value.kind = Value::Kind::Unsigned;
  value.unsigned_number = number;
  value.text = std::to_string(number);
  return value;
}

// Counts lines and columns of everything the JSON lexer has consumed.
struct Cursor {
  Position position;
  void advance(char c) {
    if (c == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
  }
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, Cursor* cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    cursor_->advance(*at_);
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.at_ != b.at_; }

 private:
  const char* at_ = nullptr;
  Cursor* cursor_ = nullptr;
};

// Builds a Value tree from SAX events, keeping duplicates and positions.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(const Cursor& cursor) : cursor_(cursor) {}

  bool null() { return scalar(Value{}); }
  bool boolean(bool v) {
    Value value;
    value.kind = Value::Kind::Boolean;
    value.boolean = v;
    return scalar(std::move(value));
  }
  bool number_integer(number_integer_t v) { return number(integer_value(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(unsigned_value(v)); }
  bool number_float(number_float_t v, const string_t& text) {
    Value value;
    value.kind = Value::Kind::Float;
    value.float_number = v;
    value.text = text;
    return number(std::move(value));
  }
  bool string(string_t& v) {
    Value value;
    value.kind = Value::Kind::String;
    value.text = std::move(v);
    return scalar(std::move(value));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(string_t& v) {
    Member member;
    member.key = std::move(v);
    member.key_end = cursor_.position;
    stack_.back().members.push_back(std::move(member));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    failure_ = describe(error.what());
    return false;
  }

  std::expected<Value, std::string> result() {
    if (failure_) return std::unexpected(*failure_);
    if (!root_) return std::unexpected(with_position("EOF while parsing a value"));
    return std::move(*root_);
  }

 private:
  bool number(Value value) {
    // The lexer has read one character past a number to see where it ends.
    Position end = cursor_.position;
    if (end.column > 0) --end.column;
    value.end = end;
    return place(std::move(value));
  }
  bool scalar(Value value) {
    value.end = cursor_.position;
    return place(std::move(value));
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      failure_ = with_position("recursion limit exceeded");
      return false;
    }
    Value value;
    value.kind = kind;
    stack_.push_back(std::move(value));
    return true;
  }
  bool close() {
    Value value = std::move(stack_.back());
    stack_.pop_back();
    value.end = cursor_.position;
    return place(std::move(value));
  }
  bool place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Array)
      parent.items.push_back(std::move(value));
    else
      parent.members.back().value = std::move(value);
    return true;
  }
  std::string with_position(std::string message) const {
    return message + " at line " + std::to_string(cursor_.position.line) + " column " +
           std::to_string(cursor_.position.column);
  }
  std::string describe(std::string what) const {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    auto colon = what.find(": ");
    std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
    if (message.rfind("syntax error while parsing ", 0) == 0) {
      auto dash = message.find(" - ");
      if (dash != std::string::npos) message = message.substr(dash + 3);
    }
    // The lexer quotes what it last read, which may be a whole unterminated string.
    constexpr std::string_view kLastRead = "last read: '";
    if (auto quoted = message.find(kLastRead); quoted != std::string::npos && message.ends_with('\'')) {
      const std::size_t start = quoted + kLastRead.size();
      message = message.substr(0, start) + excerpt(std::string_view(message).substr(start, message.size() - start - 1)) + "'";
    }
    return with_position(message);
  }

  const Cursor& cursor_;
  std::vector<Value> stack_;
  std::optional<Value> root_;
  std::optional<std::string> failure_;
};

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
      value = unsigned_value(parsed.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      value = integer_value(parsed.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      value.kind = Value::Kind::Float;
      value.float_number = parsed.get<double>();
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

template <class U>
Status read_unsigned(const Value& value, U& out, std::string_view expected) {
  if (value.kind == Value::Kind::Negative) return invalid_value(value, expected);
  if (value.kind != Value::Kind::Unsigned) return invalid_type(value, expected);
  if (value.unsigned_number > std::numeric_limits<U>::max()) return invalid_value(value, expected);
  out = static_cast<U>(value.unsigned_number);
  return {};
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  Cursor cursor;
  Builder builder(cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  return builder.result();
}

std::expected<Value, std::string> from_parsed(const nlohmann::json& value) { return convert(value, 0); }

std::string Error::text() const { return at ? message + position_suffix(*at) : message; }

std::string excerpt(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Counting lead bytes only keeps a multi-byte character whole.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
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
  if (value.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return invalid_value(value, "i64");
  out = static_cast<std::int64_t>(value.unsigned_number);
  return {};
}

Status read(const Value& value, double& out) {
  switch (value.kind) {
    case Value::Kind::Unsigned: out = static_cast<double>(value.unsigned_number); return {};
    case Value::Kind::Negative: out = static_cast<double>(value.negative_number); return {};
    case Value::Kind::Float: out = value.float_number; return {};
    default: return invalid_type(value, "f64");
  }
}

Status read(const Value& value, float& out) {
  double wide = 0;
  if (value.kind != Value::Kind::Unsigned && value.kind != Value::Kind::Negative &&
      value.kind != Value::Kind::Float)
    return invalid_type(value, "f32");
  read(value, wide);
  out = static_cast<float>(wide);
  return {};
}

}  // namespace kelvane::json
