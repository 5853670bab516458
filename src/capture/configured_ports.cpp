/*
 * Works out listening ports from a captured command line and, where needed, its project manifest.
 * Port options in argv win outright. Otherwise a usable PORT value is put aside as the fallback,
 * which the later exits return when the package script cannot be found or names no port.
 */
#include "capture/configured_ports.hpp"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/code_points.hpp"
#include "base/path_name.hpp"
#include "base/port_text.hpp"
#include "base/utf8.hpp"
#include "projects/manifests.hpp"

namespace kelvane::capture {
namespace {

// A port other than 0: an optional "+", then only ASCII digits, at most 65535.
std::optional<std::uint16_t> port_text(std::string_view text) {
  const auto port = base::port_digits(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

// 1024 * 1024, the bound handed to read_bounded for package.json.
constexpr std::size_t kManifestLimit = 1'048'576;

}  // namespace

std::vector<std::uint16_t> port_options(const std::vector<std::string>& words) {
  std::vector<std::uint16_t> ports;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::string& word = words[index];
    std::optional<std::string_view> value;
    // The prefix is seven characters long, so "--port=3000" leaves "3000". A separate value is not
    // skipped afterwards: in "--port --port=80" the first option yields nothing and the second
    // still gives 80.
    if (word.starts_with("--port=")) value = std::string_view(word).substr(7);
    else if ((word == "-p" || word == "--port") && index + 1 < words.size()) value = words[index + 1];
    if (value)
      if (const auto port = port_text(*value)) ports.push_back(*port);
  }
  return ports;
}

std::vector<std::uint16_t> configured_ports(const capture::Capture& capture) {
  if (auto ports = port_options(capture.argv); !ports.empty()) return ports;
  std::vector<std::uint16_t> fallback;
  if (const auto found = capture.env.find("PORT"); found != capture.env.end())
    if (const auto port = port_text(found->second)) fallback.push_back(*port);
  if (capture.argv.empty()) return fallback;
  const auto name = base::file_name(capture.argv[0]);
  if (!name || !base::is_valid_utf8(*name)) return fallback;
  const auto& argv = capture.argv;
  std::string script_name;
  if (*name == "npm") {
    // npm needs the explicit "run": "npm run dev" looks up "dev", while "npm start" ends with the
    // fallback.
    if (argv.size() < 3 || argv[1] != "run") return fallback;
    script_name = argv[2];
  } else if (*name == "pnpm" || *name == "yarn" || *name == "bun") {
    if (argv.size() < 2) return fallback;
    if (argv[1] == "run") {
      if (argv.size() < 3) return fallback;
      script_name = argv[2];
    } else {
      // These managers also run a script without "run", so "yarn dev" looks up "dev".
      script_name = argv[1];
    }
  } else {
    return fallback;
  }
  const auto bytes = projects::manifests::read_bounded(std::filesystem::path(capture.cwd) / "package.json", kManifestLimit);
  if (!bytes) return fallback;
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
  const auto manifest = nlohmann::json::parse(*bytes, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return fallback;
  const auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) return fallback;
  const auto script = scripts->find(script_name);
  if (script == scripts->end() || !script->is_string()) return fallback;
  const auto& text = script->get_ref<const std::string&>();
  // Splitting at whitespace cannot follow shell operators or expansions, so "next dev -p $PORT" is
  // left to the fallback.
  if (text.find_first_of(";|&$`\n") != std::string::npos) return fallback;
  const auto words = base::code_points::split_whitespace(text);
  if (words.empty() || (words[0] != "next" && words[0] != "vite")) return fallback;
  if (auto ports = port_options(words); !ports.empty()) return ports;
  return fallback;
}

}  // namespace kelvane::capture
