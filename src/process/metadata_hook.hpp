#pragma once
// Where a scan copies cached process metadata (command line, executable, working directory)
// into its entries. Must never wait for the metadata cache.
#include <vector>

#include "ports/models.hpp"

namespace kelvane::process::inspector {

inline void apply_cached_metadata(std::vector<ports::PortEntry>& /*entries*/) {}

}  // namespace kelvane::process::inspector
