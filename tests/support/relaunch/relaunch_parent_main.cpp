// kv-relaunch-parent: stands in for the application in relaunch tests that need the application to
// be gone. It reads a capture (JSON) on standard input, relaunches it through the supervisor program
// named by its first argument with the log in the directory named by its second, prints one line
// {"pid":..,"startedAt":..,"log":..} or {"error":..}, and exits at once.
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture_json.hpp"
#include "capture/supervisor.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto capture = kelvane::capture::from_text(text);
  nlohmann::json line;
  if (!capture) {
    line["error"] = capture.error();
  } else {
    auto launched = kelvane::capture::supervisor::launch(std::move(*capture), argv[2], {.path = argv[1]});
    if (launched) {
      line["pid"] = launched->identity.pid;
      line["startedAt"] = launched->identity.startedAt;
      line["log"] = launched->log.string();
    } else {
      line["error"] = launched.error();
    }
  }
  std::cout << line.dump() << std::endl;
  ::_exit(0);
}
