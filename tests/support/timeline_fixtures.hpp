/*
 * Turns a plain description of a port's owner into the record and the observation that timeline
 * code takes. A caller names just the fields that matter to it and the defaults fill the rest:
 * port_entry copies them into a record, and owner wraps that record in an observation.
 */
#pragma once
// Small builders for timeline observations used across timeline tests and benchmarks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/port_entry.hpp"
#include "timeline/models.hpp"

namespace kelvane::testing {

// The owner of one observed port: a node process on 127.0.0.1:5173 unless told otherwise.
struct OwnerFixture {
  std::uint16_t port = 5173;
  // Without a pid the entry's process name becomes records::kUnknownProcess; the other fields keep
  // their values.
  std::optional<std::uint32_t> pid = 100;
  std::optional<std::uint64_t> startedAt = 1'700'000'000;
  std::string address = "127.0.0.1";
  std::string protocol = "TCP";
  std::optional<std::string> cwd = "/home/dev/app";
  std::optional<std::string> executable = "/usr/bin/node";
  std::vector<std::string> command = {"node", "server.js"};
  std::optional<std::uint32_t> parentPid = 1;
};

inline records::PortEntry port_entry(const OwnerFixture& fixture) {
  records::PortEntry entry;
  entry.protocol = fixture.protocol;
  entry.address = fixture.address;
  entry.port = fixture.port;
  entry.pid = fixture.pid;
  // The id is computed from the four fields set above, so they must be filled first.
  entry.id = records::entry_id(entry.protocol, entry.address, entry.port, entry.pid);
  entry.startedAt = fixture.startedAt;
  entry.cwd = fixture.cwd;
  entry.executable = fixture.executable;
  entry.command = fixture.command;
  entry.parentPid = fixture.parentPid;
  // Depends on the pid alone: a fixture with another executable or command is still named "node".
  entry.process = fixture.pid ? "node" : records::kUnknownProcess;
  return entry;
}

inline timeline::models::Observation owner(const OwnerFixture& fixture) { return {port_entry(fixture), {}}; }

}  // namespace kelvane::testing
