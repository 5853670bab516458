#pragma once
// Answers the page already holds. A call made with reuseUnchanged (a poll, mostly answered with
// the same text) goes with the generation of the answer the page holds for the same message, and
// when the new answer is that same text, the transport sends the mark "=" instead of the text
// again: the page reads the answer it holds, so every answer it reads keeps its bytes. Any other
// answer goes whole, after its new generation and a line break. Keyed by the message text (the
// command and its arguments); used by the window and by the loopback test bridge.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvane::app {

class KeptAnswers {
 public:
  // Messages held at the most; the one answered longest ago makes room for a new one.
  static constexpr std::size_t kMessages = 32;

  // What goes to the page for `envelope`, the answer to `message` from a page that holds
  // generation `held` of it (0: none).
  std::string frame(const std::string& message, std::uint64_t held, std::string envelope);

  // A framed request, "<held>\n<message>": the generation (0 when it cannot be read) and the message.
  static std::pair<std::uint64_t, std::string_view> read_request(std::string_view request);

 private:
  struct Kept {
    std::uint64_t generation = 0;
    std::string envelope;
  };
  std::mutex mutex_;
  std::uint64_t last_generation_ = 0;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace kelvane::app
