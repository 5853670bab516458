#pragma once
// Recovery profiles: the command a user saved for a project, turned into the capture that runs it,
// and the check that keeps secrets out of it.
#include <expected>
#include <string>

#include "capture/capture.hpp"
#include "recovery/records.hpp"

namespace kelvane::recovery {

inline constexpr const char* kProfileDirectoryMissing =
    "The original working directory no longer exists. Choose an existing absolute directory.";
inline constexpr const char* kProfileExecutableMissing = "{} could not be found in the current environment.";
inline constexpr const char* kProfileHoldsSecret =
    "Keep credentials out of recovery commands. Use your project's environment configuration.";

// The capture of a profile: its executable as typed and its arguments, the resolved executable
// (bare names looked up on PATH's absolute entries only), its working directory and the
// application's current environment. Read afresh on every call.
std::expected<capture::Capture, std::string> profile_capture(const LaunchProfile& profile);

// Refuses a capture whose arguments hold a secret: a secret-bearing option or assignment, a
// credential inside a value, or the value (8 bytes or more) of a secret-bearing variable of its
// environment, or masked text copied from a display. Ordinary variables' values (HOME, PATH) do
// not count.
std::expected<void, std::string> check_profile_secrets(const capture::Capture& capture);

}  // namespace kelvane::recovery
