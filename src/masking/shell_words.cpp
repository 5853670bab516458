#include "masking/shell_words.hpp"

#include <array>

namespace kelvane::masking::shell_words {
namespace {

// Longest first, so that "&&" is not read as two "&".
constexpr std::array<std::string_view, 22> kOperators{"<<<", "&>>", ";;&", "&&", "||", ";;", ";&", "|&",
                                                      "&>",  ">>",  ">|",  ">&", "<&", "<>", "<<", ";",
                                                      "&",   "|",   "(",   ")",  "<",  ">"};

bool blank(char c) { return c == ' ' || c == '\t'; }
bool operator_start(char c) { return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>'; }

class Splitter {
 public:
  explicit Splitter(std::string_view script) : s_(script) {}

  Split run() {
    Split result;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (blank(c)) {
        ++at_;
      } else if (continuation()) {
        at_ += 2;
      } else if (c == '\n') {
        result.tokens.push_back({Token::Kind::Operator, "\n", at_, at_ + 1});
        ++at_;
      } else if (c == '#') {
        const std::size_t line_end = s_.find('\n', at_);
        at_ = line_end == std::string_view::npos ? s_.size() : line_end;
      } else if (operator_start(c)) {
        const std::string_view op = operator_here();
        if (op == "<<") {  // a here-document's body follows on later lines
          result.stopped_at = at_;
          return result;
        }
        result.tokens.push_back({Token::Kind::Operator, std::string(op), at_, at_ + op.size()});
        at_ += op.size();
      } else {
        Token word{Token::Kind::Word, {}, at_, at_};
        if (!read_word(word.text)) {
          result.stopped_at = word.begin;
          return result;
        }
        word.end = at_;
        result.tokens.push_back(std::move(word));
      }
    }
    return result;
  }

 private:
  bool continuation() const { return s_[at_] == '\\' && at_ + 1 < s_.size() && s_[at_ + 1] == '\n'; }
  char next() const { return at_ + 1 < s_.size() ? s_[at_ + 1] : '\0'; }

  std::string_view operator_here() const {
    for (const std::string_view op : kOperators)
      if (s_.substr(at_).starts_with(op)) return op;
    return s_.substr(at_, 1);
  }

  bool read_word(std::string& text) {
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (blank(c) || c == '\n' || operator_start(c)) break;
      if (continuation()) {
        at_ += 2;
      } else if (c == '\\') {
        if (at_ + 1 >= s_.size()) return false;
        text += s_[at_ + 1];
        at_ += 2;
      } else if (c == '\'') {
        const std::size_t close = s_.find('\'', at_ + 1);
        if (close == std::string_view::npos) return false;
        text.append(s_.substr(at_ + 1, close - at_ - 1));
        at_ = close + 1;
      } else if (c == '"') {
        if (!double_quoted(text)) return false;
      } else if (c == '$' && next() == '\'') {
        if (!ansi_c_quoted(text)) return false;
      } else if (c == '$' && next() == '"') {
        ++at_;  // a translated string reads as a double-quoted one
        if (!double_quoted(text)) return false;
      } else if (!expansion_or_character(text)) {
        return false;
      }
    }
    return true;
  }

  // What a word and a double-quoted string share: a command substitution or a braced parameter,
  // read as a whole, else one character as it stands.
  bool expansion_or_character(std::string& text) {
    const char c = s_[at_];
    if (c == '`' || (c == '$' && next() == '(')) return substitution(text);
    if (c == '$' && next() == '{') return braced_parameter(text);
    text += c;
    ++at_;
    return true;
  }

  // At the opening quotation mark.
  bool double_quoted(std::string& text) {
    ++at_;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\' && at_ + 1 < s_.size()) {
        const char escaped = s_[at_ + 1];
        if (escaped == '\n') {
          at_ += 2;
        } else if (escaped == '$' || escaped == '`' || escaped == '"' || escaped == '\\') {
          text += escaped;
          at_ += 2;
        } else {
          text += c;
          ++at_;
        }
      } else if (!expansion_or_character(text)) {
        return false;
      }
    }
    return false;
  }

  // At the backquote or the dollar sign of "$(": kept as written up to its end. Inside "$(...)"
  // quotes and escapes are skipped over and parentheses counted.
  bool substitution(std::string& text) {
    const std::size_t begin = at_;
    std::size_t i = at_ + 1;
    if (s_[begin] == '`') {
      for (; i < s_.size() && s_[i] != '`'; ++i)
        if (s_[i] == '\\') ++i;
      if (i >= s_.size()) return false;
    } else {
      int depth = 0;
      for (; i < s_.size(); ++i) {
        const char c = s_[i];
        if (c == '\\') {
          ++i;
        } else if (c == '\'') {
          i = s_.find('\'', i + 1);
          if (i == std::string_view::npos) return false;
        } else if (c == '"') {
          for (++i; i < s_.size() && s_[i] != '"'; ++i)
            if (s_[i] == '\\') ++i;
          if (i >= s_.size()) return false;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (i >= s_.size()) return false;
    }
    at_ = i + 1;
    text.append(s_.substr(begin, at_ - begin));
    return true;
  }

  // At the dollar sign of "$'": backslash escapes decoded, numeric ones refused.
  bool ansi_c_quoted(std::string& text) {
    at_ += 2;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '\'') {
        ++at_;
        return true;
      }
      if (c != '\\') {
        text += c;
        ++at_;
        continue;
      }
      if (at_ + 1 >= s_.size()) return false;
      const char escaped = s_[at_ + 1];
      switch (escaped) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case 'a': text += '\a'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'v': text += '\v'; break;
        case 'e':
        case 'E': text += '\x1b'; break;
        case '\\':
        case '\'':
        case '"':
        case '?': text += escaped; break;
        case 'x':
        case 'u':
        case 'U':
        case 'c': return false;
        default:
          if (escaped >= '0' && escaped <= '7') return false;
          text += '\\';
          text += escaped;
      }
      at_ += 2;
    }
    return false;
  }

  // At the dollar sign of "${": kept as written up to its closing brace.
  bool braced_parameter(std::string& text) {
    const std::size_t begin = at_;
    int depth = 0;
    for (std::size_t i = at_ + 1; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\'' || c == '"' || c == '`' || c == '\\') return false;
      if (c == '$' && i + 1 < s_.size() && s_[i + 1] == '(') return false;
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) {
        at_ = i + 1;
        text.append(s_.substr(begin, at_ - begin));
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

Split split(std::string_view script) { return Splitter(script).run(); }

std::string apostrophe_quoted(std::string_view word, std::string_view apostrophe) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') out += apostrophe;
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace kelvane::masking::shell_words
