#include "app/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kelvane::app {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> resolve_data_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "kelvane";
  const auto home = home_directory();
  if (!home) return std::unexpected(std::string("No home directory was found for the application data."));
  return *home / ".local" / "share" / "kelvane";
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty())
    return std::unexpected(fmt::format("Unable to read the path of the running executable: {}", error.message()));
  return path;
}

std::expected<fs::path, std::string> resolve_resource_dir(const fs::path& executable) {
  const fs::path candidate = executable.parent_path() / ".." / "share" / "kelvane";
  std::error_code error;
  auto canonical = fs::canonical(candidate, error);
  if (error || !fs::is_directory(canonical, error))
    return std::unexpected(fmt::format("The resource directory {} is not available.", candidate.string()));
  return canonical;
}

}  // namespace kelvane::app
