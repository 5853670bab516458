/*
 * Checks the page files embedded in the binary and the window icon. The tests walk
 * embedded_assets() as a table sorted by path and look paths up with resolve_asset(), which hands
 * back pointers into that same table, so two lookups are equal when they reach the same entry. The
 * icon is sampled at a few telling pixels instead of being compared whole.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kelvane::app {
namespace {

TEST(Assets, EmbeddedPageIsSortedAndComplete) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  const auto index = resolve_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->content_type, "text/html");
  EXPECT_NE((*index)->bytes.find("Content-Security-Policy"), std::string_view::npos);
  for (const Asset& asset : assets) {
    EXPECT_TRUE(asset.path.starts_with('/')) << asset.path;
    EXPECT_FALSE(asset.content_type.empty()) << asset.path;
    // Every file the page names must be in the table.
    if (asset.path.ends_with(".js") || asset.path.ends_with(".css"))
      EXPECT_NE((*index)->bytes.find(asset.path), std::string_view::npos) << asset.path;
  }
}

TEST(Assets, PathsFallBackToThePage) {
  // These are pointers, so the comparisons below show that an unknown path, an empty one or one
  // with a query reaches the page's own entry and not a copy of it.
  const auto page = resolve_asset("/index.html").value();
  for (std::string_view path : {"/", "", "/ports", "/index", "/a/b/c", "/?x=1", "/assets/"})
    EXPECT_EQ(resolve_asset(path).value(), page) << path;
  for (const Asset& asset : embedded_assets()) EXPECT_EQ(resolve_asset(asset.path).value(), &asset);
  // The key is always the leading-slash form.
  const Asset& first = embedded_assets().front();
  EXPECT_EQ(resolve_asset(first.path.substr(1)).value(), &first);
}

// The page's anchor drawing: mint square with rounded corners, a dark green anchor on it.
TEST(Assets, TheWindowIconIsThePagesDrawingAt512) {
  const WindowIcon icon = window_icon();
  ASSERT_EQ(icon.width, 512);
  ASSERT_EQ(icon.height, 512);
  // 512 x 512 pixels at 4 bytes each.
  ASSERT_EQ(icon.rgba.size(), 1'048'576u);
  struct Case {
    int x, y;
    std::array<std::uint8_t, 4> rgba;
    const char* where;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 0, 0}, "outside the rounded corner"},
      {511, 511, {0, 0, 0, 0}, "outside the opposite corner"},
      {64, 64, {0xb3, 0xe6, 0xbb, 0xff}, "the square, inside its corner"},
      {100, 256, {0xb3, 0xe6, 0xbb, 0xff}, "the square beside the anchor"},
      {256, 300, {0x16, 0x27, 0x1b, 0xff}, "the anchor's shaft"},
      {256, 120, {0xb3, 0xe6, 0xbb, 0xff}, "inside the anchor's ring"},
  };
  for (const Case& c : cases) {
    // Rows follow one another without padding: for x = 100 and y = 256 the offset is (256 * 512 +
    // 100) * 4 = 524688.
    const auto at = icon.rgba.subspan((std::size_t(c.y) * 512 + c.x) * 4, 4);
    EXPECT_EQ((std::array<std::uint8_t, 4>{at[0], at[1], at[2], at[3]}), c.rgba) << c.where;
  }
}

}  // namespace
}  // namespace kelvane::app
