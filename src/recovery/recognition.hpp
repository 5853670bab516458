#pragma once
// Launch recognition: whether a listening process's own arguments describe a development command
// that can be relaunched, and whether the user's session launched it at all (not a service
// manager or a container).
#include <optional>
#include <vector>

#include "capture/capture.hpp"
#include "records/display_launch_context.hpp"
#include "records/port_entry.hpp"
#include "timeline/models.hpp"

namespace kelvane::recovery::recognition {

inline constexpr const char* kRecoveredReason =
    "Recovered from intact process arguments; uses the current Kelvane environment. The original shell "
    "environment was not captured.";

// A port owner's launch ancestry, nearest first, and whether it was launched outside the user's
// session. The ancestry ends at pid 1 and at the user's service manager, so their names never show
// among the ancestors; the owner counts as launched outside the session when
//  - an ancestor's name is a container runtime's or a service manager's (conmon included);
//  - its parent, read now, is pid 1 or the user's service manager (a unit's main process);
//  - it runs in another pid or user namespace than Kelvane (a container, rootless ones included),
//    or its namespaces cannot be read;
//  - its control group is a service unit's (".service"), other than Kelvane's own. Shells of
//    terminals live in ".scope" groups; a unit's descendants stay in the unit's group.
struct Lineage {
  std::vector<timeline::models::Ancestor> ancestors;
  bool outsideSession = false;

  // Reads the ancestry and the owner's placement now.
  static Lineage of(const records::PortEntry& owner);
};

// Whether the facts read for an owner place its launch outside the user's session (the rules
// above except the ancestors' names).
bool placed_outside_session(const records::PortEntry& owner);

struct Recognised {
  records::DisplayLaunchContext context;
  capture::Capture capture;
};

// A new process_inspection context with its capture when the owner's arguments are an intact,
// secret-free command of a supported launcher that can run again as it stands; none otherwise.
std::optional<Recognised> inspect(const records::PortEntry& entry, const Lineage& lineage);

}  // namespace kelvane::recovery::recognition
