#pragma once
// Why a path or process inspection failed, and how a failed system call maps onto it.
#include <string>
#include <system_error>

#include "platform/system_error.hpp"

namespace kelvane::process {

struct InspectionError {
  enum class Kind { NotFound, PermissionDenied, ProtectedResource, Unsupported, Io };
  Kind kind = Kind::Io;
  int code = 0;         // the errno behind it, 0 when there was no system call
  std::string message;  // the system's text; what `Io` carries along

  static InspectionError not_found() { return {Kind::NotFound, 0, {}}; }
  static InspectionError permission_denied() { return {Kind::PermissionDenied, 0, {}}; }
  static InspectionError protected_resource() { return {Kind::ProtectedResource, 0, {}}; }
  static InspectionError unsupported() { return {Kind::Unsupported, 0, {}}; }
  static InspectionError io(std::string message, int code = 0) { return {Kind::Io, code, std::move(message)}; }

  bool is(Kind expected) const noexcept { return kind == expected; }
  friend bool operator==(const InspectionError&, const InspectionError&) = default;
};

// ENOENT -> NotFound; EACCES, EPERM -> PermissionDenied; ENOSYS, EOPNOTSUPP -> Unsupported;
// anything else -> Io with the error's text.
InspectionError inspection_error_from(const platform::SystemError& error);
InspectionError inspection_error_from_errno(int code);
InspectionError inspection_error_from(std::error_code error);

}  // namespace kelvane::process
