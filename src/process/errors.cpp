/*
 * Sorts errno values into a few inspection kinds, with all overloads ending in the one switch so
 * that the same failure is classed alike.
 */
#include "process/errors.hpp"

#include <cerrno>

namespace kelvane::process {

InspectionError inspection_error_from(const platform::SystemError& error) {
  using Kind = InspectionError::Kind;
  switch (error.code) {
    case ENOENT:
      return {Kind::NotFound, error.code, error.message};
    case EACCES:
    case EPERM:
      return {Kind::PermissionDenied, error.code, error.message};
    case ENOSYS:
    case EOPNOTSUPP:  // the same number as ENOTSUP on Linux
      return {Kind::Unsupported, error.code, error.message};
    default:
      return {Kind::Io, error.code, error.message};
  }
}

InspectionError inspection_error_from_errno(int code) {
  return inspection_error_from(platform::SystemError::from_errno(code));
}

InspectionError inspection_error_from(std::error_code error) {
  // Only these two categories carry errno numbers on Linux. Another category's value could equal
  // an unrelated errno, so just its text is kept, with code 0.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return inspection_error_from_errno(error.value());
  }
  return InspectionError::io(error.message());
}

}  // namespace kelvane::process
