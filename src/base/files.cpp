/*
 * Reads, replaces and creates files and directories through POSIX calls, turning each failure into
 * an error value instead of an exception. A name can come to mean something else between two
 * calls, so what matters is checked again on the opened descriptor. Claiming a directory runs in
 * two steps: creation first, then opening it to check the owner and set the mode.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace kelvane::base {
namespace {

// The error stays 0 for refusals that come from a check here and not from a failed system call.
std::unexpected<BoundedReadError> failed(BoundedReadFailure failure, int error = 0) {
  return std::unexpected(BoundedReadError{failure, error});
}

}  // namespace

std::expected<std::string, BoundedReadError> read_bounded_bytes(const std::filesystem::path& path,
                                                                std::size_t limit) {
  struct stat before {};
  // lstat describes a link itself, so a link is refused below as not regular, and devices and
  // FIFOs are turned away before an open could have any effect on them.
  if (::lstat(path.c_str(), &before) != 0) return failed(BoundedReadFailure::Missing, errno);
  if (!S_ISREG(before.st_mode)) return failed(BoundedReadFailure::NotRegular);
  if (static_cast<std::uintmax_t>(before.st_size) > limit) return failed(BoundedReadFailure::TooLarge);

  // The entry may have been swapped since the lstat. O_NOFOLLOW makes the open fail on a link, and
  // O_NONBLOCK keeps a FIFO without a writer from holding up the call.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failed(BoundedReadFailure::OpenFailed, errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return failed(BoundedReadFailure::ReadFailed, errno);
  if (!S_ISREG(opened.st_mode)) return failed(BoundedReadFailure::NotRegular);

  std::string bytes;
  // The one byte over the limit tells a full file from one that is too large. With a limit of 10,
  // a 10-byte file fills 10 and then reads 0, while a longer one fills 11 and is refused after the
  // loop.
  const std::size_t wanted = limit + 1;
  // The spare byte leaves room for the read that finds the end: a 5-byte file gets a 6-byte
  // buffer, filled to 5, and the next read returns 0 without the buffer growing.
  bytes.resize(std::min<std::size_t>(wanted, static_cast<std::size_t>(opened.st_size) + 1));
  std::size_t filled = 0;
  for (;;) {
    // Reached when the file holds more than fstat reported. The buffer must grow before the next
    // read, since a read of zero bytes returns 0 and would pass for the end of the file.
    if (filled == bytes.size()) {
      if (bytes.size() >= wanted) break;
      bytes.resize(std::min(wanted, bytes.size() * 2 + 4096));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(BoundedReadFailure::ReadFailed, errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return failed(BoundedReadFailure::TooLarge);
  bytes.resize(filled);
  return bytes;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path sibling = path;
  // "state.json" and "state" both give "state.tmp", so paths that differ only in extension share a
  // sibling. It lies in the same directory, which keeps the final rename within one file system.
  sibling.replace_extension("tmp");
  return sibling;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const auto explain = [&](std::string_view what, int error) {
    return std::unexpected(
        fmt::format("Could not {} {}: {}.", what, path.string(), std::generic_category().message(error)));
  };
  const std::filesystem::path sibling = temporary_sibling(path);
  // Whatever an earlier write left at the sibling's name goes first: only the name is removed, so a
  // link there never takes another file with it. The new sibling is then created exclusively, so
  // nothing planted in between (a link, a FIFO, a device) is ever opened or written through.
  if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) return explain("prepare", errno);
  UniqueFd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return explain("prepare", errno);
  // The creation mask may have narrowed the mode; the file is owner read-write, nothing more.
  if (::fchmod(fd.get(), 0600) != 0) return explain("prepare", errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return explain("write", errno);
    }
    // A write may take only part of the bytes; the next round goes on from there.
    written += static_cast<std::size_t>(put);
  }
  // The contents are flushed before the rename, so that a crash doesn't leave the final name on a
  // file whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return explain("flush", errno);
  // release() hands the descriptor over so that the destructor doesn't close it again. The result
  // is checked because close can report a delayed write error.
  if (::close(fd.release()) != 0) return explain("write", errno);
  if (::rename(sibling.c_str(), path.c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    const int error = errno;
    ::unlink(sibling.c_str());
    return explain("replace", error);
  }
  return {};
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Collects the missing directories from the deepest upward. For /a/b/c where only /a exists, the
  // list is /a/b/c, /a/b. An error other than ENOENT also ends the walk and is left for mkdir or
  // the last stat to report.
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) == 0) break;
    if (errno != ENOENT) break;
    missing.push_back(at);
    // The root is its own parent, so the walk would not end without this.
    if (at == at.root_path()) break;
  }
  // Reversed, so that each parent exists before its child is made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the directory meanwhile; the stat
    // below decides whether the entry will do.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("Unable to create {}: {}", it->string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} is not a directory.", dir.string()));
  return {};
}

std::expected<UniqueFd, std::string> open_own_private_dir(const std::filesystem::path& dir, DirectoryLink link) {
  const std::string refused = fmt::format("{} is not a directory owned by this user.", dir.string());
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == DirectoryLink::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(dir.c_str(), flags));
  if (!fd) {
    // Both codes mean that the name leads to no acceptable directory: a refused link or another
    // kind of entry.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(refused);
    return std::unexpected(fmt::format("Unable to open {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(fmt::format("Unable to examine {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::unexpected(refused);
  // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset to 0700. A
  // directory that is already 0700 is not touched.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(fmt::format("Unable to make {} private: {}", dir.string(), std::strerror(errno)));
  return fd;
}

std::expected<void, std::string> claim_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dir(dir); !made) return made;
  auto opened = open_own_private_dir(dir, DirectoryLink::Follow);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step: either this call made the file, or EEXIST
  // sends an existing entry to the checks below.
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor >= 0) {
    ::close(descriptor);
    return {};
  }
  if (errno != EEXIST)
    return std::unexpected(fmt::format("Unable to create {}: {}", path.string(), std::strerror(errno)));
  // What is already there is used only when it is a regular file itself, not a link to one.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(fmt::format("Unable to examine {}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} is not a regular file.", path.string()));
  return {};
}


}  // namespace kelvane::base
