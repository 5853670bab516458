// kv-capture-engine: the capture server with a recording engine in place of the application's.
//
//   kv-capture-engine <base> <log file> [--refuse <text>]
//
// Serves the capture socket under <base> (the product's "/tmp" inside run-private-tmp), prints
// "ready <socket path>" once it listens and appends one JSON line per request to the log:
//   {"kind":"launch","capture":{...},"root":{"pid":..,"startedAt":..},"identity":"verified" or the refusal}
//   {"kind":"conflict","capture":{...}}
// A launch notice's identity is checked the way the application checks every identity. Answers
// "launch-N" and "conflict-N", or refuses conflicts with the given text. Runs until it is killed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "autopilot/ipc_server.hpp"
#include "base/json.hpp"
#include "capture/capture_json.hpp"
#include "process/controller.hpp"
#include "records/process_identity_json.hpp"

namespace {

using namespace kelvane;

class LoggingEngine final : public autopilot::ipc::CaptureEngine {
 public:
  LoggingEngine(std::string log, std::string refusal) : log_(std::move(log)), refusal_(std::move(refusal)) {}

  std::expected<std::string, std::string> register_capture(const capture::Capture& capture) override {
    json::Ordered line = json::Ordered::object();
    line["kind"] = "conflict";
    line["capture"] = capture::to_json(capture);
    const std::string id = append(line, "conflict");
    if (!refusal_.empty()) return std::unexpected(refusal_);
    return id;
  }

  std::expected<std::string, std::string> observe_launch(const capture::Capture& capture,
                                                         const records::ProcessIdentity& root) override {
    const auto verified = process::controller::inspect_identity(root.pid, root.startedAt);
    json::Ordered line = json::Ordered::object();
    line["kind"] = "launch";
    line["capture"] = capture::to_json(capture);
    line["root"] = records::to_json(root);
    line["identity"] = verified ? std::string("verified") : verified.error();
    return append(line, "launch");
  }

 private:
  std::string append(const json::Ordered& line, const char* kind) {
    std::lock_guard lock(mutex_);
    std::ofstream(log_, std::ios::app) << json::write(line) << "\n";
    return std::string(kind) + "-" + std::to_string(++count_);
  }

  std::mutex mutex_;
  std::string log_;
  std::string refusal_;
  int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--refuse")) {
    std::fputs("usage: kv-capture-engine <base> <log file> [--refuse <text>]\n", stderr);
    return 2;
  }
  auto engine = std::make_shared<LoggingEngine>(argv[2], argc == 5 ? argv[4] : "");
  auto server = autopilot::ipc::start_in(argv[1], engine);
  if (!server) {
    std::fprintf(stdout, "error %s\n", server.error().c_str());
    return 1;
  }
  std::fprintf(stdout, "ready %s\n", (*server)->path().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
