#pragma once
// A directory of fake programs placed alone on PATH. Each records its pid, argv and working
// directory in "<name>.log", then ends as its mode says; one that fails ends at once instead.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::testing {

class FakePrograms {
 public:
  // KeepsRunning runs for a minute, far longer than any launch watches it; the test ends it.
  enum class Mode { Succeeds, Fails, KeepsRunning };

  FakePrograms() : bin_(dir_.make_dir("bin")), path_("PATH", bin_.string()) {}

  void add(const std::string& name, Mode mode = Mode::Succeeds) {
    const auto log = dir_.path() / (name + ".log");
    std::filesystem::remove(bin_ / name);
    if (mode == Mode::Fails) {
      // /bin/false itself, with no shell before it: a launch watches its child for a moment only,
      // and a failure must end within it however busy the machine is. It records nothing.
      std::filesystem::create_symlink("/bin/false", bin_ / name);
      return;
    }
    std::string ending = mode == Mode::Succeeds ? "exit 0" : "exec /bin/sleep 60";
    // The record is written beside the log and moved into place whole, so a reader never sees
    // half of it.
    const auto path = dir_.write("bin/" + name,
                                 "#!/bin/sh\n{ echo \"pid=$$\"; echo \"cwd=$(pwd)\"; for a in \"$0\" \"$@\"; do echo \"arg=$a\"; "
                                 "done; } > '" + log.string() + ".tmp'\n/bin/mv -f '" + log.string() + ".tmp' '" +
                                     log.string() + "'\n" + ending + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // What the program recorded, once it has (a program that never ran is waited for a minute,
  // then read as empty).
  std::string record(const std::string& name) const {
    const auto log = dir_.path() / (name + ".log");
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text(log);
  }
  // Forgets what the program recorded.
  void clear(const std::string& name) const { std::filesystem::remove(dir_.path() / (name + ".log")); }
  const std::filesystem::path& bin() const { return bin_; }
  const TempDir& dir() const { return dir_; }

 private:
  static std::string text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  TempDir dir_;
  std::filesystem::path bin_;
  ScopedEnv path_;
};

}  // namespace kelvane::testing
