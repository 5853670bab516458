// Build-time tool: turns the page's build output (ui/dist and its asset-manifest.json)
// into a C++ source holding every file, sorted by its URL path for lookup.
//   embed_assets <asset-manifest.json> <output.cpp>
#include <algorithm>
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

bool safe_relative(const std::string& file) {
  const fs::path p(file);
  if (p.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <asset-manifest.json> <output.cpp>\n";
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

    // Rewrite only on change, so an unchanged page does not rebuild the library.
    const fs::path output = argv[2];
    const std::string text = out.str();
    std::error_code ignored;
    if (fs::exists(output, ignored) && read_file(output) == text) return 0;
    fs::create_directories(output.parent_path(), ignored);
    std::ofstream(output, std::ios::binary) << text;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "embed_assets: " << error.what() << "\n";
    return 1;
  }
}
