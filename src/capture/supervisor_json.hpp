#pragma once
// JSON of what the application and the relaunch supervisor exchange: the request (compact, keys
// capture then output; unknown keys ignored when read) and the one-line reply {"Ok": identity} or
// {"Err": text}.
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "capture/capture.hpp"
#include "records/process_identity.hpp"

namespace kelvane::capture::supervisor {

struct Request {
  capture::Capture capture;
  std::string output;  // path of the relaunch log, created by the application
};

using Reply = std::expected<records::ProcessIdentity, std::string>;

std::string request_text(const Request& request);
json::Status read(const json::Value& value, Request& out);
std::expected<Request, std::string> read_request(std::string_view text);

// The reply's JSON text, without the line feed.
std::string reply_text(const Reply& reply);
// A line that is a reply, or none.
std::optional<Reply> read_reply(std::string_view line);

}  // namespace kelvane::capture::supervisor
