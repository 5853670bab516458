#pragma once
// Where benchmarks keep the fixtures they generate once: $KELVANE_BENCH_CACHE, else
// ${XDG_CACHE_HOME:-~/.cache}/kelvane-bench. Shared by every checkout; never in the repository.
#include <cstdlib>
#include <filesystem>

namespace kelvane::bench {

inline std::filesystem::path fixture_cache() {
  if (const char* set = std::getenv("KELVANE_BENCH_CACHE"); set && *set) return set;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "kelvane-bench";
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".cache" / "kelvane-bench";
  }
  return std::filesystem::temp_directory_path() / "kelvane-bench";
}

}  // namespace kelvane::bench
