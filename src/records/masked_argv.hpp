#pragma once
// The command of a port owner, tree member or ancestor as records write it: its masked form.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "records/process_identity.hpp"

namespace kelvane::records {

// A bare argument list as a JSON array of its masked form (only the rules that look at the
// arguments themselves apply).
json::Ordered serialize_argv(const std::vector<std::string>& arguments);

// The text of `serialize_argv` for the arguments of each listed process, kept while the process
// is listed: masking runs every rule over every argument, and a process with several sockets, or
// listed again by the next poll, would otherwise be masked at every write. Kept by identity (pid
// and start) with the arguments it was masked from, so a process that rewrote its arguments, or a
// later process on a reused pid, is masked afresh. Not thread-safe: its owner serialises calls.
class MaskedArgvTexts {
 public:
  // At most this many processes are kept; one listed beyond them is masked at every write.
  static constexpr std::size_t kMaxKept = 4096;

  // The text of serialize_argv(argv), valid until the next call. Without an identity the
  // arguments are masked each time.
  std::string_view text(const std::optional<ProcessIdentity>& owner, const std::vector<std::string>& argv);
  // Keeps `owner`'s text at the next drop, as if it had been asked for with the same arguments.
  void keep(const std::optional<ProcessIdentity>& owner);
  // Drops every process not asked about since the last call: ones that are gone, or listed no more.
  void drop_unasked();
  // How many processes are kept.
  std::size_t kept() const { return by_owner_.size(); }

 private:
  struct Masked {
    std::vector<std::string> argv;
    std::string text;
    bool asked = true;
  };
  std::unordered_map<ProcessIdentity, Masked, ProcessIdentityHash> by_owner_;
  std::string unkept_;
};

}  // namespace kelvane::records
