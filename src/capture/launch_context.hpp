#pragma once
// The exact launch of a command, kept for relaunching: never masked, and made only when masking
// changes no argument; the child-process request that runs a capture; the toolchain allow-list.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "capture/capture.hpp"
#include "platform/child_process.hpp"
#include "records/display_launch_context.hpp"

namespace kelvane::capture {

enum class EnvironmentStrategy : std::uint8_t {
  // The application's own environment with the kept toolchain variables put over it.
  CurrentWithCapturedToolchain,
};

// Device and inode of a directory, read through links.
using DirectoryIdentity = std::pair<std::uint64_t, std::uint64_t>;

inline constexpr const char* kNotRetained =
    "Original launch command was not retained. Capture it again or configure a recovery command.";
inline constexpr const char* kDirectoryReplaced =
    "The original project directory was moved or replaced. Update its recovery command before running it.";

struct LaunchContext {
  std::uint32_t schemaVersion = 2;
  std::string id;  // the id of its display launch context
  std::string executable;
  std::string argv0;
  std::vector<std::string> args;
  std::string workingDirectory;
  records::LaunchKind kind = records::LaunchKind::DirectProcess;
  std::optional<std::string> shell;
  records::Source source = records::Source::ShellObserved;
  std::optional<std::string> projectId;
  std::uint64_t capturedAt = 0;
  EnvironmentStrategy environmentStrategy = EnvironmentStrategy::CurrentWithCapturedToolchain;
  std::map<std::string, std::string> toolchainEnvironment;
  std::optional<DirectoryIdentity> directoryIdentity;

  // The exact context of a capture beside its display context, or none when it may not be kept.
  static std::optional<LaunchContext> from_capture(const records::DisplayLaunchContext& display,
                                                   const capture::Capture& capture);
  // The capture that relaunches it, or the refusal text.
  std::expected<capture::Capture, std::string> capture() const;
  // Whether `capture` would give a command: schema 2 and no masked text. Reads no environment.
  bool retained() const;
  // Success while the working directory is still the recorded directory.
  std::expected<void, std::string> validate_directory() const;

  friend bool operator==(const LaunchContext&, const LaunchContext&) = default;
};

std::optional<DirectoryIdentity> directory_identity(const std::string& path);

// JSON: 14 keys in order, absent values as null; unknown keys refused, directoryIdentity only as
// a [device, inode] array.
json::Variants<EnvironmentStrategy> variants(EnvironmentStrategy);
json::Ordered to_json(const LaunchContext& context);
json::Status read(const json::Value& value, LaunchContext& out);

inline constexpr const char* kMaskedNotExecutable =
    "Masked display text cannot be executed. Capture the original command again.";

// The child-process request that runs the capture: its executable with argument zero as typed,
// in its working directory, with exactly its environment, standard input from the null device
// and both outputs piped. Fails with the capture's refusal text or for masked text.
std::expected<platform::SpawnRequest, std::string> spawn_request(const Capture& capture);

// Whether an environment variable belongs to the toolchain environment kept for relaunch.
bool public_env(std::string_view name);

// The shell an executable is, by its file name, if it is one.
std::optional<std::string> shell_of(std::string_view executable);

}  // namespace kelvane::capture
