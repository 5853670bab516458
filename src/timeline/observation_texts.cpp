#include "timeline/observation_texts.hpp"

#include "base/json.hpp"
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
  std::size_t length = 2;
  for (const auto& owner : owners) {
    texts.push_back(text(owner));
    length += texts.back().size() + 1;
  }
  std::string list;
  list.reserve(length);
  list += '[';
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) list += ',';
    list += texts[index];
  }
  list += ']';
  earlier_ = std::move(used_);
  used_.clear();
  return list;
}

}  // namespace kelvane::timeline
