#pragma once
// The JSON texts of the observations that recorded scans write, in the owner list and in
// event payloads. An observation's text depends on nothing but its value, and from one scan
// to the next almost every owner stays as it was, so a text is kept and used again while its
// observation stays equal: writing an observation means masking every command line it holds,
// the costly part of a recorded scan.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "timeline/models.hpp"

namespace kelvane::timeline {

class ObservationTexts {
 public:
  // Each the same text as writing the record whole.
  std::string event(const models::Event& event);
  // Ends a scan: afterwards only the texts of these owners are kept.
  std::string owners(const std::vector<models::Observation>& owners);
  // How many texts are kept for the next scan.
  std::size_t kept() const;

 private:
  struct Written {
    models::Observation observation;
    std::string text;
  };
  // By endpoint key; several observations may share one. A deque keeps texts in place.
  using Texts = std::unordered_map<std::string, std::deque<Written>>;

  std::string_view text(const models::Observation& observation);

  Texts used_;
  Texts earlier_;
};

}  // namespace kelvane::timeline
