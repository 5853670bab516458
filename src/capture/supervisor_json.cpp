/*
 * Turns the request and the reply into JSON text and back. The request goes through a single
 * record description used for both writing and reading, while the reply is put together and
 * checked by hand as an object with one key, Ok or Err.
 */
#include "capture/supervisor_json.hpp"

#include "base/json_record.hpp"
#include "capture/capture_json.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::capture::supervisor {
namespace {

const json::Record<Request>& request_record() {
  static const auto record = json::Record<Request>("Request")
                                 .required("capture", &Request::capture)
                                 .required("output", &Request::output);
  return record;
}

}  // namespace

std::string request_text(const Request& request) { return json::write(request_record().write(request)); }

json::Status read(const json::Value& value, Request& out) { return request_record().read(value, out); }

std::expected<Request, std::string> read_request(std::string_view text) { return json::read_text<Request>(text); }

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
  // Exactly one member is required, so an object with both Ok and Err, like one with neither, is
  // no reply.
  if (!value || value->kind != json::Value::Kind::Object || value->members.size() != 1) return std::nullopt;
  const json::Member& member = value->members.front();
  if (member.key == "Ok") {
    records::ProcessIdentity identity;
    if (!records::read(member.value, identity)) return std::nullopt;
    return Reply(identity);
  }
  if (member.key == "Err") {
    std::string text;
    if (!json::read(member.value, text)) return std::nullopt;
    // An error text is still a well-formed reply: the optional is filled and the expected inside
    // it holds the error.
    return Reply(std::unexpected(std::move(text)));
  }
  return std::nullopt;
}

}  // namespace kelvane::capture::supervisor
