// kelvane-test-bridge: the application's real set-up step and dispatcher behind a loopback
// HTTP server, for the page's end-to-end tests in a browser. Test-only: never installed and
// never a mode of the product. See tests/README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/assets.hpp"
#include "app/bridge_shim.hpp"
#include "app/kept_answers.hpp"
#include "app/setup.hpp"
#include "base/json.hpp"
#include "capture/supervisor.hpp"
#include "commands/table.hpp"
#include "http.hpp"

namespace kelvane::bridge {
namespace {

constexpr std::string_view kShimPath = "/__kelvane__/bridge.js";
constexpr int kMaxConnections = 64;

// The bridge's event-loop thread: synchronous commands and every answer run here.
class LoopThread final : public app::MainLoop {
 public:
  LoopThread() : thread_([this] { run(); }) {}
  void post(std::function<void()> task) override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      task();
      return;
    }
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
      }
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

// Open GET /events streams; an event goes to all of them.
class EventStreams final : public app::EventSink {
 public:
  void add(int fd) {
    std::unique_lock lock(mutex_);
    fds_.insert(fd);
  }
  void remove(int fd) {
    std::unique_lock lock(mutex_);
    fds_.erase(fd);
  }
  void emit(std::string_view name, std::string payload_json) override {
    send_all(fmt::format("event: {}\ndata: {}\n\n", name, payload_json));
  }
  void keep_alive() { send_all(":\n\n"); }

 private:
  void send_all(const std::string& text) {
    std::unique_lock lock(mutex_);
    for (auto it = fds_.begin(); it != fds_.end();) {
      if (!write_all(*it, text)) {
        ::shutdown(*it, SHUT_RDWR);
        it = fds_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::set<int> fds_;
};

struct Bridge {
  std::string token;
  std::uint16_t port = 0;
  app::Dispatcher* dispatcher = nullptr;
  EventStreams* events = nullptr;
  app::KeptAnswers kept;  // the answers the page holds, for its calls made with reuseUnchanged
  std::atomic<int> connections{0};
  std::mutex clipboard_mutex;
  std::string clipboard;
};

std::string random_token() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got <= 0) continue;
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

void answer(int fd, int status, std::string_view reason, std::string_view type, std::string_view body,
            std::map<std::string, std::string> headers = {}) {
  headers["Content-Type"] = std::string(type);
  write_all(fd, response_head(status, reason, headers, body.size()), body);
}

// The page with the bridge script loaded ahead of the page's own module script.
std::string page_with_bridge(std::string_view html) {
  std::string page(html);
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kShimPath);
  if (const auto head = page.find("<head>"); head != std::string::npos)
    page.insert(head + 6, "\n" + tag);
  else
    page.insert(0, tag);
  return page;
}

// Answers a request that could not be read, unless the peer is gone.
void refuse(int fd, ReadFailure failure) {
  switch (failure) {
    case ReadFailure::Malformed: return answer(fd, 400, "Bad Request", "text/plain", "bad request");
    case ReadFailure::Repeated:
      return answer(fd, 400, "Bad Request", "text/plain", "Host, Content-Length and X-Kelvane-Token may be given once");
    case ReadFailure::TimedOut: return answer(fd, 408, "Request Timeout", "text/plain", "request timed out");
    case ReadFailure::Closed: return;
  }
}

void serve(Bridge& bridge, int fd, Deadline accepted) {
  // Host and token are checked on the head alone: a refused request never gets its body read.
  auto request = read_head(fd, accepted + kHeadTime);
  if (!request) return refuse(fd, request.error());

  const std::string host = request->header("host");
  if (host != fmt::format("127.0.0.1:{}", bridge.port) && host != fmt::format("localhost:{}", bridge.port))
    return answer(fd, 403, "Forbidden", "text/plain", "unexpected Host header");
  if (!same_token(request->header("x-kelvane-token"), bridge.token))
    return answer(fd, 401, "Unauthorized", "text/plain", "missing or wrong X-Kelvane-Token");
  if (auto body = read_body(fd, *request, std::chrono::steady_clock::now() + kBodyTime); !body)
    return refuse(fd, body.error());

  std::string path = request->target.substr(0, request->target.find('?'));
  if (request->method == "POST" && (path == "/ipc" || path == "/ipc-kept")) {
    std::promise<std::string> envelope;
    auto ready = envelope.get_future();
    auto shared = std::make_shared<std::promise<std::string>>(std::move(envelope));
    // Answered as the window answers: the envelope, written from the reply once; a call made
    // with reuseUnchanged is framed as the window frames it.
    const bool kept = path == "/ipc-kept";
    const auto [held, message] = kept ? app::KeptAnswers::read_request(request->body)
                                      : std::pair<std::uint64_t, std::string_view>{0, request->body};
    bridge.dispatcher->dispatch_message_enveloped(message, [shared](std::string text) { shared->set_value(std::move(text)); });
    std::string text = ready.get();
    if (kept) text = bridge.kept.frame(std::string(message), held, std::move(text));
    return answer(fd, 200, "OK", "application/json", text);
  }
  if (request->method == "GET" && path == "/events") {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                  "Connection: close\r\n\r\n:\n\n");
    bridge.events->add(fd);
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    bridge.events->remove(fd);
    return;
  }
  // Test helpers beside the product's routes.
  if (request->method == "GET" && path == "/__kelvane__/clipboard") {
    std::unique_lock lock(bridge.clipboard_mutex);
    return answer(fd, 200, "OK", "application/json", json::write(json::Ordered{{"text", bridge.clipboard}}));
  }
  if (request->method == "POST" && path == "/__kelvane__/emit") {
    const auto message = nlohmann::json::parse(request->body, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("name") || !message["name"].is_string())
      return answer(fd, 400, "Bad Request", "text/plain", "expected {\"name\", \"payload\"}");
    const std::string payload =
        message.contains("payload") ? message["payload"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                    : "null";
    bridge.events->emit(message["name"].get<std::string>(), payload);
    return answer(fd, 200, "OK", "application/json", "null");
  }
  if (request->method != "GET") return answer(fd, 405, "Method Not Allowed", "text/plain", "method not allowed");
  if (path == kShimPath) return answer(fd, 200, "OK", "text/javascript", app::http_bridge_script(bridge.token));

  auto asset = app::resolve_asset(path);
  if (!asset) return answer(fd, 404, "Not Found", "text/plain", asset.error());
  const app::Asset& file = **asset;
  if (file.path.ends_with(".html"))
    return answer(fd, 200, "OK", file.content_type, page_with_bridge(file.bytes),
                  {{"Content-Security-Policy", std::string(app::kContentSecurityPolicy)}});
  return answer(fd, 200, "OK", file.content_type, file.bytes, {{"X-Content-Type-Options", "nosniff"}});
}

// Where the bridge serves the capture socket: a directory of its own, removed when it ends, or,
// told by `--product-capture-base`, the product's /tmp (inside a runner with a private /tmp, where
// the shell wrapper looks for it).
std::optional<std::filesystem::path> own_capture_base(bool product) {
  if (product) return std::nullopt;
  char pattern[] = "/tmp/kv-bridge-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

int run(bool product_capture_base) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto own_base = own_capture_base(product_capture_base);
  if (!product_capture_base && !own_base) {
    std::perror("kelvane-test-bridge: cannot make a capture directory");
    return 1;
  }
  const std::filesystem::path capture_base = own_base ? *own_base : app::AppPaths{}.capture_base;
  auto* loop = new LoopThread();
  auto* bridge = new Bridge();
  bridge->token = random_token();
  auto started = app::Application::start(*loop, commands::command_table(),
                                         [bridge](const std::string& text) -> std::expected<void, std::string> {
                                           std::unique_lock lock(bridge->clipboard_mutex);
                                           bridge->clipboard = text;
                                           return {};
                                         });
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 101;
  }
  app::Application* application = started->release();
  bridge->dispatcher = &application->dispatcher();
  bridge->events = new EventStreams();

  // The set-up step runs on the loop thread, as in the window, before anything listens.
  std::promise<std::expected<app::AppPaths, std::string>> setup;
  loop->post([&] { setup.set_value(application->setup(*bridge->events, capture_base)); });
  if (auto done = setup.get_future().get(); !done) {
    std::fprintf(stderr, "%s\n", app::setup_failure_text(done.error()).c_str());
    return 101;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("kelvane-test-bridge: cannot listen on 127.0.0.1");
    return 1;
  }
  bridge->port = ntohs(address.sin_port);
  std::printf("%s\n", json::write(json::Ordered{{"url", fmt::format("http://127.0.0.1:{}/", bridge->port)},
                                                {"token", bridge->token}})
                          .c_str());
  std::fflush(stdout);

  // Ends with its standard input, after the exit handler, like the window at close.
  std::thread([application, own_base] {
    try {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      application->exit();
      std::error_code ignored;
      if (own_base) std::filesystem::remove_all(*own_base, ignored);
    } catch (...) {
    }
    std::fflush(stdout);
    _exit(0);
  }).detach();
  std::thread([bridge] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(15));
      bridge->events->keep_alive();
    }
  }).detach();

  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const auto accepted = std::chrono::steady_clock::now();
    if (bridge->connections.load() >= kMaxConnections) {
      answer(fd, 503, "Service Unavailable", "text/plain", "too many connections");
      ::close(fd);
      continue;
    }
    ++bridge->connections;
    try {
      std::thread([bridge, fd, accepted] {
        try {
          serve(*bridge, fd, accepted);
        } catch (...) {
        }
        ::close(fd);
        --bridge->connections;
      }).detach();
    } catch (...) {
      ::close(fd);
      --bridge->connections;
    }
  }
}

}  // namespace
}  // namespace kelvane::bridge

// `--recovery-supervise` makes the bridge the relaunch supervisor, as it is for the application:
// a relaunch started through the bridge runs under its own executable. `--product-capture-base`
// keeps the capture socket under /tmp (see own_capture_base).
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kelvane::capture::supervisor::kSupervisorSwitch) {
    std::signal(SIGPIPE, SIG_IGN);
    return kelvane::capture::supervisor::supervise();
  }
  const bool product_capture_base = argc == 2 && std::string_view(argv[1]) == "--product-capture-base";
  return kelvane::bridge::run(product_capture_base);
}
