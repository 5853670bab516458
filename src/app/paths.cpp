/*
 * Turns the platform's path lookups into a path or an error text, and derives the resource
 * directory from the executable's path.
 */
#include "app/paths.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace kelvane::app {
namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_data_dir() {
  auto directory = platform::current().data_directory();
  if (!directory) return std::unexpected(std::move(directory.error().message));
  return fs::path(std::move(*directory));
}

std::expected<fs::path, std::string> running_executable() {
  auto path = platform::current().own_executable();
  // An empty path is a failure as well, but brings no platform error, so a default error code
  // supplies the message.
  if (!path || path->empty())
    return std::unexpected(fmt::format("Unable to read the path of the running executable: {}",
                                       path ? std::error_code().message() : path.error().message));
  return fs::path(std::move(*path));
}

std::expected<fs::path, std::string> resolve_resource_dir(const fs::path& executable) {
  // For /opt/k/bin/app this is /opt/k/bin/../share/kelvane, which canonical resolves to
  // /opt/k/share/kelvane when no symlinks are involved.
  const fs::path candidate = executable.parent_path() / ".." / "share" / "kelvane";
  std::error_code error;
  auto canonical = fs::canonical(candidate, error);
  if (error || !fs::is_directory(canonical, error))
    return std::unexpected(fmt::format("The resource directory {} is not available.", candidate.string()));
  return canonical;
}

}  // namespace kelvane::app
