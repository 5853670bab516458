#pragma once
// Whether a later port owner is another process of the same service as an earlier one,
// and the endpoints whose owner keeps restarting.
#include <cstdint>
#include <vector>

#include "timeline/models.hpp"

namespace kelvane::timeline::correlation {

// Two distinct, identifiable processes in the same place (project root, or working
// directory when a project is missing or uncertain) running the same executable with
// the same non-empty command.
bool same_service(const models::Observation& earlier, const models::Observation& later);

// The endpoints whose owner was restarted or whose port was reclaimed at least
// reclaimThreshold times within the reclaim window, by the latest owner's process or
// service, in order of their key (session, port, protocol, address). `events` are the
// restart and reclaim events of the window, newest first; other events are ignored.
std::vector<models::Recurrence> recurring(const std::vector<models::Event>& events, const models::Config& config,
                                          std::uint64_t now);

}  // namespace kelvane::timeline::correlation
