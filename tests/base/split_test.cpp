#include "base/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::base {
namespace {

TEST(Split, KeepsEveryPieceEmptyOnesIncluded) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string text;
    std::string separators;
    Pieces pieces;
  };
  for (const Case& c : {
           Case{"", ":", {""}},
           Case{"a", ":", {"a"}},
           Case{"a::b", ":", {"a", "", "b"}},
           Case{":a:", ":", {"", "a", ""}},
           Case{"my-app_name", "-_", {"my", "app", "name"}},
           Case{std::string("k\0v\0", 4), std::string("\0", 1), {"k", "v", ""}},
       }) {
    EXPECT_EQ(split(c.text, c.separators), c.pieces) << c.text;
  }
}

}  // namespace
}  // namespace kelvane::base
