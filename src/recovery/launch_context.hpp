#pragma once
// Turning a capture or an argument list into safe or runnable forms: the masked display launch
// context, the display text of a command, masked argument vectors, and the toolchain allow-list.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "autopilot/capture.hpp"
#include "base/child_process.hpp"
#include "base/json.hpp"
#include "process/identity.hpp"
#include "recovery/models.hpp"

namespace kelvane::recovery::launch_context {

inline constexpr const char* kEnvironmentStrategy = "current_with_captured_toolchain";

// A new masked description of the capture's launch; never fails.
DisplayLaunchContext from_capture(const autopilot::capture::Capture& capture, const process::ProcessIdentity& root,
                                  Source source);

// One line: each argument quoted for a POSIX shell when needed, joined by single spaces.
std::string display(const std::vector<std::string>& arguments);

// The capture's argument vector with its secrets masked.
std::vector<std::string> safe_argv(const autopilot::capture::Capture& capture);

// A bare argument list (a port owner's command line, say) as a JSON array of its masked form.
json::Ordered serialize_argv(const std::vector<std::string>& arguments);

inline constexpr const char* kMaskedNotExecutable =
    "Masked display text cannot be executed. Capture the original command again.";

// The child-process request that runs the capture: its executable with argument zero as typed,
// in its working directory, with exactly its environment, standard input from the null device
// and both outputs piped. Fails with the capture's refusal text or for masked text.
std::expected<base::SpawnRequest, std::string> command(const autopilot::capture::Capture& capture);

// The ports a command is configured to listen on, in the order found: from its own port options,
// else from the package.json script its package manager runs (a next or vite script), else from
// its PORT variable. Possibly empty, possibly with repeats.
std::vector<std::uint16_t> configured_ports(const autopilot::capture::Capture& capture);
// The ports named by --port=N, --port N and -p N in a list of words.
std::vector<std::uint16_t> port_options(const std::vector<std::string>& words);

// Whether an environment variable belongs to the toolchain environment kept for relaunch.
bool public_env(std::string_view name);

// The shell an executable is, by its file name, if it is one.
std::optional<std::string> shell_of(std::string_view executable);

}  // namespace kelvane::recovery::launch_context
