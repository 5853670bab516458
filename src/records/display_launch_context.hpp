#pragma once
// Records shared by captured commands and their launch contexts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/process_identity.hpp"

namespace kelvane::records {

enum class Source : std::uint8_t { ShellObserved, ParentProcess, ProcessInspection, UserDefined };
enum class LaunchKind : std::uint8_t { DirectProcess, ShellCommand };
enum class Confidence : std::uint8_t { High, Medium, Low, Unknown };
enum class RecoveryConfidence : std::uint8_t { Exact, Observed, Recovered, Inferred, Unavailable };

// One captured environment variable as displayed: value absent when secret-bearing.
struct EnvironmentVariable {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};

// The masked launch context shown in the interface, carried by port entries and stored.
struct DisplayLaunchContext {
  std::uint32_t schemaVersion = 2;
  std::optional<std::string> runId;
  std::optional<std::string> environmentStrategy;
  RecoveryConfidence recoveryConfidence = RecoveryConfidence::Unavailable;
  std::string id;
  Source source = Source::ProcessInspection;
  Confidence confidence = Confidence::Low;
  LaunchKind kind = LaunchKind::DirectProcess;
  std::string command;
  std::string executable;
  std::vector<std::string> args;
  std::string workingDirectory;
  std::vector<EnvironmentVariable> environment;
  std::optional<std::string> shell;
  std::optional<std::string> projectId;
  records::ProcessIdentity launchRoot;
  std::uint64_t capturedAt = 0;
  bool recoverable = true;
  std::string reason;
  std::optional<std::uint64_t> relaunchedAt;
  std::string fingerprint;
  friend bool operator==(const DisplayLaunchContext&, const DisplayLaunchContext&) = default;
};

}  // namespace kelvane::records
