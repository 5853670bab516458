// Build-time tool: turns the page's build output (ui/dist and its asset-manifest.json)
// into a C++ source holding every file, sorted by its URL path for lookup, and a second one
// holding the page's icon ("/favicon.svg") drawn at 512 x 512 as the window's default icon.
//   embed_assets <asset-manifest.json> <assets.cpp> <window_icon.cpp>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string type;
  std::string bytes;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Octal escapes never run into the next character, unlike hexadecimal ones.
void write_literal(std::ostream& out, const std::string& bytes) {
  constexpr std::size_t kPerLine = 64;
  out << "\n      \"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % kPerLine == 0) out << "\"\n      \"";
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out << escaped;
    }
  }
  out << "\"";
}

constexpr int kIconSize = 512;

// The drawing as 8-bit RGBA rows, not premultiplied, which is what the toolkit's images take.
std::string render_icon(const std::string& svg) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    const std::string why = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    throw std::runtime_error("the page's icon could not be read: " + why);
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cairo = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, kIconSize, kIconSize};
  const bool drawn = rsvg_handle_render_document(handle, cairo, &viewport, &error);
  cairo_destroy(cairo);
  g_object_unref(handle);
  if (!drawn) {
    const std::string why = error ? error->message : "not drawn";
    if (error) g_error_free(error);
    cairo_surface_destroy(surface);
    throw std::runtime_error("the page's icon could not be drawn: " + why);
  }
  cairo_surface_flush(surface);
  // Cairo keeps premultiplied ARGB in native 32-bit words.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::string rgba;
  rgba.reserve(std::size_t(kIconSize) * kIconSize * 4);
  for (int y = 0; y < kIconSize; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    for (int x = 0; x < kIconSize; ++x) {
      const std::uint32_t pixel = row[x];
      const unsigned alpha = pixel >> 24;
      const auto straight = [alpha](unsigned channel) {
        return static_cast<char>(alpha == 0 ? 0 : (channel * 255 + alpha / 2) / alpha);
      };
      rgba += straight((pixel >> 16) & 0xFF);
      rgba += straight((pixel >> 8) & 0xFF);
      rgba += straight(pixel & 0xFF);
      rgba += static_cast<char>(alpha);
    }
  }
  cairo_surface_destroy(surface);
  return rgba;
}

// Rewrites `output` only on change, so an unchanged page does not rebuild the library.
void write_if_changed(const fs::path& output, const std::string& text) {
  std::error_code ignored;
  if (fs::exists(output, ignored) && read_file(output) == text) return;
  fs::create_directories(output.parent_path(), ignored);
  std::ofstream(output, std::ios::binary) << text;
}

bool safe_relative(const std::string& file) {
  const fs::path p(file);
  if (p.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <asset-manifest.json> <assets.cpp> <window_icon.cpp>\n";
    return 2;
  }
  try {
    const fs::path manifest_path = argv[1];
    const fs::path dist = manifest_path.parent_path();
    const auto manifest = nlohmann::json::parse(read_file(manifest_path));
    std::vector<Entry> entries;
    for (const auto& file : manifest.at("files")) {
      Entry entry;
      entry.path = file.at("path").get<std::string>();
      entry.type = file.at("type").get<std::string>();
      const auto relative = file.at("file").get<std::string>();
      if (!entry.path.starts_with("/") || !safe_relative(relative))
        throw std::runtime_error("bad manifest entry " + entry.path);
      entry.bytes = read_file(dist / relative);
      entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.path == "/index.html"; }))
      throw std::runtime_error("the page build has no /index.html");

    std::ostringstream out;
    out << "// Generated from the page's build output. Do not edit.\n"
           "#include \"app/assets.hpp\"\n\nnamespace kelvane::app {\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "constexpr char kBytes" << i << "[] =";
      write_literal(out, entries[i].bytes);
      out << ";\n";
    }
    out << "constexpr Asset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      out << "    {" << nlohmann::json(entries[i].path).dump() << ", " << nlohmann::json(entries[i].type).dump()
          << ", std::string_view(kBytes" << i << ", " << entries[i].bytes.size() << ")},\n";
    out << "};\n}  // namespace\n\nstd::span<const Asset> embedded_assets() { return kAssets; }\n\n"
           "}  // namespace kelvane::app\n";

    write_if_changed(argv[2], out.str());

    const auto icon = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.path == "/favicon.svg"; });
    if (icon == entries.end()) throw std::runtime_error("the page build has no /favicon.svg");
    std::ostringstream drawn;
    drawn << "// Generated from the page's icon, /favicon.svg. Do not edit.\n"
             "#include \"app/assets.hpp\"\n\nnamespace kelvane::app {\nnamespace {\nconstexpr unsigned char kPixels[] =";
    write_literal(drawn, render_icon(icon->bytes));
    drawn << ";\n}  // namespace\n\nWindowIcon window_icon() {\n  return {" << kIconSize << ", " << kIconSize
          << ", std::span<const std::uint8_t>(kPixels, sizeof kPixels - 1)};\n}\n\n}  // namespace kelvane::app\n";
    write_if_changed(argv[3], drawn.str());
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "embed_assets: " << error.what() << "\n";
    return 1;
  }
}
