#pragma once
// JSON of a capture: compact, keys argv, executable, cwd, env, error, exitCode. Every key is
// required when read and any other key refused; a variable named twice inside env keeps its
// later value.
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "capture/capture.hpp"

namespace kelvane::capture {

json::Ordered to_json(const Capture& capture);
std::string to_text(const Capture& capture);
json::Status read(const json::Value& value, Capture& out);
std::expected<Capture, std::string> from_text(std::string_view text);

}  // namespace kelvane::capture
