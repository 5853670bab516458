#pragma once
// Whether a later port owner is another process of the same service as an earlier one.
#include "timeline/models.hpp"

namespace kelvane::timeline::correlation {

// Two distinct, identifiable processes in the same place (project root, or working
// directory when a project is missing or uncertain) running the same executable with
// the same non-empty command.
bool same_service(const models::Observation& earlier, const models::Observation& later);

}  // namespace kelvane::timeline::correlation
