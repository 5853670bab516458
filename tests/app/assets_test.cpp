#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
  const auto page = resolve_asset("/index.html").value();
  for (std::string_view path : {"/", "", "/ports", "/index", "/a/b/c", "/?x=1", "/assets/"})
    EXPECT_EQ(resolve_asset(path).value(), page) << path;
  for (const Asset& asset : embedded_assets()) EXPECT_EQ(resolve_asset(asset.path).value(), &asset);
  // The key is always the leading-slash form.
  const Asset& first = embedded_assets().front();
  EXPECT_EQ(resolve_asset(first.path.substr(1)).value(), &first);
}

}  // namespace
}  // namespace kelvane::app
