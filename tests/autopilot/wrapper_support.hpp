#pragma once
// Running the real `kelvane --autopilot-run` (and shells around it) from a test.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"

namespace kelvane::autopilot::testing {

struct Ran {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` with the environment given (this process's when none), collecting both outputs until
// it ends. `on_output` sees the standard output so far and may act on the running child.
inline Ran run_program(const std::vector<std::string>& argv,
                       std::optional<std::vector<std::string>> environment = std::nullopt,
                       const std::function<void(const std::string&, pid_t)>& on_output = {},
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  platform::SpawnRequest request;
  request.program = argv.front();
  request.argv = argv;
  request.environment = environment ? *environment : platform::current_environment();
  request.stdout_mode = platform::Stdio::Pipe;
  request.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(request);
  Ran ran;
  if (!child) {
    ran.err = child.error();
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int streams[2] = {child->stdout_pipe().get(), child->stderr_pipe().get()};
  std::string* sinks[2] = {&ran.out, &ran.err};
  while ((streams[0] >= 0 || streams[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd waits[2] = {{streams[0], POLLIN, 0}, {streams[1], POLLIN, 0}};
    if (::poll(waits, 2, 100) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (streams[i] < 0 || waits[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(streams[i], chunk, sizeof chunk);
      if (got <= 0) {
        streams[i] = -1;
        continue;
      }
      sinks[i]->append(chunk, static_cast<std::size_t>(got));
      if (i == 0 && on_output) on_output(ran.out, child->pid());
    }
  }
  const auto status = child->wait_until(deadline);
  if (!status) {
    child->kill(SIGKILL);
    ran.err += "\n(test: killed at the deadline)";
  }
  const platform::ExitStatus ended = status ? *status : child->wait();
  ran.code = ended.exited() ? ended.code() : ended.signaled() ? 128 + ended.signal() : -1;
  return ran;
}

inline std::vector<std::string> wrapper(std::vector<std::string> words) {
  words.insert(words.begin(), {KELVANE_BINARY, "--autopilot-run"});
  return words;
}

}  // namespace kelvane::autopilot::testing
