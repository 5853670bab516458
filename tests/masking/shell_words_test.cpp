#include "masking/shell_words.hpp"

#include <gtest/gtest.h>

namespace kelvane::masking::shell_words {
namespace {

// Words as "text" and operators as "<op>", so one list shows both.
std::vector<std::string> shown(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& token : tokens) out.push_back(token.kind == Token::Kind::Word ? token.text : "<" + token.text + ">");
  return out;
}

TEST(ShellWords, SplitByTheQuotingRules) {
  struct Case {
    std::string script;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"node  app.js\t--port 3000", {"node", "app.js", "--port", "3000"}},
      {"a 'b c' \"d e\" f\\ g", {"a", "b c", "d e", "f g"}},
      {"'--password' 'x'", {"--password", "x"}},
      {"--token=\"a b\"'c'd", {"--token=a bcd"}},
      {R"(x "a\"b\$c\\d\e")", {"x", R"(a"b$c\d\e)"}},
      {"--password \\\n  hunter2", {"--password", "hunter2"}},
      {"x \"a\\\nb\"", {"x", "ab"}},
      {"x $'a\\tb\\'c'", {"x", "a\tb'c"}},
      {"x $\"a b\"", {"x", "a b"}},
      {"x ${HOME:-/a b}/y $HOME", {"x", "${HOME:-/a b}/y", "$HOME"}},
      {"cd /app && A=1 node x; echo ok|tee f >>log 2>&1 &", {"cd", "/app", "<&&>", "A=1", "node", "x", "<;>", "echo", "ok",
                                                             "<|>", "tee", "f", "<>>>", "log", "2", "<>&>", "1", "<&>"}},
      {"a\nb", {"a", "<\n>", "b"}},
      {"(a) <<<word", {"<(>", "a", "<)>", "<<<<>", "word"}},
      {"a#b", {"a#b"}},
      {"a # note 'x\nb", {"a", "<\n>", "b"}},
      // Substitutions stay as written inside their word.
      {"a $(cat 'f)' \"g\")x `b c`", {"a", "$(cat 'f)' \"g\")x", "`b c`"}},
      {"a \"$(b \"c d\")\" $((1 + 2))", {"a", "$(b \"c d\")", "$((1 + 2))"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto split = shell_words::split(c.script);
    EXPECT_FALSE(split.stopped_at) << c.script;
    EXPECT_EQ(shown(split.tokens), c.expected) << c.script;
  }
}

TEST(ShellWords, SpansCoverTheWordsAsWritten) {
  const std::string script = "run '--password' \"a b\"c  end";
  const auto tokens = split(script).tokens;
  ASSERT_EQ(tokens.size(), 4u);
  std::vector<std::string> spans;
  for (const auto& token : tokens) spans.push_back(script.substr(token.begin, token.end - token.begin));
  EXPECT_EQ(spans, (std::vector<std::string>{"run", "'--password'", "\"a b\"c", "end"}));
}

// Splitting stops at the first token it cannot read; the words before it are kept.
TEST(ShellWords, StopAtWhatIsNotSplitHere) {
  for (const char* tail : {"'b", "\"b", "b\\", "$(cat f", "\"$(cat f\"", "`cat f", "<<EOF\nx\nEOF", "$'\\x41'",
                           "$'\\101'", "${x:-'y'}", "${x", "$'b"}) {
    const std::string script = std::string("run --password x ") + tail;
    const auto split = shell_words::split(script);
    ASSERT_TRUE(split.stopped_at) << script;
    EXPECT_EQ(*split.stopped_at, 17u) << script;
    EXPECT_EQ(shown(split.tokens), (std::vector<std::string>{"run", "--password", "x"})) << script;
  }
}

// A word quoted in either apostrophe form reads back as that one word, whatever it holds.
TEST(ShellWords, ApostropheQuotedWordsReadBackWhole) {
  for (const std::string_view apostrophe : {"'\\''", "'\"'\"'"}) {
    for (const std::string word : {"", "plain", "it's", "''", "a b;$(x) `y` \\ \"z\" ${p}\n#"}) {
      const auto split = shell_words::split(apostrophe_quoted(word, apostrophe));
      EXPECT_FALSE(split.stopped_at) << word;
      EXPECT_EQ(shown(split.tokens), std::vector<std::string>{word}) << word << " with " << apostrophe;
    }
  }
}

}  // namespace
}  // namespace kelvane::masking::shell_words
