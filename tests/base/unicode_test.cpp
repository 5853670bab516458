#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace kelvane::base::unicode {
namespace {

TEST(Unicode, FullCaseMappings) {
  EXPECT_EQ(to_lower("PostGres ÀÉÎ ΣΑΣ"), "postgres àéî σας");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(uppercase_first("éclair"), "Éclair");
  EXPECT_EQ(uppercase_first("ßtraße"), "SStraße");
  EXPECT_EQ(uppercase_first("ǆemal"), "Ǆemal");  // upper case, not title case
  EXPECT_EQ(uppercase_first(""), "");
  EXPECT_EQ(to_lower("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(to_lower(std::string_view("Node VITE --PORT=5173 @[Z]\0`\x7F", 29)), std::string_view("node vite --port=5173 @[z]\0`\x7F", 29));
}

TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t c;
    bool white_space, word, alphanumeric, control;
  };
  const Case cases[] = {
      {U' ', true, false, false, false},     {U'\u3000', true, false, false, false},
      {U'\u00A0', true, false, false, false}, {U'\u0085', true, false, false, true},
      {U'\t', true, false, false, true},     {U'_', false, true, false, false},
      {U'é', false, true, true, false},      {U'ж', false, true, true, false},
      {U'٣', false, true, true, false},      {U'\u0301', false, true, false, false},
      {U'\u200D', false, true, false, false}, {U'-', false, false, false, false},
      {U'%', false, false, false, false},    {U'\u007F', false, false, false, true},
      {U'²', false, false, true, false},     {U'漢', false, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.c), c.white_space) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_word(c.c), c.word) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_control(c.c), c.control) << static_cast<unsigned>(c.c);
  }
}

TEST(Unicode, TrimmingAndCounting) {
  EXPECT_EQ(trim("\u3000 \t name \u00A0\n"), "name");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(first_code_points("héllo", 2), "hé");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(code_point_count("😀é"), 2u);
}

}  // namespace
}  // namespace kelvane::base::unicode
