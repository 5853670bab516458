#include "support/sleeper.hpp"

#include <filesystem>
#include <stdexcept>

namespace kelvane::testing {

std::string sleep_program() {
  auto found = base::find_on_path("sleep", "/usr/bin:/bin");
  if (!found) throw std::runtime_error("no sleep program");
  return std::filesystem::canonical(*found).string();
}

base::ChildProcess start_sleeper(std::optional<std::string> cwd, std::string argv0, std::string seconds) {
  base::SpawnRequest request;
  request.program = sleep_program();
  request.argv = {std::move(argv0), std::move(seconds)};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.cwd = std::move(cwd);
  auto child = base::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error("could not start sleep: " + child.error());
  return std::move(*child);
}

}  // namespace kelvane::testing
