/*
 * Holds one command's argument object and looks its keys up for the templated readers in the
 * header, wording every refusal through invalid_args. Positions are stripped once, on
 * construction, so a later decoding error has none to report.
 */
#include "app/args.hpp"

#include <fmt/format.h>

namespace kelvane::app {
namespace {

// The message's text is no concern of a command: every member is kept, every position goes.
void drop_positions(json::Value& value) {
  value.end.reset();
  for (json::Value& item : value.items) drop_positions(item);
  for (json::Member& member : value.members) {
    member.key_end.reset();
    drop_positions(member.value);
  }
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

Args::Args(std::string_view command, json::Value object) : command_(command), object_(std::move(object)) {
  drop_positions(object_);
}

// Null means the key is absent; a key present with JSON null gives a pointer to that null value.
// The pointer reaches into `object_`, so it must not outlive these Args.
Args::Result<const json::Value*> Args::find(std::string_view key) const {
  const json::Value* found = nullptr;
  if (object_.kind != json::Value::Kind::Object) return found;
  for (const json::Member& member : object_.members) {
    // The scan goes on after a match, so {"pid":1,"pid":2} is refused instead of one of the two
    // values winning.
    if (member.key != key) continue;
    if (found) return std::unexpected(invalid_args(key, command_, fmt::format("duplicate field `{}`", key)));
    found = &member.value;
  }
  return found;
}

std::string Args::missing(std::string_view key) const {
  return invalid_args(key, command_, fmt::format("command {} missing required key {}", command_, key));
}

}  // namespace kelvane::app
