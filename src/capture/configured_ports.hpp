#pragma once
// The ports a captured command is configured to listen on.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.hpp"

namespace kelvane::capture {

// The ports a command is configured to listen on, in the order found: from its own port options,
// else from the package.json script its package manager runs (a next or vite script), else from
// its PORT variable. Possibly empty, possibly with repeats.
std::vector<std::uint16_t> configured_ports(const Capture& capture);
// The ports named by --port=N, --port N and -p N in a list of words.
std::vector<std::uint16_t> port_options(const std::vector<std::string>& words);

}  // namespace kelvane::capture
