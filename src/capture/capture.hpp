#pragma once
// A captured development command: what was run, where, with which environment, what it printed.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::capture {

struct Capture {
  std::vector<std::string> argv;  // item 0 is the command name as typed
  std::string executable;         // absolute path item 0 resolved to
  std::string cwd;
  std::string error;  // the command's captured output, not an error message
  std::map<std::string, std::string> env;  // ordered by name in byte order
  std::int32_t exitCode = 1;

  // Success, or the refusal text callers report unchanged.
  std::expected<void, std::string> validate() const;

  // A copy whose arguments make the command listen on `port`; none when no rewrite is known.
  std::optional<Capture> alternate(std::uint16_t port) const;

  friend bool operator==(const Capture&, const Capture&) = default;
};

inline constexpr const char* kArgumentsRefused = "Command arguments are empty or too large.";
inline constexpr const char* kSucceededRefused = "Only failed commands can be registered as conflicts.";
inline constexpr const char* kPathsMissing =
    "The original executable or working directory is no longer available.";
inline constexpr const char* kContextRefused = "Captured context exceeds limits or contains invalid data.";

inline constexpr std::size_t kMaxArguments = 256;
inline constexpr std::size_t kMaxArgumentBytes = 65'536;
inline constexpr std::size_t kMaxEnvironmentBytes = 262'144;
inline constexpr std::size_t kMaxOutputBytes = 32'768;
inline constexpr std::size_t kPackageJsonLimit = 1'048'576;

// How relative and empty PATH entries are treated when a bare name is looked up.
enum class PathRule {
  // Like a shell: a relative entry (the empty one included) is taken from the working directory.
  // Only the shell wrapper, which runs what the user just typed, uses it.
  Shell,
  // Relative and empty entries are skipped, so nothing planted in a project directory is run
  // in the background (relaunches, recovery profiles, editors).
  AbsoluteOnly,
};

// The executable a command name resolves to from `cwd`, or none.
std::optional<std::string> resolve_executable(std::string_view name, std::string_view cwd,
                                              PathRule rule);

}  // namespace kelvane::capture
