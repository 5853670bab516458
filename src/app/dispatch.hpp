#pragma once
// The command dispatcher: one command message in (name, argument object), exactly one
// answer out, always delivered on the event-loop thread. Synchronous commands run on
// the event-loop thread; asynchronous ones decode their arguments first and then run
// their work as one job on the blocking pool.
#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/blocking_pool.hpp"
#include "app/main_loop.hpp"
#include "app/services.hpp"
#include "base/json.hpp"

namespace kelvane::app {

// A command's answer: the result as JSON text, or the error text that rejects the call.
using Reply = std::expected<std::string, std::string>;
using Responder = std::function<void(Reply)>;
// Receives the answer envelope the page's bridge reads (`envelope_json`).
using EnvelopeResponder = std::function<void(std::string envelope)>;

// The answer of a command that has no result: JSON null, or the error text.
Reply null_reply(const std::expected<void, std::string>& done);

enum class CommandKind { Sync, Async };

struct CommandName {
  std::string_view name;
  CommandKind kind;
};

// The application's own commands, each with how it runs. The command table
// (`commands::command_table`) registers exactly these; beside them the window adds only its
// clipboard writer (`kClipboardWriteCommand`), so the page reaches no other name: the dispatcher
// answers any name its table does not hold with "Command … not found".
inline constexpr std::array<CommandName, 33> kCommandNames{{
    {"scan_ports", CommandKind::Async},
    {"open_port", CommandKind::Async},
    {"control_process", CommandKind::Async},
    {"reveal_executable", CommandKind::Async},
    {"projects_snapshot", CommandKind::Sync},
    {"projects_refresh", CommandKind::Sync},
    {"project_refresh", CommandKind::Async},
    {"project_pin", CommandKind::Async},
    {"project_forget", CommandKind::Async},
    {"project_action", CommandKind::Async},
    {"project_applications", CommandKind::Async},
    {"timeline_query", CommandKind::Async},
    {"timeline_clear", CommandKind::Async},
    {"timeline_configure", CommandKind::Async},
    {"timeline_monitoring", CommandKind::Async},
    {"timeline_inspect_tree", CommandKind::Async},
    {"timeline_stop_tree", CommandKind::Async},
    {"recovery_history", CommandKind::Async},
    {"recovery_context", CommandKind::Async},
    {"recovery_inspect", CommandKind::Async},
    {"recovery_restart", CommandKind::Async},
    {"recovery_run_again", CommandKind::Async},
    {"recovery_remove_run", CommandKind::Async},
    {"recovery_pin_command", CommandKind::Async},
    {"recovery_save_profile", CommandKind::Async},
    {"recovery_test_profile", CommandKind::Async},
    {"recovery_diagnostics", CommandKind::Async},
    {"recovery_profile", CommandKind::Sync},
    {"recovery_status", CommandKind::Sync},
    {"recovery_terminal", CommandKind::Sync},
    {"autopilot_snapshot", CommandKind::Async},
    {"autopilot_enable", CommandKind::Async},
    {"autopilot_action", CommandKind::Async},
}};

// A reply that several calls share (concurrent scans share one answer): each call gets its own
// copy only as it is answered on the event loop, so the copies are never all held at once.
using SharedReply = std::shared_ptr<const Reply>;

// What a job answers: its own reply, or one it shares with other calls.
class JobAnswer {
 public:
  JobAnswer(Reply reply) : own_(std::move(reply)) {}
  JobAnswer(std::string text) : own_(std::move(text)) {}
  JobAnswer(std::unexpected<std::string> error) : own_(std::move(error)) {}
  JobAnswer(SharedReply shared) : shared_(std::move(shared)) {}
  Reply take() && { return shared_ ? *shared_ : std::move(own_); }
  // The answer envelope (`envelope_json`), written straight from a shared reply's text.
  std::string envelope() &&;

 private:
  Reply own_;
  SharedReply shared_;
};

// The work of an asynchronous command after its arguments were decoded. It may throw:
// the exception's text becomes the rejection (with the command's interruption prefix).
using Job = std::function<JobAnswer()>;
// What an asynchronous command's handler answers: its job, or the text that rejects the call
// before any blocking work starts.
using JobOrError = std::expected<Job, std::string>;

// A command decodes its arguments, takes the services it needs by name and answers (a
// synchronous one) or hands back its job (an asynchronous one).
using SyncHandler = std::function<Reply(const Args&, Services&)>;
using AsyncHandler = std::function<JobOrError(const Args&, Services&)>;

class CommandTable {
 public:
  struct Command {
    CommandKind kind = CommandKind::Async;
    SyncHandler sync;
    AsyncHandler async;
    std::string interrupted_format = "{}";  // how a job that threw is reported
  };

  // Commands are added under their exact name. A second add of a name replaces the first.
  void add_sync(std::string name, SyncHandler handler);
  void add_async(std::string name, AsyncHandler handler, std::string interrupted_format = "{}");
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::unordered_map<std::string, Command> commands_;
};

class Dispatcher {
 public:
  Dispatcher(Services& services, CommandTable table, MainLoop& loop, BlockingPool& pool);

  // One command message. `respond` is called exactly once, on the event-loop thread;
  // if the call is lost on the way, it is answered with an internal error instead. Arguments
  // that are neither an object nor null are refused before the command sees them.
  void dispatch(std::string name, json::Value args, Responder respond);
  // The same with arguments built in code (tests, benchmarks).
  void dispatch(std::string name, const nlohmann::json& args, Responder respond);

  // A message as the page's bridge sends it: {"cmd": name, "args": {...}}, read by the strict
  // reader: a key given twice, at this level or inside the arguments, is refused.
  void dispatch_message(std::string_view message_json, Responder respond);
  // The same, answered with the envelope text: a reply of hundreds of kilobytes that concurrent
  // calls share is then copied once, into the envelope, not once for the call and once more.
  void dispatch_message_enveloped(std::string_view message_json, EnvelopeResponder respond);

 private:
  // Receives the answer on the event-loop thread, as the job gave it.
  using Deliver = std::function<void(JobAnswer)>;
  void dispatch_answer(std::string name, json::Value args, Deliver deliver);
  void dispatch_message_answer(std::string_view message_json, Deliver deliver);

  Services& services_;
  CommandTable table_;
  MainLoop& loop_;
  BlockingPool& pool_;
};

// The answer envelope the page's bridge receives: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string envelope_json(const Reply& reply);

}  // namespace kelvane::app
