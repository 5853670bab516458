#pragma once
// A file system of a few pages (a tmpfs) mounted on a temporary directory for the length of a
// test, which the test fills so that writes on it fail as on a full disk. Mounting needs root;
// `mounted()` says whether it worked (a missing environment, for a skip).
#include <cstddef>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace kelvane::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return mount_point_; }
  // Takes every free byte but `left` (rounded down to whole pages) with one filler file.
  void fill(std::size_t left = 0);
  // Removes the filler: the space is free again.
  void release();

 private:
  TempDir dir_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

}  // namespace kelvane::testing
