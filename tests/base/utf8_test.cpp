#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace kelvane::base {
namespace {

struct Case {
  const char* label;
  std::string bytes;
  std::string expected;
};

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "node server.js", "node server.js"},
      {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte", "a\xE2\x82z", "a" + r + "z"},
      {"truncated at end", "a\xF0\x9F\x98", "a" + r},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead", "\xFF\xFE", r + r},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.label;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.label;
  }
}

}  // namespace
}  // namespace kelvane::base
