#pragma once
// Figures over timed samples, as every benchmark prints them.
#include <algorithm>
#include <chrono>
#include <vector>

namespace kelvane::bench {

using Clock = std::chrono::steady_clock;

inline double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The sample at `fraction` (0.5 the median, 0.95 the p95) of the sorted samples, nearest rank.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace kelvane::bench
