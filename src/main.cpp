// Entry point: the first argument alone selects the mode.
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <utility>

#include "app/entry.hpp"
#include "autopilot/wrapper.hpp"
#include "capture/supervisor.hpp"
#include "platform/memory.hpp"
#include "platform/platform.hpp"

namespace {

// The exit status of a window that could not start.
constexpr int kStartFailure = 101;

// Loads the desktop host from <exe dir>/../lib/kelvane/ and runs it. Only the window needs the
// toolkit and the web engine, whose loading would otherwise delay every wrapped shell command.
int run_desktop() {
  const auto executable = kelvane::platform::current().own_executable();
  if (!executable) {
    std::fprintf(stderr, "Unable to start Kelvane: its own executable cannot be found.\n");
    return kStartFailure;
  }
  const auto module = std::filesystem::path(*executable).parent_path() / ".." / "lib" / "kelvane" / "kelvane-host.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Unable to load the Kelvane window: %s\n", ::dlerror());
    return kStartFailure;
  }
  using Entry = int (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "kelvane_host_run"));
  if (entry == nullptr) {
    std::fprintf(stderr, "Unable to load the Kelvane window: %s has no entry point.\n", module.c_str());
    return kStartFailure;
  }
  return entry();
}

}  // namespace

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
        const int code = kelvane::autopilot::wrapper::run(std::move(choice.wrapper_args));
        // Output pumps a background process keeps busy are left running: end without the
        // destructors of static objects they might still touch.
        std::fflush(nullptr);
        std::_Exit(code);
      }
    case kelvane::app::Mode::Desktop:
      break;
  }
  // A scan of a few hundred sockets makes blocks of megabytes (reply texts, owner lists).
  kelvane::platform::memory::map_large_blocks_separately();
  return run_desktop();
}
