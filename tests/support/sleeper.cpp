#include "support/sleeper.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/process_probe.hpp"

namespace kelvane::testing {

std::string sleep_program() {
  auto found = platform::find_on_path("sleep", "/usr/bin:/bin");
  if (!found) throw std::runtime_error("no sleep program");
  return std::filesystem::canonical(*found).string();
}

platform::ChildProcess start_sleeper(std::optional<std::string> cwd, std::string argv0, std::string seconds) {
  platform::SpawnRequest request;
  request.program = sleep_program();
  request.argv = {std::move(argv0), std::move(seconds)};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.cwd = std::move(cwd);
  auto child = platform::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error("could not start sleep: " + child.error());
  // The spawn returns once the child has let go of this process's memory, a moment before the
  // kernel has put its new command line in place: until then /proc reads it empty.
  const std::string cmdline = "/proc/" + std::to_string(child->pid()) + "/cmdline";
  const bool set_up = eventually([&] {
    std::ifstream file(cmdline);
    return std::istreambuf_iterator<char>(file) != std::istreambuf_iterator<char>();
  });
  if (!set_up) throw std::runtime_error("sleep never showed its command line");
  return std::move(*child);
}

}  // namespace kelvane::testing
