#pragma once
// Runs a piece of a test in a forked child that dropped to another uid (tests run as root, so
// this is how they meet permission refusals from the real system). The body's returned text is
// handed back; a body that throws or a child that dies is reported as std::runtime_error.
#include <cstdint>
#include <functional>
#include <string>

namespace kelvane::testing {

inline constexpr std::uint32_t kNobodyUid = 65534;
inline constexpr std::uint32_t kOtherUnprivilegedUid = 65533;

std::string run_as_uid(std::uint32_t uid, const std::function<std::string()>& body);

}  // namespace kelvane::testing
