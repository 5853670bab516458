#pragma once
// The JSON text of lists of port entries, kept from one write to the next.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/masked_argv.hpp"
#include "records/port_entry.hpp"

namespace kelvane::records {

// Writes lists of entries as to_json_text does, keeping the text of each entry of the last list
// written: an entry found as it was is not written again, and each owner's arguments are masked
// once while it is listed. The scan reply and the project worker's "projects-resolved" event write
// the same entries one after the other, so one of these serves both and a poll that changes
// nothing costs comparisons rather than a pass of the writer and the masking rules over every
// entry. Safe to call from several threads.
class EntryTexts {
 public:
  std::string write(const std::vector<PortEntry>& entries);

  // How many entry texts and owners' argument texts are kept.
  std::size_t kept_entries() const;
  std::size_t kept_owners() const;

 private:
  struct Written {
    PortEntry entry;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Written> last_;  // by entry id
  MaskedArgvTexts argvs_;
};

}  // namespace kelvane::records
