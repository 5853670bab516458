#pragma once
// JSON of the timeline's records: stored payloads and state, command arguments and answers.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "timeline/models.hpp"

namespace kelvane::timeline::models {

// "PORT_CLAIMED", "PORT_RELEASED", ... as written in payloads and the event_type column.
json::Variants<EventType> variants(EventType);
json::Ordered to_json(const Ancestor& ancestor);
json::Ordered to_json(const Observation& observation);
json::Ordered to_json(const std::vector<Observation>& observations);
json::Ordered to_json(const Event& event);
json::Ordered to_json(const Config& config);
json::Ordered to_json(const MonitoringSession& session);
json::Ordered to_json(const Recurrence& recurrence);
json::Ordered to_json(const Page& page);

// The same text as writing the event whole, given the written texts of its process and
// previous process ("null" for an absent one).
std::string write_event(const Event& event, std::string_view process, std::string_view previousProcess);

json::Status read(const json::Value& value, Ancestor& out);
json::Status read(const json::Value& value, Observation& out);
json::Status read(const json::Value& value, Event& out);
json::Status read(const json::Value& value, Config& out);
json::Status read(const json::Value& value, Query& out);

}  // namespace kelvane::timeline::models
