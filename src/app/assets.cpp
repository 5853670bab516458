/*
 * Maps a request path to an embedded file by trying up to four keys in turn, each with a binary
 * search over the table sorted by path. The pointer returned refers into that table.
 */
#include "app/assets.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelvane::app {
namespace {

const Asset* find_exact(std::string_view key) {
  const auto assets = embedded_assets();
  const auto found = std::lower_bound(assets.begin(), assets.end(), key,
                                      [](const Asset& asset, std::string_view k) { return asset.path < k; });
  // lower_bound stops at the first path not below the key, which may be a different path or the
  // end, hence both checks.
  return found != assets.end() && found->path == key ? &*found : nullptr;
}

}  // namespace

std::expected<const Asset*, std::string> resolve_asset(std::string_view request_path) {
  std::string_view path = request_path;
  if (const auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // "/settings?tab=1" is "settings" by now, and the keys tried are "/settings", "/settings.html",
  // "/settings/index.html" and "/index.html".
  const std::string key = fmt::format("/{}", path);
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (const Asset* asset = find_exact(candidate)) return asset;
  return std::unexpected(fmt::format("asset not found: {}", request_path));
}

}  // namespace kelvane::app
