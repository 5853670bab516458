#pragma once
// Reading one command's arguments from its JSON object. Every failure is the text that
// rejects the call: "invalid args `{key}` for command `{command}`: {why}", `why` being the
// JSON reader's description or "command {command} missing required key {key}".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kelvane::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);

class Args {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;

  // `object` must outlive the Args. A value that is not an object has no keys.
  Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

  std::string_view command() const { return command_; }

  // A required argument: strings, booleans, std::uint16_t ports, std::uint32_t pids,
  // std::uint64_t start times, or any record with a JSON reader.
  template <class T>
  Result<T> required(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::unexpected(missing(key));
    return decode<T>(key, *value);
  }

  // An optional argument: absent and null both mean "not given".
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value || value->is_null()) return std::optional<T>{};
    auto read = decode<T>(key, *value);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
  }

  // The raw value under `key`, or null when absent.
  const nlohmann::json* find(std::string_view key) const;

 private:
  template <class T>
  Result<T> decode(std::string_view key, const nlohmann::json& value) const {
    auto read = json::read_parsed<T>(value);
    if (!read) return std::unexpected(invalid_args(key, command_, read.error()));
    return std::move(*read);
  }
  std::string missing(std::string_view key) const;

  std::string command_;
  const nlohmann::json& object_;
};

}  // namespace kelvane::app
