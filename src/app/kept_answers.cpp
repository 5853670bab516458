/*
 * Swaps an answer the page already holds for a one-character mark, and otherwise numbers the text
 * and remembers it by message.
 */
#include "app/kept_answers.hpp"

#include <algorithm>
#include <charconv>

namespace kelvane::app {

std::string KeptAnswers::frame(const std::string& message, std::uint64_t held, std::string envelope) {
  std::lock_guard lock(mutex_);
  auto found = kept_.find(message);
  if (found != kept_.end() && held != 0 && found->second.generation == held && found->second.envelope == envelope)
    return "=";
  // Each whole send takes a higher generation, so the smallest belongs to the text sent longest
  // ago.
  if (found == kept_.end() && kept_.size() >= kMessages) {
    kept_.erase(std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.generation < b.second.generation;
    }));
  }
  // Counting starts at 1, which keeps 0 free to mean that the page holds nothing.
  const std::uint64_t generation = ++last_generation_;
  std::string framed = std::to_string(generation);
  framed += '\n';
  framed.reserve(framed.size() + envelope.size());
  framed += envelope;
  kept_.insert_or_assign(message, Kept{generation, std::move(envelope)});
  return framed;
}

std::pair<std::uint64_t, std::string_view> KeptAnswers::read_request(std::string_view request) {
  const auto end = request.find('\n');
  if (end == std::string_view::npos) return {0, request};
  std::uint64_t held = 0;
  const auto [at, error] = std::from_chars(request.data(), request.data() + end, held);
  // The whole first line must be a number: "7\nm" gives 7, while "7x\nm" gives 0, which makes
  // frame send the text whole.
  if (error != std::errc() || at != request.data() + end) held = 0;
  return {held, request.substr(end + 1)};
}

}  // namespace kelvane::app
