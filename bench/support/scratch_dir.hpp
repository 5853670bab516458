#pragma once
// A benchmark's scratch folder under the temporary directory, removed with everything in it when
// the run ends, and the arguments the dispatcher benchmarks share.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvane::bench {

struct ScratchDir {
  std::filesystem::path directory;
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// `--compare` asks for the targets' verdicts; a number is the count of calls to time.
struct RunArguments {
  bool compare = false;
  int calls = 0;
};

inline RunArguments run_arguments(int argc, char** argv, int default_calls) {
  RunArguments read{false, default_calls};
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--compare") == 0) read.compare = true;
    else read.calls = std::max(1, std::atoi(argv[index]));
  }
  return read;
}

}  // namespace kelvane::bench
