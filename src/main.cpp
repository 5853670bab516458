// Entry point: the first argument alone selects the mode.
#include <csignal>
#include <cstdio>
#include <span>

#include "app/entry.hpp"
#include "capture/supervisor.hpp"
#include "host/run.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe report EPIPE in every mode instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto choice = kelvane::app::select_mode(
      std::span<const char* const>(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
  switch (choice.mode) {
    case kelvane::app::Mode::RecoverySupervisor:
      return kelvane::capture::supervisor::supervise();
    case kelvane::app::Mode::ShellWrapper:
      if (choice.non_utf8_argument) {
        std::fprintf(stderr, "%s\n", kelvane::app::kNonUtf8WrapperArgs);
        return 2;
      }
      std::fputs("Kelvane: the shell wrapper (--autopilot-run) is not available yet.\n", stderr);
      return 1;
    case kelvane::app::Mode::Desktop:
      break;
  }
  return kelvane::host::run();
}
