#pragma once
// A fresh process table: what the inspector, the controller and the process tree read of
// processes before they trust or act on them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace kelvane::process::table {

// One process of a table: the platform's facts and, when refreshed alone, its details.
struct ProcessRecord {
  std::uint32_t pid = 0;
  platform::ProcessFacts facts;           // the name made UTF-8; parentPid 0 when the system gives none
  std::vector<std::string> arguments;     // `refresh` only: as the system reports them, possibly invalid UTF-8
  std::optional<std::string> executable;  // `refresh` only: absent when it cannot be read
};

// Refreshes only this pid into a fresh table; absent when the table cannot hold it
// (the process is gone or its facts cannot be read).
std::optional<ProcessRecord> refresh(std::uint32_t pid);

// Every process the system lists now with its facts only, in the system's order. A process that
// exits while the table is read is left out; only a process list that cannot be read fails, with
// its text.
std::expected<std::vector<ProcessRecord>, std::string> all();

}  // namespace kelvane::process::table
