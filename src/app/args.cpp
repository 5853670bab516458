#include "app/args.hpp"

#include <fmt/format.h>

namespace kelvane::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

Args::Result<const json::Value*> Args::find(std::string_view key) const {
  const json::Value* found = nullptr;
  if (object_.kind != json::Value::Kind::Object) return found;
  for (const json::Member& member : object_.members) {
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
