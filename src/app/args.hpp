#pragma once
// Reading one command's arguments from its JSON object. Every failure is the text that
// rejects the call: "invalid args `{key}` for command `{command}`: {why}", `why` being the
// JSON reader's description or "command {command} missing required key {key}".
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json.hpp"

namespace kelvane::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);

namespace detail {
// The reader of T: the plain ones of base/json.hpp or the one beside the record.
template <class T>
json::Status read_argument(const json::Value& value, T& out) {
  using json::read;
  return read(value, out);
}
}  // namespace detail

class Args {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;

  // The arguments as the strict reader gave them, every member kept. A value that is not an
  // object has no keys (the dispatcher refuses one before any command sees it). Arguments are
  // read as a value, not as the message's text: an array too long for its record is "invalid
  // length {n}, expected fewer elements in array", never the text reader's "trailing characters".
  Args(std::string_view command, json::Value object);

  std::string_view command() const { return command_; }

  // The arguments under `keys`, one type per key, decoded in the order given; the first key
  // that fails rejects the call and the later ones are not looked at. A key given twice fails
  // ("duplicate field `{key}`"). A type is strings, booleans, std::uint16_t ports, std::uint32_t
  // pids, std::uint64_t start times, or any record with a JSON reader (which refuses its own
  // repeated keys); std::optional<T> makes the argument optional (absent and null both mean
  // "not given"), every other argument is required.
  //   auto read = args.read<std::uint32_t, std::optional<std::uint64_t>>("pid", "startedAt");
  //   if (!read) return std::unexpected(read.error());
  //   auto [pid, started_at] = std::move(*read);
  template <class... T, class... Keys>
    requires(sizeof...(T) > 0 && sizeof...(T) == sizeof...(Keys) &&
             (std::is_convertible_v<Keys, std::string_view> && ...))
  Result<std::tuple<T...>> read(Keys... keys) const {
    const std::array<std::string_view, sizeof...(T)> names{std::string_view(keys)...};
    std::tuple<T...> values;
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(read_one(names[I], std::get<I>(values), error) && ...);
    }(std::index_sequence_for<T...>{});
    if (error) return std::unexpected(std::move(*error));
    return values;
  }

  // The raw value under `key`: null when absent, the refusal when the key is given twice.
  Result<const json::Value*> find(std::string_view key) const;

 private:
  template <class T>
  bool read_one(std::string_view key, std::optional<T>& out, std::optional<std::string>& error) const {
    auto value = find(key);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    if (!*value || (*value)->is_null()) return true;
    return decode(key, **value, out.emplace(), error);
  }
  template <class T>
  bool read_one(std::string_view key, T& out, std::optional<std::string>& error) const {
    auto value = find(key);
    if (!value || !*value) {
      error = value ? missing(key) : std::move(value.error());
      return false;
    }
    return decode(key, **value, out, error);
  }
  template <class T>
  bool decode(std::string_view key, const json::Value& value, T& out, std::optional<std::string>& error) const {
    // The reader's description alone: the arguments carry no positions to point to.
    if (auto status = detail::read_argument(value, out); !status) {
      error = invalid_args(key, command_, status.error().message);
      return false;
    }
    return true;
  }
  std::string missing(std::string_view key) const;

  std::string command_;
  json::Value object_;
};

}  // namespace kelvane::app
