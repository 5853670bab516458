/*
 * Maps event types to their wire names and back through one table, indexed by the enum's value.
 */
#include "timeline/models.hpp"

#include <array>

namespace kelvane::timeline::models {

namespace {
// Must keep the order of EventType: PortClaimed is 0 and so reads "PORT_CLAIMED". A misplaced name
// would falsify both directions.
constexpr std::array<std::string_view, 6> kWireNames{
    "PORT_CLAIMED", "PORT_RELEASED", "OWNER_CHANGED", "PROCESS_RESTARTED", "PORT_RECLAIMED", "OBSERVED",
};
}  // namespace

std::string_view wire_name(EventType type) { return kWireNames[static_cast<std::size_t>(type)]; }

// The match is exact, case included: "observed" gives nullopt.
std::optional<EventType> event_type_from_wire(std::string_view name) {
  for (std::size_t index = 0; index < kWireNames.size(); ++index) {
    if (kWireNames[index] == name) return static_cast<EventType>(index);
  }
  return std::nullopt;
}

}  // namespace kelvane::timeline::models
