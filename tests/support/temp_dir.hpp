#pragma once
// A private temporary directory for one test, removed with everything in it when the test ends.
#include <filesystem>
#include <string_view>

namespace kelvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Creates `relative` (and its parents) as a directory and returns its path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;
  // Writes `content` to `relative`, creating parent directories, and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kelvane::testing
