#include "capture/supervisor_json.hpp"

#include "capture/capture_json.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::capture::supervisor {
namespace {

const json::StructReader<Request>& request_reader() {
  static const auto reader = json::StructReader<Request>("Request")
                                 .custom("capture", true,
                                         [](const json::Value& value, Request& out) {
                                           return capture::read(value, out.capture);
                                         })
                                 .required("output", &Request::output);
  return reader;
}

}  // namespace

std::string request_text(const Request& request) {
  json::Ordered out = json::Ordered::object();
  out["capture"] = capture::to_json(request.capture);
  out["output"] = request.output;
  return json::write(out);
}

std::expected<Request, std::string> read_request(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  Request request;
  if (auto failure = request_reader().read(*value, request)) return std::unexpected(failure->text());
  return request;
}

std::string reply_text(const Reply& reply) {
  json::Ordered out = json::Ordered::object();
  if (reply) {
    out["Ok"] = records::to_json(*reply);
  } else {
    out["Err"] = reply.error();
  }
  return json::write(out);
}

std::optional<Reply> read_reply(std::string_view line) {
  auto value = json::parse(line);
  if (!value || value->kind != json::Value::Kind::Object || value->members.size() != 1) return std::nullopt;
  const json::Member& member = value->members.front();
  if (member.key == "Ok") {
    records::ProcessIdentity identity;
    if (records::read(member.value, identity)) return std::nullopt;
    return Reply(identity);
  }
  if (member.key == "Err") {
    std::string text;
    if (json::read(member.value, text)) return std::nullopt;
    return Reply(std::unexpected(std::move(text)));
  }
  return std::nullopt;
}

}  // namespace kelvane::capture::supervisor
