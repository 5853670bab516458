#include "timeline/observation_texts.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "timeline/endpoint.hpp"
#include "timeline/models_json.hpp"

namespace kelvane::timeline {

std::string_view ObservationTexts::text(const models::Observation& observation) {
  auto key = endpoint_key(observation.process);
  auto& bucket = used_[key];
  for (const auto& written : bucket) {
    if (written.observation == observation) return written.text;
  }
  const std::string* known = nullptr;
  if (const auto earlier = earlier_.find(key); earlier != earlier_.end()) {
    for (const auto& written : earlier->second) {
      if (written.observation == observation) {
        known = &written.text;
        break;
      }
    }
  }
  bucket.push_back({observation, known != nullptr ? *known : json::write(models::to_json(observation))});
  return bucket.back().text;
}

std::string ObservationTexts::event(const models::Event& event) {
  constexpr std::string_view kNull = "null";
  // Both texts stay in place while the payload is put together.
  const auto process = event.process ? text(*event.process) : kNull;
  const auto previous = event.previousProcess ? text(*event.previousProcess) : kNull;
  return models::write_event(event, process, previous);
}

std::string ObservationTexts::owners(const std::vector<models::Observation>& owners) {
  std::vector<std::string_view> texts;
  texts.reserve(owners.size());
  for (const auto& owner : owners) texts.push_back(text(owner));
  std::string list = json::text::array(texts);
  // Only the owners' texts are of use to the next scan. Those that only events used (owners that
  // let go of their endpoints) would otherwise stay, with a copy of each owner, until the next scan
  // that records anything: after a crowd of sockets went, that can be a long while.
  Texts kept;
  for (const auto& owner : owners) {
    const auto key = endpoint_key(owner.process);
    auto& target = kept[key];
    if (std::ranges::any_of(target, [&](const Written& written) { return written.observation == owner; })) continue;
    auto& bucket = used_[key];
    const auto found =
        std::ranges::find_if(bucket, [&](const Written& written) { return written.observation == owner; });
    if (found == bucket.end()) continue;
    target.push_back(std::move(*found));
    bucket.erase(found);
  }
  earlier_ = std::move(kept);
  used_.clear();
  return list;
}

std::size_t ObservationTexts::kept() const {
  std::size_t count = 0;
  for (const auto& [key, bucket] : earlier_) count += bucket.size();
  return count;
}

}  // namespace kelvane::timeline
