#pragma once
// Small builders for timeline observations used across timeline tests and benchmarks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/port_entry.hpp"
#include "timeline/models.hpp"

namespace kelvane::testing {

struct OwnerSpec {
  std::uint16_t port = 5173;
  std::optional<std::uint32_t> pid = 100;
  std::optional<std::uint64_t> startedAt = 1'700'000'000;
  std::string address = "127.0.0.1";
  std::string protocol = "TCP";
  std::optional<std::string> cwd = "/home/dev/app";
  std::optional<std::string> executable = "/usr/bin/node";
  std::vector<std::string> command = {"node", "server.js"};
  std::optional<std::uint32_t> parentPid = 1;
};

inline records::PortEntry port_entry(const OwnerSpec& spec) {
  records::PortEntry entry;
  entry.protocol = spec.protocol;
  entry.address = spec.address;
  entry.port = spec.port;
  entry.pid = spec.pid;
  entry.id = records::entry_id(entry.protocol, entry.address, entry.port, entry.pid);
  entry.startedAt = spec.startedAt;
  entry.cwd = spec.cwd;
  entry.executable = spec.executable;
  entry.command = spec.command;
  entry.parentPid = spec.parentPid;
  entry.process = spec.pid ? "node" : records::kUnknownProcess;
  return entry;
}

inline timeline::models::Observation owner(const OwnerSpec& spec) { return {port_entry(spec), {}}; }

}  // namespace kelvane::testing
