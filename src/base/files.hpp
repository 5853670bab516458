#pragma once
// Reading a small file without following a symbolic link, without blocking on a FIFO or device and
// without ever taking more than a limit; writing a whole file through a private sibling and a rename;
// making private directories and files.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace kelvane::base {

enum class BoundedReadFailure : std::uint8_t {
  Missing,     // the path's own metadata could not be read
  NotRegular,  // a symbolic link, directory, device, FIFO or socket
  TooLarge,    // more bytes than the limit
  OpenFailed,  // the open itself failed; `error` holds errno
  ReadFailed,
};

struct BoundedReadError {
  BoundedReadFailure failure = BoundedReadFailure::Missing;
  int error = 0;  // errno of the failing call, 0 when the failure is not an OS error
};

// The bytes of a regular file of at most `limit` bytes. The path is checked without following a final
// link, opened O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC, checked again with fstat, and at most
// limit + 1 bytes are read, so a file that grows past the limit is refused, never read whole.
std::expected<std::string, BoundedReadError> read_bounded_bytes(const std::filesystem::path& path,
                                                                std::size_t limit);

// The sibling that a whole-file write goes through: the extension replaced by "tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Replaces `path` with `bytes`: written to the sibling from `temporary_sibling`, flushed, then
// renamed over `path`. Whatever is at the sibling's name is unlinked first and the sibling created
// exclusively (mode 0600, O_NOFOLLOW, O_NONBLOCK), so a planted link, hard link or FIFO is neither
// written through nor waited on. The text explains a failure in one sentence.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Makes the directory and its missing parents with mode 0700 (an existing one is left as it is);
// fails when it cannot be made or is no directory.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Whether a link at the directory's own name may lead to it.
enum class DirectoryLink : std::uint8_t { Refuse, Follow };

// Opens an existing directory of the effective user's and makes its mode 0700 through the opened
// descriptor, so whatever takes its name meanwhile is never the one changed. Anything else (another
// user's directory, a file, or a link at the name unless `link` says Follow) is refused with
// "{dir} is not a directory owned by this user."
std::expected<UniqueFd, std::string> open_own_private_dir(const std::filesystem::path& dir, DirectoryLink link);

// The application's data directory made the user's own private one: created with its missing
// parents (0700) when absent, else opened as by open_own_private_dir, a link at its name followed.
std::expected<void, std::string> claim_private_dir(const std::filesystem::path& dir);

// Creates the file empty with mode 0600 unless it exists; never follows a link at the path, and
// refuses an existing entry that is not a regular file (a link, FIFO, device, socket or directory).
std::expected<void, std::string> create_private_file(const std::filesystem::path& path);

}  // namespace kelvane::base
