/*
 * Turns a command message, or a name with arguments, into a single answer given on the main loop.
 * Once the input is readable, the dispatch forms all lead to dispatch_answer, which finds the
 * command, checks the shape of the arguments and runs it: a sync handler wholly on the loop, an
 * async one in two parts, its arguments decoded on the calling thread and its job run on the pool.
 * A shared OnceResponder carries the outcome back, be it a reply, a refusal, an exception or
 * dropped work. The dispatcher must outlive posted sync work, which uses its table and services.
 */
#include "app/dispatch.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "base/json.hpp"

namespace kelvane::app {
namespace {

// Holds the page's reply channel so that it is answered exactly once: the first answer
// wins, and a call whose last holder goes away unanswered gets an internal error.
class OnceResponder {
 public:
  OnceResponder(std::string name, std::function<void(JobAnswer)> respond, MainLoop& loop)
      : name_(std::move(name)), respond_(std::move(respond)), loop_(loop) {}
  // Reached unanswered when, for example, the pool is destroyed with the job still queued.
  ~OnceResponder() {
    if (!answered_.exchange(true))
      deliver(std::unexpected(fmt::format("Command {} ended without an answer.", name_)));
  }
  // A shared reply is read for this call on the loop, right before it is answered.
  void answer(JobAnswer answer) {
    // The atomic exchange lets one caller through, even from different threads, so `respond_` is
    // moved out only once.
    if (!answered_.exchange(true)) deliver(std::move(answer));
  }

 private:
  void deliver(JobAnswer answer) {
    try {
      // Always posted, even from the loop's own thread, so the page's responder never runs inside
      // the dispatching call. deliver also runs from the destructor, where an escaping exception
      // would end the program.
      loop_.post([respond = std::move(respond_), answer = std::move(answer)]() mutable { respond(std::move(answer)); });
    } catch (...) {
      // The loop is gone; nobody is left to answer.
    }
  }
  std::string name_;
  std::function<void(JobAnswer)> respond_;
  MainLoop& loop_;
  std::atomic<bool> answered_{false};
};

// A responder of the reply itself: a shared reply is copied for this call.
std::function<void(JobAnswer)> taking(Responder respond) {
  return [respond = std::move(respond)](JobAnswer answer) { respond(std::move(answer).take()); };
}

// Call it only inside a catch block: the bare throw rethrows the current exception and terminates
// the program when there is none.
std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the task stopped with an unknown failure";
  }
}

template <class Answer>
Answer run_guarded(const std::function<Answer()>& work, const std::string& interrupted_format) {
  try {
    return work();
  } catch (...) {
    // "Process operation interrupted: {}" and an exception saying "no access" give "Process
    // operation interrupted: no access". The format is checked only here, at run time, so a
    // malformed one throws.
    return std::unexpected(fmt::format(fmt::runtime(interrupted_format), exception_text()));
  }
}

struct Message {
  std::string name;
  json::Value args;  // null when the message has none
};

// {"cmd": name, "args": value}: `cmd` required, each key at most once, other keys skipped.
std::expected<Message, std::string> read_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->kind != json::Value::Kind::Object)
    return std::unexpected(json::invalid_type(*parsed, "a command message").error().text());
  json::Member* cmd = nullptr;
  json::Member* args = nullptr;
  for (json::Member& member : parsed->members) {
    // Both keys share the duplicate check through `slot`, which is null for a key to be skipped.
    // The pointers stay good because `parsed` is not changed until the arguments are moved out.
    json::Member** slot = member.key == "cmd" ? &cmd : member.key == "args" ? &args : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return std::unexpected(json::Error{"duplicate field `" + member.key + "`", member.key_end}.text());
    *slot = &member;
  }
  if (cmd == nullptr) return std::unexpected(json::error_at("missing field `cmd`", *parsed).error().text());
  Message message;
  if (auto status = json::read(cmd->value, message.name); !status) return std::unexpected(status.error().text());
  if (args != nullptr) message.args = std::move(args->value);
  return message;
}

}  // namespace

void CommandTable::add_sync(std::string name, SyncHandler handler) {
  Command command;
  command.kind = CommandKind::Sync;
  command.sync = std::move(handler);
  commands_[std::move(name)] = std::move(command);
}

// Registering a name again replaces the earlier command, sync or async. The format's placeholder
// takes the text of an exception thrown by the job, or the pool's reason for not accepting it.
void CommandTable::add_async(std::string name, AsyncHandler handler, std::string interrupted_format) {
  Command command;
  command.kind = CommandKind::Async;
  command.async = std::move(handler);
  command.interrupted_format = std::move(interrupted_format);
  commands_[std::move(name)] = std::move(command);
}

// The pointer refers into the table and is kept by posted work, so the table must not change while
// calls are pending.
const CommandTable::Command* CommandTable::find(std::string_view name) const {
  const auto found = commands_.find(std::string(name));
  return found == commands_.end() ? nullptr : &found->second;
}

Reply null_reply(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

Dispatcher::Dispatcher(Services& services, CommandTable table, MainLoop& loop, BlockingPool& pool)
    : services_(services), table_(std::move(table)), loop_(loop), pool_(pool) {}

void Dispatcher::dispatch(std::string name, const nlohmann::json& args, Responder respond) {
  auto converted = json::from_parsed(args);
  if (!converted) {
    // A temporary responder is enough here: it answers within this statement, and the call never
    // reaches the table.
    OnceResponder(name, taking(std::move(respond)), loop_).answer(std::unexpected(invalid_args("args", name, converted.error())));
    return;
  }
  dispatch(std::move(name), std::move(*converted), std::move(respond));
}

void Dispatcher::dispatch(std::string name, json::Value args, Responder respond) {
  dispatch_answer(std::move(name), std::move(args), taking(std::move(respond)));
}

void Dispatcher::dispatch_answer(std::string name, json::Value args, Deliver deliver) {
  // Shared between this function and the queued work: if the work is destroyed unrun, the last
  // reference going away still answers the call.
  auto once = std::make_shared<OnceResponder>(name, std::move(deliver), loop_);
  const CommandTable::Command* command = table_.find(name);
  if (!command) {
    // The name as sent, cut: a command name is never long.
    if (name.starts_with("plugin:"))
      once->answer(std::unexpected(fmt::format("Command {} not allowed by ACL", json::excerpt(name))));
    else
      once->answer(std::unexpected(fmt::format("Command {} not found", json::excerpt(name))));
    return;
  }
  // Arguments that are not an object would read as no keys at all, so that a command with only
  // optional arguments would run as if called with none.
  if (args.is_null()) args.kind = json::Value::Kind::Object;
  // Null has just become an object without members, so what is refused here is an array, a string,
  // a number or a boolean.
  if (args.kind != json::Value::Kind::Object) {
    once->answer(std::unexpected(invalid_args("args", name, json::invalid_type(args, "a map").error().message)));
    return;
  }

  if (command->kind == CommandKind::Sync) {
    loop_.post([this, command, name = std::move(name), args = std::move(args), once]() mutable {
      once->answer(run_guarded<Reply>(
          [&] {
            // Decoding sits inside the guard, so an exception from it is answered like one from
            // the handler.
            const Args decoded(name, std::move(args));
            return command->sync(decoded, services_);
          },
          command->interrupted_format));
    });
    return;
  }

  // Runs on the caller's thread. `decoded` dies with this lambda, so the job must own what it
  // needs. An exception here is answered with its bare text, without the command's format.
  JobOrError job = [&]() -> JobOrError {
    try {
      const Args decoded(name, std::move(args));
      return command->async(decoded, services_);
    } catch (...) {
      return std::unexpected(exception_text());
    }
  }();
  if (!job) {
    once->answer(std::unexpected(std::move(job.error())));
    return;
  }
  // The closure holds its own copy of the format and a share of `once`. If the pool refuses it,
  // this function's share keeps the responder unanswered until the reason is given below.
  auto submitted = pool_.submit([work = std::move(*job), format = command->interrupted_format, once]() mutable {
    once->answer(run_guarded<JobAnswer>(work, format));
    work = nullptr;
  });
  if (!submitted)
    once->answer(std::unexpected(fmt::format(fmt::runtime(command->interrupted_format), submitted.error())));
}

void Dispatcher::dispatch_message(std::string_view message_json, Responder respond) {
  dispatch_message_answer(message_json, taking(std::move(respond)));
}

// The envelope is built inside the delivery callback, so on the loop, and a shared reply is read
// there without the copy that `taking` makes.
void Dispatcher::dispatch_message_enveloped(std::string_view message_json, EnvelopeResponder respond) {
  dispatch_message_answer(message_json, [respond = std::move(respond)](JobAnswer answer) {
    respond(std::move(answer).envelope());
  });
}

void Dispatcher::dispatch_message_answer(std::string_view message_json, Deliver deliver) {
  auto message = read_message(message_json);
  if (!message) {
    OnceResponder(std::string("(unnamed)"), std::move(deliver), loop_)
        .answer(std::unexpected(fmt::format("The command message could not be read: {}.", message.error())));
    return;
  }
  dispatch_answer(std::move(message->name), std::move(message->args), std::move(deliver));
}

std::string JobAnswer::envelope() && { return envelope_json(shared_ ? *shared_ : own_); }

// The value is pasted in as it stands, so a successful reply must already be JSON text: "[1]"
// gives {"ok":true,"value":[1]}, and an empty reply counts as null.
std::string envelope_json(const Reply& reply) {
  if (reply) {
    // Written into one block: a reply may run to hundreds of kilobytes.
    constexpr std::string_view head = "{\"ok\":true,\"value\":";
    const std::string_view value = reply->empty() ? std::string_view("null") : std::string_view(*reply);
    std::string out;
    out.reserve(head.size() + value.size() + 1);
    out += head;
    out += value;
    out += '}';
    return out;
  }
  // The error is plain text, not JSON, so it is written as a quoted and escaped string; the page's
  // invoke throws it only if it is a string.
  return "{\"ok\":false,\"error\":" + json::write(json::Ordered(reply.error())) + "}";
}

}  // namespace kelvane::app
