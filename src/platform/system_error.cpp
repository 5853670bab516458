#include "platform/system_error.hpp"

#include <cstring>

namespace kelvane::platform {

SystemError SystemError::from_errno(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return SystemError{code, text ? std::string{text} : std::string{"Unknown error"}};
}

SystemError SystemError::with_message(int code, std::string message) {
  return SystemError{code, std::move(message)};
}

}  // namespace kelvane::platform
