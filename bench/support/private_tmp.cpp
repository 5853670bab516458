#include "support/private_tmp.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"

namespace kelvane::bench {

std::string self_path() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(self, static_cast<std::size_t>(length));
}

int run_self_in_private_tmp(const std::string& runner, const std::vector<std::string>& arguments) {
  platform::SpawnRequest request;
  request.program = runner;
  request.argv = {runner, self_path()};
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
