/*
 * Turns a saved project command into a capture that can be launched, and checks a capture's
 * arguments for secrets. Building checks the directory first, then the executable, then the
 * finished capture, and returns the first failure. The secret check is a separate step that
 * building does not run, so a caller that needs it must ask for it.
 */
#include "recovery/profiles.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "capture/launch_context.hpp"
#include "masking/sanitizer.hpp"
#include "platform/environment.hpp"

namespace kelvane::recovery {

std::expected<capture::Capture, std::string> profile_capture(const LaunchProfile& profile) {
  const std::filesystem::path directory(profile.workingDirectory);
  // With the error_code overload, a directory that cannot be examined gives false instead of
  // throwing, and is reported as missing.
  std::error_code error;
  if (!directory.is_absolute() || !std::filesystem::is_directory(directory, error))
    return std::unexpected(std::string(kProfileDirectoryMissing));
  const auto resolved =
      capture::resolve_executable(profile.executable, profile.workingDirectory, capture::PathRule::AbsoluteOnly);
  if (!resolved) return std::unexpected(fmt::format(fmt::runtime(kProfileExecutableMissing), profile.executable));

  capture::Capture capture;
  capture.argv.reserve(profile.args.size() + 1);
  // The first argument stays as typed while the resolved path goes to `executable`: `npm` with
  // `run` and `dev` gives the arguments npm, run, dev.
  capture.argv.push_back(profile.executable);
  capture.argv.insert(capture.argv.end(), profile.args.begin(), profile.args.end());
  capture.executable = base::lossy_utf8(*resolved);
  capture.cwd = profile.workingDirectory;
  capture.env = platform::current_environment_by_name().variables;
  capture.error.clear();
  capture.exitCode = 1;
  if (auto valid = capture.validate(); !valid) return std::unexpected(valid.error());
  return capture;
}

std::expected<void, std::string> check_profile_secrets(const capture::Capture& capture) {
  masking::sanitizer::Environment secrets;
  for (const auto& [name, value] : capture.env)
    if (masking::sanitizer::sensitive(name)) secrets.emplace(name, value);
  // Masking is used as the detector: if the masked arguments differ from the originals in any way,
  // they held something to hide.
  if (masking::sanitizer::arguments(capture.argv, secrets) != capture.argv)
    return std::unexpected(std::string(kProfileHoldsSecret));
  return {};
}

}  // namespace kelvane::recovery
