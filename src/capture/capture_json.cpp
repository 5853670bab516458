#include "capture/capture_json.hpp"

#include <limits>

namespace kelvane::json {

Status read_i32(const Value& value, std::int32_t& out) {
  std::int64_t wide = 0;
  if (value.kind != Value::Kind::Unsigned && value.kind != Value::Kind::Negative) return invalid_type(value, "i32");
  if (auto failure = read(value, wide)) return invalid_value(value, "i32");
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
    return invalid_value(value, "i32");
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

}  // namespace kelvane::json

namespace kelvane::capture {
namespace {

json::Status read_environment(const json::Value& value, Capture& out) {
  if (value.kind != json::Value::Kind::Object) return json::invalid_type(value, "a map");
  std::map<std::string, std::string> environment;
  for (const json::Member& member : value.members) {
    std::string text;
    if (auto failure = json::read(member.value, text)) return failure;
    environment[member.key] = std::move(text);  // a name given twice keeps the later value
  }
  out.env = std::move(environment);
  return std::nullopt;
}

const json::StructReader<Capture>& capture_reader() {
  static const auto reader =
      json::StructReader<Capture>("Capture")
          .required("argv", &Capture::argv)
          .required("executable", &Capture::executable)
          .required("cwd", &Capture::cwd)
          .custom("env", true, read_environment)
          .required("error", &Capture::error)
          .custom("exitCode", true,
                  [](const json::Value& value, Capture& out) { return json::read_i32(value, out.exitCode); })
          .deny_unknown();
  return reader;
}

}  // namespace

json::Ordered to_json(const Capture& capture) {
  json::Ordered out = json::Ordered::object();
  out["argv"] = capture.argv;
  out["executable"] = capture.executable;
  out["cwd"] = capture.cwd;
  json::Ordered environment = json::Ordered::object();
  for (const auto& [name, value] : capture.env) environment[name] = value;  // std::map: byte order
  out["env"] = std::move(environment);
  out["error"] = capture.error;
  out["exitCode"] = capture.exitCode;
  return out;
}

std::string to_text(const Capture& capture) { return json::write(to_json(capture)); }

json::Status read(const json::Value& value, Capture& out) { return capture_reader().read(value, out); }

std::expected<Capture, std::string> from_text(std::string_view text) { return json::read_text<Capture>(text); }

}  // namespace kelvane::capture
