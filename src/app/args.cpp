#include "app/args.hpp"

#include <fmt/format.h>

namespace kelvane::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

const nlohmann::json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

std::string Args::missing(std::string_view key) const {
  return invalid_args(key, command_, fmt::format("command {} missing required key {}", command_, key));
}

}  // namespace kelvane::app
