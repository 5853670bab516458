#pragma once
// A failed system call: its errno and a readable text.
#include <string>

namespace kelvane::platform {

struct SystemError {
  int code = 0;         // errno value, 0 when the failure has none
  std::string message;  // strerror text, or the reader's own failure text

  static SystemError from_errno(int code);
  static SystemError with_message(int code, std::string message);
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

}  // namespace kelvane::platform
