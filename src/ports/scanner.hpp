#pragma once
// Turns the kernel's socket table into sorted port entries with their owners' cheap facts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/types.hpp"
#include "ports/user_names.hpp"
#include "process/facts.hpp"
#include "records/port_entry.hpp"
#include "records/process_identity.hpp"

namespace kelvane::ports::scanner {

using IdentitySet = std::unordered_set<records::ProcessIdentity, records::ProcessIdentityHash>;

// Once the seen identities exceed this many, a scan starts the set again from its own.
inline constexpr std::size_t kSeenIdentityLimit = 4096;

// The parts of a socket an entry is made of.
struct SocketView {
  const char* protocol = "";
  std::string address;
  std::uint16_t port = 0;
};

// One per application, used under one mutex held by the caller for a whole scan.
class Scanner {
 public:
  // Reads the user database once; CPU samples and seen identities start empty.
  Scanner();

  // The listening TCP and bound UDP sockets with their owners, sorted by port then id, one entry
  // per id; or "Unable to inspect local sockets: ...". A failed scan changes no state.
  std::expected<std::vector<records::PortEntry>, std::string> scan();
  // The same scan, for callers that must see the present state (owner checks, recovery).
  std::expected<std::vector<records::PortEntry>, std::string> scan_fresh();

  // Takes back a list a scan returned, once its caller is done with it: the next scan builds its
  // entries in that list's storage (its block and the texts inside its entries) instead of
  // allocating them again. What a scan returns does not depend on what was handed back.
  void reuse(std::vector<records::PortEntry> entries);

  // Identities of the owners seen by the scans since the set was last emptied.
  IdentitySet seen_identities() const;
  // The start in clock ticks of an owner those scans saw, when they saw it; a stop of that
  // identity requires the same.
  std::optional<std::uint64_t> seen_start_ticks(const records::ProcessIdentity& identity) const;

 private:
  struct CpuSample {
    std::uint64_t clock = 0;    // monotonic, nanoseconds
    std::uint64_t cpuTime = 0;  // user plus system, nanoseconds
  };
  using CpuSamples = std::unordered_map<records::ProcessIdentity, CpuSample, records::ProcessIdentityHash>;

  // One entry to be: a socket with one of its holders (or none), in the order the list sorts.
  struct Planned {
    std::string id;
    std::size_t socket = 0;  // index into the views
    std::size_t order = 0;   // in the order the table listed it, which breaks ties
    std::uint32_t pid = 0;
    bool owned = false;
  };
  void plan(const std::vector<platform::Socket>& sockets);
  void fill(records::PortEntry& entry, const Planned& planned);
  void refresh_cpu_samples(const std::vector<records::PortEntry>& entries);
  void remember_identities(const std::vector<records::PortEntry>& entries);

  // One reading of a process per scan, however many sockets it holds.
  struct Reading {
    std::expected<platform::ProcessFacts, process::InspectionError> facts;
    std::uint64_t clock = 0;  // monotonic, taken right after the facts
  };
  const Reading& read_process(std::uint32_t pid);

  UserNames users_;
  // Kept from one scan to the next for their storage; empty between scans but for `spare_`.
  std::vector<SocketView> views_;
  std::vector<Planned> planned_;
  std::vector<records::PortEntry> spare_;
  std::unordered_map<std::uint32_t, Reading> readings_;  // of the running scan
  std::uint32_t own_uid_ = 0;                            // the application's, read once per scan
  CpuSamples cpu_samples_;
  // Each seen identity with its start in clock ticks.
  std::unordered_map<records::ProcessIdentity, std::uint64_t, records::ProcessIdentityHash> seen_identities_;
};

}  // namespace kelvane::ports::scanner
