#pragma once
// A port owner's launch ancestry as the timeline keeps it, with the secrets of the launches the
// recovery service recorded in that line masked.
#include <vector>

#include "records/port_entry.hpp"
#include "timeline/models.hpp"

namespace kelvane::recovery {

class Recovery;

// The owner's ancestry: the service's cached read when it has one, else a fresh read. Every
// ancestor's command is masked with the environment of each recorded launch whose root is the
// owner or one of these ancestors, so that the shell wrapper above a launch, whose arguments
// repeat the command's, loses the same secrets as the launch itself (an argument equal to a
// secret-named variable's value included).
std::vector<timeline::models::Ancestor> timeline_ancestry(Recovery& recovery, const records::PortEntry& owner);

// The same masking on ancestors already read.
void mask_recorded_launches(Recovery& recovery, const records::PortEntry& owner,
                            std::vector<timeline::models::Ancestor>& ancestors);

}  // namespace kelvane::recovery
