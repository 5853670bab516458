#include "timeline/models_json.hpp"

#include <array>
#include <utility>

#include "records/masked_argv.hpp"
#include "records/port_entry_json.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::timeline::models {

namespace {

constexpr std::array<std::pair<std::string_view, EventType>, 6> kEventTypes{{
    {"PORT_CLAIMED", EventType::PortClaimed},
    {"PORT_RELEASED", EventType::PortReleased},
    {"OWNER_CHANGED", EventType::OwnerChanged},
    {"PROCESS_RESTARTED", EventType::ProcessRestarted},
    {"PORT_RECLAIMED", EventType::PortReclaimed},
    {"OBSERVED", EventType::Observed},
}};

template <class T>
json::Ordered optional_record(const std::optional<T>& value) {
  return value ? to_json(*value) : json::Ordered(nullptr);
}

template <class T>
json::Ordered array_of(const std::vector<T>& items) {
  json::Ordered array = json::Ordered::array();
  for (const auto& item : items) array.push_back(to_json(item));
  return array;
}

}  // namespace

json::Ordered to_json(EventType type) { return std::string(json::enum_text(type, kEventTypes)); }

json::Ordered to_json(const Ancestor& ancestor) {
  json::Ordered object = json::Ordered::object();
  object["identity"] = records::to_json(ancestor.identity);
  object["name"] = ancestor.name;
  object["command"] = records::serialize_argv(ancestor.command);  // secrets masked
  object["cwd"] = json::nullable(ancestor.cwd);
  object["parentPid"] = json::nullable(ancestor.parentPid);
  return object;
}

json::Ordered to_json(const Observation& observation) {
  json::Ordered object = json::Ordered::object();
  object["process"] = records::to_json(observation.process);
  object["ancestors"] = array_of(observation.ancestors);
  return object;
}

json::Ordered to_json(const std::vector<Observation>& observations) { return array_of(observations); }

namespace {

// An event's keys before its two observations, and after them.
json::Ordered event_head(const Event& event) {
  json::Ordered object = json::Ordered::object();
  object["id"] = event.id;
  object["sequence"] = event.sequence;
  object["timestamp"] = event.timestamp;
  object["sessionId"] = event.sessionId;
  object["port"] = event.port;
  object["protocol"] = event.protocol;
  object["address"] = event.address;
  object["eventType"] = to_json(event.eventType);
  return object;
}

json::Ordered event_tail(const Event& event) {
  json::Ordered object = json::Ordered::object();
  object["uncertain"] = event.uncertain;
  object["endpointAvailable"] = event.endpointAvailable;
  object["correlationId"] = json::nullable(event.correlationId);
  return object;
}

}  // namespace

json::Ordered to_json(const Event& event) {
  json::Ordered object = event_head(event);
  object["process"] = optional_record(event.process);
  object["previousProcess"] = optional_record(event.previousProcess);
  auto tail = event_tail(event);
  for (auto& item : tail.items()) object[item.key()] = std::move(item.value());
  return object;
}

std::string write_event(const Event& event, std::string_view process, std::string_view previousProcess) {
  auto text = json::write(event_head(event));
  text.pop_back();  // the closing brace
  text += R"(,"process":)";
  text += process;
  text += R"(,"previousProcess":)";
  text += previousProcess;
  const auto tail = json::write(event_tail(event));
  text += ',';
  text.append(tail, 1);  // from after the opening brace
  return text;
}

json::Ordered to_json(const Config& config) {
  json::Ordered object = json::Ordered::object();
  object["enabled"] = config.enabled;
  object["retentionDays"] = config.retentionDays;
  object["reclaimWindowSeconds"] = config.reclaimWindowSeconds;
  object["reclaimThreshold"] = config.reclaimThreshold;
  return object;
}

json::Ordered to_json(const MonitoringSession& session) {
  json::Ordered object = json::Ordered::object();
  object["id"] = session.id;
  object["startedAt"] = session.startedAt;
  object["lastObserved"] = session.lastObserved;
  object["endedAt"] = json::nullable(session.endedAt);
  object["reason"] = session.reason;
  return object;
}

json::Ordered to_json(const Recurrence& recurrence) {
  json::Ordered object = json::Ordered::object();
  object["sessionId"] = recurrence.sessionId;
  object["port"] = recurrence.port;
  object["protocol"] = recurrence.protocol;
  object["address"] = recurrence.address;
  object["count"] = recurrence.count;
  object["firstAt"] = recurrence.firstAt;
  object["latestAt"] = recurrence.latestAt;
  object["persistentAncestor"] = optional_record(recurrence.persistentAncestor);
  object["process"] = to_json(recurrence.process);
  json::Ordered pids = json::Ordered::array();
  for (const auto pid : recurrence.previousPids) pids.push_back(pid);
  object["previousPids"] = std::move(pids);
  return object;
}

json::Ordered to_json(const Page& page) {
  json::Ordered object = json::Ordered::object();
  object["events"] = array_of(page.events);
  object["sessions"] = array_of(page.sessions);
  object["recurring"] = array_of(page.recurring);
  object["nextCursor"] = json::nullable(page.nextCursor);
  object["config"] = to_json(page.config);
  object["databaseBytes"] = page.databaseBytes;
  object["error"] = json::nullable(page.error);
  object["monitoring"] = page.monitoring;
  return object;
}

json::Status read(const json::Value& value, EventType& out) {
  return json::read_enum(value, out, "EventType", kEventTypes);
}

json::Status read(const json::Value& value, Ancestor& out) {
  static const auto reader = json::StructReader<Ancestor>("Ancestor")
                                 .required("identity", &Ancestor::identity)
                                 .required("name", &Ancestor::name)
                                 .required("command", &Ancestor::command)
                                 .optional("cwd", &Ancestor::cwd)
                                 .optional("parentPid", &Ancestor::parentPid);
  return reader.read(value, out);
}

json::Status read(const json::Value& value, Observation& out) {
  static const auto reader = json::StructReader<Observation>("Observation")
                                 .required("process", &Observation::process)
                                 .required("ancestors", &Observation::ancestors);
  return reader.read(value, out);
}

json::Status read(const json::Value& value, Event& out) {
  static const auto reader = json::StructReader<Event>("Event")
                                 .required("id", &Event::id)
                                 .required("sequence", &Event::sequence)
                                 .required("timestamp", &Event::timestamp)
                                 .required("sessionId", &Event::sessionId)
                                 .required("port", &Event::port)
                                 .required("protocol", &Event::protocol)
                                 .required("address", &Event::address)
                                 .required("eventType", &Event::eventType)
                                 .optional("process", &Event::process)
                                 .optional("previousProcess", &Event::previousProcess)
                                 .required("uncertain", &Event::uncertain)
                                 .defaulted("endpointAvailable", &Event::endpointAvailable, false)
                                 .optional("correlationId", &Event::correlationId);
  return reader.read(value, out);
}

json::Status read(const json::Value& value, Config& out) {
  static const auto reader = json::StructReader<Config>("Config")
                                 .required("enabled", &Config::enabled)
                                 .required("retentionDays", &Config::retentionDays)
                                 .required("reclaimWindowSeconds", &Config::reclaimWindowSeconds)
                                 .required("reclaimThreshold", &Config::reclaimThreshold);
  return reader.read(value, out);
}

json::Status read(const json::Value& value, Query& out) {
  static const auto reader = json::StructReader<Query>("Query")
                                 .optional("port", &Query::port)
                                 .optional("search", &Query::search)
                                 .optional("eventType", &Query::eventType)
                                 .optional("since", &Query::since)
                                 .optional("before", &Query::before)
                                 .optional("limit", &Query::limit);
  return reader.read(value, out);
}

}  // namespace kelvane::timeline::models
