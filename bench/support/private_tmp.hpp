#pragma once
// Benchmarks that serve the capture socket, which refuses root: run as root, they run themselves
// again as uid 65534 in a /tmp of their own (tests/autopilot/run-private-tmp).
#include <string>
#include <vector>

namespace kelvane::bench {

// This benchmark's own executable (/proc/self/exe); throws when it cannot be read.
std::string self_path();

// Runs `runner` with this executable and `arguments`, output inherited; 0 when it succeeded,
// 1 otherwise (also when it cannot be started, which is printed). The private /tmp hides a build
// under /tmp, and uid 65534 may not reach every build directory, so the executable and `beside`
// (other programs it runs, found next to it by file name) are first copied into a 0755
// directory /var/tmp/kelvane-bench-XXXXXX, removed afterwards.
int run_self_in_private_tmp(const std::string& runner, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& beside = {});

// The program `name` next to this executable when it is there (a staged run), else `fallback`.
std::string beside_self(const std::string& name, const std::string& fallback);

}  // namespace kelvane::bench
