#pragma once
// The error text of a result, or a marker when it succeeded, so that a test
// comparing failure texts reports an unexpected success instead of reading
// an error that is not there.
#include <expected>
#include <string>

namespace kelvane::testing {

template <class T>
std::string error_text(const std::expected<T, std::string>& result) {
  return result ? std::string("<succeeded>") : result.error();
}

}  // namespace kelvane::testing
