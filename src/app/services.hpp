#pragma once
// The application's long-lived services, by name: one plain struct, each service set once (the
// scanner at start-up, the others by the set-up step) and then read for the life of the process.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "autopilot/engine.hpp"
#include "autopilot/ipc_server.hpp"
#include "base/guarded.hpp"
#include "base/shared_rounds.hpp"
#include "ports/scanner.hpp"
#include "projects/engine.hpp"
#include "records/entry_texts.hpp"
#include "recovery/service.hpp"
#include "timeline/timeline.hpp"

namespace kelvane::app {

// The socket scanner, behind its one mutex.
using SharedScanner = base::Guarded<ports::scanner::Scanner>;

// The port timeline, behind its one mutex.
using SharedTimeline = base::Guarded<timeline::Timeline>;

// The answers of scan_ports calls that run at the same time share one scan and its reply text:
// one set of rounds for calls that record history and one for calls that do not.
struct ScanReplies {
  using Reply = std::expected<std::string, std::string>;
  base::SharedRounds<Reply> recording;
  base::SharedRounds<Reply> not_recording;
};

// The shell set-up snippet the Conflict Autopilot screen shows.
struct ShellSetup {
  std::string snippet;
};

// One service: empty until set, then the same object for the life of the process.
template <class T>
class Service {
 public:
  // `field` is the service's name in the text that rejects a command without it.
  explicit constexpr Service(std::string_view field) : field_(field) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Sets the service. A second set leaves the first in place and answers false.
  bool set(std::shared_ptr<T> service) {
    std::unique_lock lock(mutex_);
    if (service_) return false;
    service_ = std::move(service);
    return true;
  }

  // The service, or null before it was set.
  std::shared_ptr<T> get() const {
    std::unique_lock lock(mutex_);
    return service_;
  }

  // The service `command` needs, or the text that rejects the command without it.
  std::expected<std::shared_ptr<T>, std::string> require(std::string_view command) const {
    if (auto service = get()) return service;
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field_, command));
  }

 private:
  const std::string_view field_;
  mutable std::mutex mutex_;
  std::shared_ptr<T> service_;
};

struct Services {
  Service<SharedScanner> scanner{"scanner"};
  Service<SharedTimeline> timeline{"timeline"};
  Service<projects::ProjectEngine> projects{"engine"};
  Service<ShellSetup> shell_setup{"shell_setup"};
  ScanReplies scan_replies;
  // The text of every listed entry, shared by the scan replies and the "projects-resolved" events.
  std::shared_ptr<records::EntryTexts> entry_texts = std::make_shared<records::EntryTexts>();
  // Set by the set-up step after the project engine, on the timeline's history file.
  Service<recovery::Recovery> recovery{"recovery"};
  // Set last, with the recovery service in its slot.
  Service<autopilot::Autopilot> autopilot{"autopilot"};
  // The capture socket's server, serving the conflict engine while the services live; empty when
  // it could not start (the engine's connection error says why).
  Service<autopilot::ipc::CaptureServer> capture_server{"capture_server"};
};

}  // namespace kelvane::app
