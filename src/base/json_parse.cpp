/*
 * Turns JSON text into a `Value` tree in two ways that share the number builders and the nesting
 * limit. `quick` runs a recursive-descent reader over the text and gives up with no reason at the
 * first thing it does not take. `checked` lets nlohmann's lexer drive SAX events into a builder,
 * which keeps a stack of open containers and words its own errors. There the text passes through
 * an iterator that advances a cursor per byte, and the builder reads that same cursor to stamp
 * positions, so each event must be stamped while the cursor still stands where the lexer stopped.
 */
#include "base/json_parse.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include "base/utf8.hpp"

namespace kelvane::json::reading {

// Zero counts as Unsigned, so "-0" becomes Unsigned 0 with the text "0". The text is rebuilt from
// the number rather than copied from the input; both readings must build integers here and in
// `unsigned_value`, because comparing two Values compares their text and kind too.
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

namespace {

// Reads one document. Positions count bytes, as the checked reading's lexer counts what it has
// consumed; a newline only ever stands between tokens, so the line moves on there.
class Reader {
 public:
  // Keeps a view only, so the text must outlive the reader. The position is never rewound, so one
  // reader serves one `document` call.
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Value> document() {
    if (!text_.empty() && static_cast<unsigned char>(text_.front()) == 0xEF) return std::nullopt;  // byte-order mark
    Value root;
    // Space is skipped on both sides of the root; whatever is left after that, as the second
    // number in "1 2", makes the whole reading fail.
    skip_space();
    if (!value(root, 0)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }
  // The column is the number of bytes already passed on this line: after `"ab"` at the start of a
  // line it is 4.
  Position here() const { return {line_, at_ - line_start_}; }

  void skip_space() {
    while (more()) {
      const char c = peek();
      if (c == '\n') {
        ++at_;
        ++line_;
        line_start_ = at_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++at_;
      } else {
        return;
      }
    }
  }

  // Chooses the reader by the first byte and leaves the position just past the value. Space before
  // the value must already be skipped. `depth` is the number of containers around this value, and
  // any byte that starts nothing else goes to `number`, which refuses it unless it is a digit or a
  // minus sign.
  bool value(Value& out, std::size_t depth) {
    if (!more()) return false;
    switch (peek()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        out.kind = Value::Kind::String;
        if (!string(out.text)) return false;
        out.end = here();
        return true;
      case 't': return literal(out, "true", Value::Kind::Boolean, true);
      case 'f': return literal(out, "false", Value::Kind::Boolean, false);
      case 'n': return literal(out, "null", Value::Kind::Null, false);
      default: return number(out);
    }
  }

  bool literal(Value& out, std::string_view word, Value::Kind kind, bool boolean) {
    // Near the end of the text `substr` gives a shorter piece, which compares unequal instead of
    // reading past the end. A word that runs on, as in "trues", passes here and fails at whatever
    // looks for the next token.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    out.kind = kind;
    out.boolean = boolean;
    out.end = here();
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    // The lambda reads one `"key" : value` member. Repeated keys are kept as separate members, in
    // the order they are written.
    return container(out, depth, Value::Kind::Object, '}', members_, out.members, [&](Member& member) {
      if (!more() || peek() != '"') return false;
      if (!string(member.key)) return false;
      // Taken before the space and the colon are passed, since the checked reading also stamps a
      // key right after its closing quote.
      member.key_end = here();
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      skip_space();
      return value(member.value, depth + 1);
    });
  }

  bool array(Value& out, std::size_t depth) {
    return container(out, depth, Value::Kind::Array, ']', items_, out.items,
                     [&](Value& item) { return value(item, depth + 1); });
  }

  // An object or an array from its opening bracket to its `closing` one: `element` reads each
  // member or item, which wait on `stack` until the container takes them into `elements`.
  template <class T, class Element>
  bool container(Value& out, std::size_t depth, Value::Kind kind, char closing, std::vector<T>& stack,
                 std::vector<T>& elements, Element element) {
    // The root container has depth 0, so 128 nested containers are read and the 129th is refused.
    // This bounds the recursion and must agree with the limit in `Builder::open`.
    if (depth >= kMaxDepth) return false;
    out.kind = kind;
    ++at_;
    skip_space();
    if (more() && peek() == closing) return close(out);
    // Marks where this container's own elements begin on the shared stack. For `[1,[2,3]]` the
    // outer array starts at 0 and pushes 1; the inner one starts at 1, pushes 2 and 3, takes them
    // and shrinks the stack back to 1 before the outer array pushes it as its second item.
    const std::size_t first = stack.size();
    while (true) {
      // Read into a local and pushed afterwards: a nested container pushes onto the same stack,
      // which may reallocate and would leave a reference into it dangling.
      T read;
      if (!element(read)) return false;
      stack.push_back(std::move(read));
      switch (after_element(closing)) {
        // A comma promises another element, so in `[1,]` the next round meets the bracket where a
        // value must start and fails.
        case After::Next: continue;
        case After::Closed: take(stack, first, elements); return close(out);
        case After::Wrong: return false;
      }
    }
  }

  // A container's elements are gathered on a stack shared by every level, then moved into a
  // vector of their exact size: one allocation per container, not one per doubling.
  template <class T>
  static void take(std::vector<T>& stack, std::size_t first, std::vector<T>& out) {
    out.assign(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(first)),
               std::make_move_iterator(stack.end()));
    stack.resize(first);
  }

  // What follows a member or an item: a comma (passed over, with the space after it), the
  // container's closing bracket (not yet passed), or anything else.
  enum class After { Next, Closed, Wrong };
  // The closing bracket is left for `close`, which must pass it before it stamps the container's
  // end.
  After after_element(char closing) {
    skip_space();
    if (!more()) return After::Wrong;
    if (peek() == closing) return After::Closed;
    if (peek() != ',') return After::Wrong;
    ++at_;
    skip_space();
    return After::Next;
  }

  bool close(Value& out) {
    ++at_;
    out.end = here();
    return true;
  }

  // From the opening quote; `out` receives the decoded text.
  bool string(std::string& out) {
    ++at_;
    std::size_t run = at_;
    while (more()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_.data() + run, at_ - run);
        ++at_;
        return true;
      }
      // Raw control bytes are refused, newlines among them, which is why `line_` needs no care
      // inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        out.append(text_.data() + run, at_ - run);
        ++at_;
        if (!escape(out)) return false;
        // The next stretch starts after the whole escape, so its source characters do not reach
        // the output.
        run = at_;
      } else if (c < 0x80) {
        ++at_;
      } else {
        std::size_t invalid_length = 0;
        const std::size_t length = base::utf8_sequence_length(text_, at_, invalid_length);
        // A zero length means the bytes are not valid UTF-8, and the text is refused.
        if (length == 0) return false;
        at_ += length;
      }
    }
    return false;
  }

  bool escape(std::string& out) {
    if (!more()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (text_.substr(at_, 2) != "\\u") return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // Adds four hex digits of either case to `code`, which the caller must set to 0. On failure the
  // position may already have moved, which is harmless because the whole reading is then given up.
  bool hex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    for (int index = 0; index < 4; ++index) {
      const char c = text_[at_++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
      code = code * 16 + digit;
    }
    return true;
  }

  // Picks one to four bytes by the size of the code: 0x20AC falls in the three-byte range and
  // becomes E2 82 AC. Surrogates must be dealt with by the caller, as nothing here refuses them.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Passes a run of digits and tells whether there was at least one, which is how "1." and "1e"
  // are refused.
  bool digits() {
    const std::size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; an integer too large for 64 bits is a
  // float number, as the lexer reads it.
  bool number(Value& out) {
    const std::size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (!more()) return false;
    // A leading zero ends the integer part, so in "01" the 1 is left over and makes the caller
    // fail.
    if (peek() == '0') {
      ++at_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    bool fractional = false;
    if (more() && peek() == '.') {
      ++at_;
      if (!digits()) return false;
      fractional = true;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return false;
      fractional = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    // Integers are tried in 64 bits first. One that does not fit, such as 18446744073709551616,
    // falls through and is read as a double.
    if (!fractional) {
      if (negative) {
        std::int64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc{}) return placed(out, integer_value(number));
      } else {
        std::uint64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc{}) return placed(out, unsigned_value(number));
      }
    }
    double number = 0;
    // A number out of a double's range, such as 1e400, is refused here so that the checked reading
    // can report it.
    if (std::from_chars(first, last, number).ec != std::errc{} || !std::isfinite(number)) return false;
    out.kind = Value::Kind::Float;
    out.float_number = number;
    // Unlike integers, a float keeps its text as written, so "1.0" stays "1.0".
    out.text.assign(first, last);
    out.end = number_end();
    return true;
  }

  bool placed(Value& out, Value number) {
    out = std::move(number);
    // Set after the move, which replaces the whole of `out`, its end included.
    out.end = number_end();
    return true;
  }

  // The lexer reads one byte past a number to see where it ends and counts it, and the checked
  // reading takes one column back off that count: so a number followed by a newline ends at the
  // start of the next line, and a number that ends the text one column before its last digit.
  Position number_end() const {
    if (!more()) {
      // "12" on its own ends at column 1, while in "12," the same number ends at column 2.
      Position end = here();
      if (end.column > 0) --end.column;
      return end;
    }
    if (peek() == '\n') return {line_ + 1, 0};
    return here();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  // Index of the current line's first byte, from which columns are counted.
  std::size_t line_start_ = 0;
  std::vector<Member> members_;  // the members of the objects being read, innermost last
  std::vector<Value> items_;     // the items of the arrays being read, innermost last
};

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

// An input iterator over the text that reports each byte it passes. Copies share one cursor
// through the pointer, so the count holds however the lexer copies the iterator, and the cursor
// must outlive them all. Equality looks at the place in the text alone.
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

  // Holds a reference to the cursor that the iterators advance, so the cursor must outlive the
  // builder.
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
  // Adds the member with a null value for now; the value's own event follows, and `place` fills it
  // in.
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
  // Takes the position from the cursor rather than from the library's message. Returning false
  // stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    failure_ = describe(error.what());
    return false;
  }

  std::expected<Value, std::string> result() {
    // The failure is looked at before the root, because text after a complete value, as in "1 2",
    // reports an error when the root is already set.
    if (failure_) return std::unexpected(*failure_);
    if (!root_) return std::unexpected(with_position("EOF while parsing a value"));
    // Moves the tree out, so this is to be called once.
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
    // The stack holds the containers still open, so its size is the depth of the new one.
    // Returning false ends the parse with this message, without a call to `parse_error`.
    if (stack_.size() >= kMaxDepth) {
      failure_ = with_position("recursion limit exceeded");
      return false;
    }
    Value value;
    value.kind = kind;
    stack_.push_back(std::move(value));
    return true;
  }
  // The container leaves the stack first, so that `place` sees its parent on top, or an empty
  // stack when it is the root.
  bool close() {
    Value value = std::move(stack_.back());
    stack_.pop_back();
    value.end = cursor_.position;
    return place(std::move(value));
  }
  // Hands a finished value to the innermost open container: appended to an array, or put into the
  // member that `key` added last. With nothing open it is the root.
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
  // Strips the library's prefixes and adds the cursor's position. A text ending in "syntax error
  // while parsing value - invalid literal; last read: 'x'" becomes "invalid literal; last read:
  // 'x'" followed by the line and column. A message of another shape is kept as far as it does not
  // match.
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
      // The closing quote is left out of the excerpt and put back after it, so a shortened text is
      // still quoted on both sides.
      message = message.substr(0, start) + excerpt(std::string_view(message).substr(start, message.size() - start - 1)) + "'";
    }
    return with_position(message);
  }

  const Cursor& cursor_;
  // Containers opened and not yet closed, innermost last; finished values move into their parent.
  std::vector<Value> stack_;
  std::optional<Value> root_;
  std::optional<std::string> failure_;
};

}  // namespace

std::optional<Value> quick(std::string_view text) { return Reader(text).document(); }

std::expected<Value, std::string> checked(std::string_view text) {
  Cursor cursor;
  Builder builder(cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  // The flags demand that nothing follows the value and that comments are errors. The returned
  // bool is not needed, since the builder records the failure itself.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  return builder.result();
}

}  // namespace kelvane::json::reading
