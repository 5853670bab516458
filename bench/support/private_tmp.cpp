/*
 * Restarts the running benchmark through a runner program, from copies that another user can
 * reach. A Stage holds the copies in a new directory; the runner receives the copied executable as
 * its first argument, followed by the caller's arguments. In the restarted process, beside_self
 * finds the companion programs next to that copy.
 */
#include "support/private_tmp.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"

namespace kelvane::bench {

std::string self_path() {
  char self[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(self, static_cast<std::size_t>(length));
}

namespace {

namespace fs = std::filesystem;

// A 0755 directory under /var/tmp holding copies of programs, removed at the end.
class Stage {
 public:
  Stage() {
    std::string pattern = "/var/tmp/kelvane-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a stage under /var/tmp");
    path_ = pattern;
    // mkdtemp creates the directory as 0700, which would keep the other uid out.
    fs::permissions(path_, fs::perms(0755));
  }
  ~Stage() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  std::string copy(const fs::path& program) const {
    const fs::path target = path_ / program.filename();
    // copy_file throws when the target exists, so two programs with the same file name cannot
    // share a stage.
    fs::copy_file(program, target);
    fs::permissions(target, fs::perms(0755));
    return target.string();
  }

 private:
  fs::path path_;
};

}  // namespace

std::string beside_self(const std::string& name, const std::string& fallback) {
  const fs::path staged = fs::path(self_path()).parent_path() / name;
  return fs::exists(staged) ? staged.string() : fallback;
}

int run_self_in_private_tmp(const std::string& runner, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& beside) {
  // Must outlive the wait() below, since its destructor deletes the programs the child is running.
  const Stage stage;
  const std::string self = stage.copy(self_path());
  for (const std::string& program : beside) stage.copy(program);
  platform::SpawnRequest request;
  request.program = runner;
  request.argv = {runner, self};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.environment = platform::current_environment();
  request.stdout_mode = platform::Stdio::Inherit;
  request.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(request);
  if (!child) {
    std::printf("cannot run as uid 65534: %s\n", child.error().c_str());
    return 1;
  }
  return child->wait().success() ? 0 : 1;
}

}  // namespace kelvane::bench
