#include "capture/alive.hpp"

#include <fstream>
#include <string>

#include "process/controller.hpp"

namespace kelvane::capture {
namespace {

// The state letter of /proc/<pid>/stat, read after the name's closing parenthesis.
std::optional<char> process_state(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

}  // namespace

bool alive(const records::ProcessIdentity& identity) {
  if (!process::controller::inspect_identity(identity.pid, identity.startedAt)) return false;
  const auto state = process_state(identity.pid);
  return state && *state != 'Z' && *state != 'X';
}

}  // namespace kelvane::capture
