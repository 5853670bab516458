#pragma once
// Benchmarks that serve the capture socket, which refuses root: run as root, they run themselves
// again as uid 65534 in a /tmp of their own (tests/autopilot/run-private-tmp).
#include <string>
#include <vector>

namespace kelvane::bench {

// This benchmark's own executable (/proc/self/exe); throws when it cannot be read.
std::string self_path();

// Runs `runner` with this executable and `arguments`, output inherited; 0 when it succeeded,
// 1 otherwise (also when it cannot be started, which is printed).
int run_self_in_private_tmp(const std::string& runner, const std::vector<std::string>& arguments);

}  // namespace kelvane::bench
