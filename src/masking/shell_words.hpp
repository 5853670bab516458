#pragma once
// A shell command string (the text after `sh -c`) split into words and operators by the POSIX
// shell's quoting rules, each with the stretch of the text it came from, so that a word can be
// replaced in place while everything around it stays as written.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::masking::shell_words {

struct Token {
  enum class Kind { Word, Operator };
  Kind kind = Kind::Word;
  // A word after quote removal and line continuations; an operator as written (a line feed
  // that ends a command is the operator "\n").
  std::string text;
  // The token's stretch of the string, quotes included.
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Split {
  std::vector<Token> tokens;
  // Where splitting stopped early: the start of the first token that could not be read (an
  // unterminated quote or substitution, a trailing backslash, a here-document, a numeric escape
  // inside `$'...'`, a quote inside `${...}`); the tokens are those before it. None when the
  // whole string was read.
  std::optional<std::size_t> stopped_at;
};

// The tokens of the string. A command substitution (`$(...)` or backquotes) and a parameter in
// braces stay as written inside their word; a comment is skipped.
Split split(std::string_view script);

// `word` between apostrophes, each apostrophe in it written as `apostrophe`: a form that closes the
// quotes, stands for one apostrophe and opens them again (`'\''`, `'"'"'`).
std::string apostrophe_quoted(std::string_view word, std::string_view apostrophe);

}  // namespace kelvane::masking::shell_words
