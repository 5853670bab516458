/*
 * Converts captures to and from JSON through a single table that ties each JSON member to its
 * field. Writing and reading both go through that table, so the two directions stay in step, and
 * the text functions are thin layers over the value functions.
 */
#include "capture/capture_json.hpp"

#include "base/json_record.hpp"

namespace kelvane::capture {
namespace {

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
// A field added to Capture must be listed here as well, or it is lost when a capture is written
// and read back.
const json::Record<Capture>& capture_record() {
  static const auto record = json::Record<Capture>("Capture")
                                 .required("argv", &Capture::argv)
                                 .required("executable", &Capture::executable)
                                 .required("cwd", &Capture::cwd)
                                 .required("env", &Capture::env)  // std::map: written in byte order
                                 .required("error", &Capture::error)
                                 .required("exitCode", &Capture::exitCode)
                                 .deny_unknown();
  return record;
}

}  // namespace

json::Ordered to_json(const Capture& capture) { return capture_record().write(capture); }

std::string to_text(const Capture& capture) { return json::write(to_json(capture)); }

json::Status read(const json::Value& value, Capture& out) { return capture_record().read(value, out); }

std::expected<Capture, std::string> from_text(std::string_view text) { return json::read_text<Capture>(text); }

}  // namespace kelvane::capture
