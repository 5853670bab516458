/*
 * Adapts the process privacy guard to filesystem paths: native strings and errno values go in,
 * optional paths come out, and the verdict on each path stays with that guard. A Walk keeps what
 * lstat said about each prefix and hands the guard a probe that looks there first, so neighbouring
 * paths share the system calls for their common parents.
 */
#include "projects/guard.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "process/privacy.hpp"

namespace kelvane::projects::guard {

std::optional<std::filesystem::path> accessible(const std::filesystem::path& path) {
  auto accepted = process::privacy::accessible_path(path.native());
  if (!accepted) return std::nullopt;
  return std::filesystem::path(std::move(*accepted));
}

bool blocked(const std::filesystem::path& path) { return process::privacy::blocked(path.native()); }

void observe_open_error(const std::filesystem::path& path, int error) {
  process::privacy::observe_error(path.native(), std::error_code(error, std::generic_category()));
}

std::optional<std::filesystem::path> Walk::accessible(const std::filesystem::path& path) {
  const auto probe = [this](const std::string& prefix) -> std::expected<bool, std::error_code> {
    if (const auto known = probed_.find(prefix); known != probed_.end()) return known->second;
    struct stat info {};
    std::expected<bool, std::error_code> result =
        ::lstat(prefix.c_str(), &info) == 0 ? std::expected<bool, std::error_code>(S_ISLNK(info.st_mode))
                                            : std::unexpected(std::error_code(errno, std::generic_category()));
    // Errors are kept as well as answers, so a prefix that was missing once stays missing for the
    // rest of this Walk.
    probed_.emplace(prefix, result);
    return result;
  };
  auto accepted = process::privacy::accessible_path(path.native(), probe);
  if (!accepted) return std::nullopt;
  return std::filesystem::path(std::move(*accepted));
}

}  // namespace kelvane::projects::guard
