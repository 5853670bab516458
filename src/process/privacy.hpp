#pragma once
// The privacy guard: decides whether Kelvane may touch a file-system path at all.
//
// It refuses relative paths, paths with a ".." step, paths through a protected
// folder name or an application bundle, paths that pass through a symbolic link,
// and paths under a place where the system already refused access in this run.
// Nothing is read from a refused path; a remembered refusal is answered without
// touching the file system.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "process/errors.hpp"

namespace kelvane::process::privacy {

// Reads the metadata of one path without following a final symbolic link:
// true when it is a symbolic link, false for anything else, or the system error.
using LinkProbe = std::function<std::expected<bool, std::error_code>(const std::string& path)>;

// The path to use (rebuilt from its components) or why it must not be touched.
// Every component is probed without following links, the root included.
std::expected<std::string, InspectionError> accessible_path(std::string_view path);
std::expected<std::string, InspectionError> accessible_path(std::string_view path, const LinkProbe& probe);

// True when the path must not be touched: not absolute, a ".." component, a
// protected folder name or a name ending in ".app". Makes no system call.
bool blocked(std::string_view path);

// Remembers the path when the error is an access refusal (EACCES or EPERM).
void observe_error(std::string_view path, std::error_code error);

// Forgets every remembered refusal.
void explicit_retry();

}  // namespace kelvane::process::privacy
