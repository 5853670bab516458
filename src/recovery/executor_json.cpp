/*
 * Carries a request and its reply as JSON text between the two sides of the executor. A request
 * holds a capture and an output; a reply is an object with a single member, "Ok" with a process
 * identity or "Err" with a text. Each writer has a matching reader here, so a change of keys must
 * be made in both.
 */
#include "recovery/executor_json.hpp"

#include "autopilot/capture_json.hpp"
#include "process/identity_json.hpp"

namespace kelvane::recovery::executor {
namespace {

// The capture has its own reader function, so it is hooked in through a lambda instead of a member
// pointer.
const json::StructReader<Request>& request_reader() {
  static const auto reader = json::StructReader<Request>("Request")
                                 .custom("capture", true,
                                         [](const json::Value& value, Request& out) {
                                           return autopilot::capture::read(value, out.capture);
                                         })
                                 .required("output", &Request::output);
  return reader;
}

}  // namespace

std::string request_text(const Request& request) {
  json::Ordered out = json::Ordered::object();
  out["capture"] = autopilot::capture::to_json(request.capture);
  out["output"] = request.output;
  return json::write(out);
}

std::expected<Request, std::string> read_request(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  Request request;
  // The read status is set on failure, so a true condition here means the request was refused.
  if (auto failure = request_reader().read(*value, request)) return std::unexpected(failure->text());
  return request;
}

std::string reply_text(const Reply& reply) {
  json::Ordered out = json::Ordered::object();
  if (reply) {
    out["Ok"] = process::to_json(*reply);
  } else {
    out["Err"] = reply.error();
  }
  return json::write(out);
}

// An empty optional means the line is no reply at all, whereas a Reply holding an error is a
// well-formed "Err" line.
std::optional<Reply> read_reply(std::string_view line) {
  auto value = json::parse(line);
  if (!value || value->kind != json::Value::Kind::Object || value->members.size() != 1) return std::nullopt;
  const json::Member& member = value->members.front();
  if (member.key == "Ok") {
    process::ProcessIdentity identity;
    if (process::read(member.value, identity)) return std::nullopt;
    return Reply(identity);
  }
  if (member.key == "Err") {
    std::string text;
    if (json::read(member.value, text)) return std::nullopt;
    return Reply(std::unexpected(std::move(text)));
  }
  return std::nullopt;
}

}  // namespace kelvane::recovery::executor
