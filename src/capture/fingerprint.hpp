#pragma once
// What groups the runs of one command, and the key text stored to compare it.
#include <optional>
#include <string>
#include <vector>

#include "records/display_launch_context.hpp"

namespace kelvane::capture {

struct CommandFingerprint {
  std::optional<std::string> projectId;
  std::string executable;
  std::vector<std::string> args;  // the masked arguments
  std::string workingDirectory;
  records::LaunchKind executionType = records::LaunchKind::DirectProcess;
  std::optional<std::string> shell;

  static CommandFingerprint from_context(const records::DisplayLaunchContext& context);
  // Compact JSON of the six fields in order; part of the stored format, compared byte for byte.
  std::string key() const;

  friend bool operator==(const CommandFingerprint&, const CommandFingerprint&) = default;
};

// "private-context:{id}" when an argument holds masked text (such a command groups with nothing
// else), otherwise the key of the context's fingerprint.
std::string grouping_key(const records::DisplayLaunchContext& context);

}  // namespace kelvane::capture
