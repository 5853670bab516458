// Entry point: the first argument alone selects the mode.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include "app/entry.hpp"
#include "autopilot/wrapper.hpp"
#include "capture/supervisor.hpp"
#include "host/run.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe report EPIPE in every mode instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto choice = kelvane::app::select_mode(
      std::span<const char* const>(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
  switch (choice.mode) {
    case kelvane::app::Mode::RecoverySupervisor:
      return kelvane::capture::supervisor::supervise();
    case kelvane::app::Mode::ShellWrapper:
      if (choice.non_utf8_argument) {
        std::fprintf(stderr, "%s\n", kelvane::app::kNonUtf8WrapperArgs);
        return 2;
      }
      {
        const int code = kelvane::autopilot::shell::run(std::move(choice.wrapper_args));
        // Output pumps a background process keeps busy are left running: end without the
        // destructors of static objects they might still touch.
        std::fflush(nullptr);
        std::_Exit(code);
      }
    case kelvane::app::Mode::Desktop:
      break;
  }
  return kelvane::host::run();
}
