#pragma once
// Running the command-line tools a benchmark compares against (argv[0] looked up on PATH).
#include <string>
#include <vector>

namespace kelvane::bench {

// The tool's standard output (standard error discarded); throws when it cannot be started.
std::string output_of(const std::vector<std::string>& argv);

// How long the tool took in milliseconds, its output discarded; throws when it cannot be started.
double time_of(const std::vector<std::string>& argv);

}  // namespace kelvane::bench
