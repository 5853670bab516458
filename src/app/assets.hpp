#pragma once
// The page's files, embedded at build time, and how a request path finds one of them; and the
// window's default icon, the page's own drawing rendered at build time.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::app {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'";

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view content_type;
  std::string_view bytes;
};

// Every embedded file, sorted by path (generated from the page build).
std::span<const Asset> embedded_assets();

// The file for a request path: the path itself, then the path with ".html", then with
// "/index.html", then "/index.html", so a stray path inside the window shows the page.
// Fails with "asset not found: {}" only when even the page is missing.
std::expected<const Asset*, std::string> resolve_asset(std::string_view request_path);

// The drawing of "/favicon.svg" at 512 x 512: rows from the top, each pixel 8-bit red, green,
// blue and alpha, not premultiplied (1,048,576 bytes).
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};
WindowIcon window_icon();

}  // namespace kelvane::app
