#pragma once
// A fresh process table that describes one pid: what the inspector and the
// controller read of a process before they trust or act on it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::process::table {

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::string name;                       // as the system reports it, possibly invalid UTF-8
  std::optional<std::uint32_t> uid;       // effective user; absent when it cannot be told
  std::uint64_t startedAt = 0;            // whole seconds since the Unix epoch
  std::vector<std::string> arguments;     // as the system reports them, possibly invalid UTF-8
  std::optional<std::string> executable;  // absent when it cannot be read
};

// Refreshes only this pid into a fresh table; absent when the table cannot hold it
// (the process is gone or its facts cannot be read).
std::optional<ProcessRecord> refresh(std::uint32_t pid);

// One process of a whole-system table: its cheap facts only.
struct ProcessSummary {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parentPid;  // absent when the system gives none (pid 0)
  std::string name;                        // as the system reports it, possibly invalid UTF-8
  std::optional<std::uint32_t> uid;        // effective user
  std::uint64_t startedAt = 0;             // whole seconds since the Unix epoch
};

// Every process the system lists now, in the system's order. A process that exits while the
// table is read is left out; only a process list that cannot be read fails, with its text.
std::expected<std::vector<ProcessSummary>, std::string> all();

}  // namespace kelvane::process::table
