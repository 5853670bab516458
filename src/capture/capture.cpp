/*
 * Checks a captured command, finds the executable behind a command name and rewrites a known
 * development command to use another port. The rewrite works on a copy: it recognises the launcher
 * from the command name, or through package.json for npm scripts, then replaces the port argument
 * or appends one. Files are looked up on disk at the time of each call, so results can change
 * between calls.
 */
#include "capture/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/code_points.hpp"
#include "base/path_name.hpp"
#include "base/port_text.hpp"
#include "base/utf8.hpp"
#include "platform/child_process.hpp"

namespace kelvane::capture {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<struct stat> status_of(const std::string& path) {
  // c_str() ends at the first NUL, so a path with one inside would otherwise be tested as its
  // shorter prefix.
  if (has_nul(path)) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool regular_file(const std::string& path) {
  const auto info = status_of(path);
  return info && S_ISREG(info->st_mode);
}

bool directory(const std::string& path) {
  const auto info = status_of(path);
  return info && S_ISDIR(info->st_mode);
}

// Any one of the three execute bits is enough; whether this user may run the file is not tested.
bool executable_file(const std::string& path) {
  const auto info = status_of(path);
  return info && S_ISREG(info->st_mode) && (info->st_mode & 0111) != 0;
}

// package.json of the working directory, following links as a user's tools do, but opened
// without blocking (a FIFO never hangs the caller), only when it is a regular file, and never
// read beyond the limit.
std::optional<std::string> read_package_json(const std::string& cwd) {
  const std::string path = base::join_path(cwd, "package.json");
  if (has_nul(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat info {};
  // Asking the open descriptor rather than the path ensures that the file checked is the file
  // read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes;
    // The extra byte tells a file of exactly the limit, which is accepted, from a longer one,
    // which fills the buffer and is refused.
    bytes.resize(kPackageJsonLimit + 1);
    std::size_t filled = 0;
    bool failed = false;
    while (filled < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0) {
        // A read interrupted by a signal is repeated, keeping the bytes already gathered.
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (!failed && filled <= kPackageJsonLimit) {
      bytes.resize(filled);
      result = std::move(bytes);
    }
  }
  ::close(fd);
  return result;
}

enum class Launcher { Vite, Next };

// Finds which launcher an npm script runs. Anything unexpected on the way, from an unreadable file
// to a script that is not a string, yields none.
std::optional<Launcher> script_launcher(const std::string& cwd, const std::string& script_name) {
  const auto bytes = read_package_json(cwd);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
  const auto manifest = nlohmann::json::parse(*bytes, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  const auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) return std::nullopt;
  const auto script = scripts->find(script_name);
  if (script == scripts->end() || !script->is_string()) return std::nullopt;
  const auto words = base::code_points::split_whitespace(script->get_ref<const std::string&>());
  // The whole word list must match: "vite dev" is recognised, but "vite --host" or "next dev && x"
  // is not, because arguments added at the end might not reach the launcher as intended.
  if (words == std::vector<std::string>{"vite"} || words == std::vector<std::string>{"vite", "dev"})
    return Launcher::Vite;
  if (words == std::vector<std::string>{"next", "dev"}) return Launcher::Next;
  return std::nullopt;
}

}  // namespace

// The first failing check decides the text: an empty argv with exit code 0 reports the arguments,
// not the success. The limits are inclusive, and the sizes count only the strings' own bytes,
// without terminators or "=".
std::expected<void, std::string> Capture::validate() const {
  std::size_t argument_bytes = 0;
  for (const auto& item : argv) argument_bytes += item.size();
  if (argv.empty() || argv.size() > kMaxArguments || argument_bytes > kMaxArgumentBytes)
    return std::unexpected(kArgumentsRefused);
  if (exitCode == 0) return std::unexpected(kSucceededRefused);
  if (!executable.starts_with('/') || !regular_file(executable) || !cwd.starts_with('/') || !directory(cwd))
    return std::unexpected(kPathsMissing);
  std::size_t environment_bytes = 0;
  for (const auto& [name, value] : env) environment_bytes += name.size() + value.size();
  if (environment_bytes > kMaxEnvironmentBytes) return std::unexpected(kContextRefused);
  // The environment is passed on as NAME=value strings ending in NUL, so a "=" in a name or a NUL
  // in either part would change its meaning.
  for (const auto& [name, value] : env)
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || has_nul(value))
      return std::unexpected(kContextRefused);
  for (const auto& item : argv)
    if (has_nul(item)) return std::unexpected(kContextRefused);
  if (error.size() > kMaxOutputBytes) return std::unexpected(kContextRefused);
  return {};
}

std::optional<std::string> resolve_executable(std::string_view name, std::string_view cwd, PathRule rule) {
  // A name with a slash never goes through PATH, whatever the rule: "./tool" is joined to cwd and
  // "/bin/tool" is taken as it is.
  if (name.find('/') != std::string_view::npos) {
    std::string candidate = name.starts_with('/') ? std::string(name) : base::join_path(cwd, name);
    if (executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  // Passing cwd is what lets relative entries count; without it they have no directory to start
  // from.
  return platform::search_path(name, path, executable_file,
                           rule == PathRule::Shell ? std::optional<std::string_view>(cwd) : std::nullopt);
}

// Everything but argv is carried over unchanged. Where the existing arguments leave the port
// ambiguous or malformed, the answer is none rather than a guess.
std::optional<Capture> Capture::alternate(std::uint16_t port) const {
  if (argv.empty()) return std::nullopt;
  const auto name = base::file_name(argv[0]);
  if (!name || !base::is_valid_utf8(*name)) return std::nullopt;

  Capture copy = *this;
  Launcher launcher;
  // Index of the first argument searched for a port; item 0 is the command itself.
  std::size_t start = 1;
  if (*name == "vite") {
    launcher = Launcher::Vite;
  } else if (*name == "next") {
    if (argv.size() < 2 || argv[1] != "dev") return std::nullopt;
    launcher = Launcher::Next;
  } else if (*name == "npm") {
    if (argv.size() < 3 || argv[1] != "run") return std::nullopt;
    const bool bare = argv.size() == 3;
    if (!bare && argv[3] != "--") return std::nullopt;
    const auto scripted = script_launcher(cwd, argv[2]);
    if (!scripted) return std::nullopt;
    launcher = *scripted;
    // npm hands a script only what follows "--", so "npm run dev" becomes "npm run dev -- --port
    // 5174" for port 5174.
    if (bare) copy.argv.emplace_back("--");
    // Skips "npm", "run", the script name and "--". In the bare case this equals the new size, so
    // the loop does not run and the port is appended.
    start = 4;
  } else {
    return std::nullopt;
  }

  const std::string port_text = std::to_string(port);
  bool rewritten = false;
  auto& items = copy.argv;
  for (std::size_t index = start; index < items.size(); ++index) {
    const std::string& item = items[index];
    // "-p" counts as a port flag for Next only; with Vite it is left alone.
    if (item == "--port" || (launcher == Launcher::Next && item == "-p")) {
      // A second port flag, a missing value or one that port_digits refuses ends the attempt.
      if (rewritten || index + 1 >= items.size() || !base::port_digits(items[index + 1])) return std::nullopt;
      items[index + 1] = port_text;
      rewritten = true;
      // Steps over the value just written so that it is not examined as a flag.
      ++index;
    } else if (item.size() >= 7 && item.starts_with("--port=")) {
      if (rewritten) return std::nullopt;
      // Repeated prefixes are stripped too: "--port=--port=3000" is checked as "3000" and replaced
      // by a single "--port=" with the new number.
      std::string_view value(item);
      while (value.starts_with("--port=")) value.remove_prefix(7);
      if (!base::port_digits(value)) return std::nullopt;
      items[index] = "--port=" + port_text;
      rewritten = true;
    }
  }
  if (!rewritten) {
    items.emplace_back("--port");
    items.push_back(port_text);
  }
  return copy;
}

}  // namespace kelvane::capture
