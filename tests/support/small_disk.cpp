/*
 * Mounts a tmpfs of a chosen size inside a temporary directory, uses up its space with one file,
 * and frees space again by shortening or removing that file.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace kelvane::testing {

namespace {
constexpr std::size_t kPage = 4096;
}

SmallDisk::SmallDisk(std::size_t bytes) : mount_point_(dir_.make_dir("disk")) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // Runs before dir_ is destroyed, so the directory is no longer a mount point when it is removed.
  // MNT_DETACH works even while a file there is still open.
  if (mounted_) (void)::umount2(mount_point_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(std::size_t left) {
  const auto filler = mount_point_ / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string page(kPage, 'f');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // Whole pages only: a `left` of 5000 gives back 4096, and one below 4096 gives back nothing.
  const auto give_back = static_cast<off_t>(left / kPage * kPage);
  if (size > 0) (void)::ftruncate(fd, size > give_back ? size - give_back : 0);
  ::close(fd);
}

void SmallDisk::release() {
  std::error_code ignored;
  std::filesystem::remove(mount_point_ / "filler", ignored);
}

}  // namespace kelvane::testing
