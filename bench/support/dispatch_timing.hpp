#pragma once
// Timing commands sent through the dispatcher as the page sends them, and the figures printed for
// a run of calls.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "support/stats.hpp"

namespace kelvane::bench {

// Milliseconds from dispatching the command to its answer; throws on an error answer. The reply's
// text is kept in `text` when given.
inline double call(app::Dispatcher& dispatcher, const char* name, const nlohmann::json& args,
                   std::string* text = nullptr) {
  std::promise<app::Reply> answer;
  auto future = answer.get_future();
  const auto start = Clock::now();
  dispatcher.dispatch(name, args, [&](app::Reply reply) { answer.set_value(std::move(reply)); });
  auto reply = future.get();
  const double took = milliseconds(Clock::now() - start);
  if (!reply) throw std::runtime_error(fmt::format("{}: {}", name, reply.error()));
  if (text) *text = std::move(*reply);
  return took;
}

struct Figures {
  double median = 0;
  double p95 = 0;
  double max = 0;
};

inline Figures timed(int calls, const std::function<double()>& once) {
  std::vector<double> samples;
  for (int index = 0; index < calls; ++index) samples.push_back(once());
  return {percentile(samples, 0.5), percentile(samples, 0.95), *std::max_element(samples.begin(), samples.end())};
}

inline void print(const char* what, const Figures& figures, int decimals = 2) {
  std::printf("  %-46s median %7.*f ms  p95 %7.*f ms  max %7.*f ms\n", what, decimals, figures.median, decimals,
              figures.p95, decimals, figures.max);
}

}  // namespace kelvane::bench
