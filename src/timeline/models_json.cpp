/*
 * Defines the JSON form of the timeline's types, one description of keys and members per type.
 * Types described by a json::Record are read through it, and all of them but Query are written
 * through it too, so both directions share one set of keys; types described by a json::Writer are
 * only written. Each description is a function-local static, built on first use and shared by
 * later calls. The to_json and read overloads at the end only pick the description for their type,
 * and nested values are described by their own type's entry.
 */
#include "timeline/models_json.hpp"

#include <array>
#include <utility>

#include "base/json_record.hpp"
#include "records/masked_argv.hpp"
#include "records/port_entry_json.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::timeline::models {

namespace {

// Each name is paired with its value, so the order is free here, unlike in the table of
// models.cpp. The spellings must still agree with that table, and a new event type needs an entry
// in both.
constexpr std::array<std::pair<std::string_view, EventType>, 6> kEventTypes{{
    {"PORT_CLAIMED", EventType::PortClaimed},
    {"PORT_RELEASED", EventType::PortReleased},
    {"OWNER_CHANGED", EventType::OwnerChanged},
    {"PROCESS_RESTARTED", EventType::ProcessRestarted},
    {"PORT_RECLAIMED", EventType::PortReclaimed},
    {"OBSERVED", EventType::Observed},
}};

// A static inside a function is initialised once, even when threads race for the first call, and
// does not depend on the order in which other files set up their globals. The other descriptions
// below rely on the same rule. Because the command passes through serialize_argv on the way out,
// writing an Ancestor and reading it back need not give the arguments it started with.
const json::Record<Ancestor>& ancestor_record() {
  static const auto record = json::Record<Ancestor>("Ancestor")
                                 .required("identity", &Ancestor::identity)
                                 .required("name", &Ancestor::name)
                                 .required("command", &Ancestor::command, records::serialize_argv)  // masked
                                 .optional("cwd", &Ancestor::cwd)
                                 .optional("parentPid", &Ancestor::parentPid);
  return record;
}

// Holds a whole port entry and a list of ancestors, so a change to the keys of either also changes
// the owner list and the event payloads built from observations.
const json::Record<Observation>& observation_record() {
  static const auto record = json::Record<Observation>("Observation")
                                 .required("process", &Observation::process)
                                 .required("ancestors", &Observation::ancestors);
  return record;
}

// "endpointAvailable" is the one key with a fallback: a payload without it reads as false. The
// keys "process" and "previousProcess" are repeated by name in write_event, so renaming one here
// means renaming it there as well.
const json::Record<Event>& event_record() {
  static const auto record = json::Record<Event>("Event")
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
  return record;
}

// All four settings are declared required, so the initial values in Config, such as 30 retention
// days, serve a Config built in code and are not named here as fallbacks for missing keys.
const json::Record<Config>& config_record() {
  static const auto record = json::Record<Config>("Config")
                                 .required("enabled", &Config::enabled)
                                 .required("retentionDays", &Config::retentionDays)
                                 .required("reclaimWindowSeconds", &Config::reclaimWindowSeconds)
                                 .required("reclaimThreshold", &Config::reclaimThreshold);
  return record;
}

// Every key is optional, so an empty object is a valid query without filters. "eventType" is bound
// to a text member and so does not pass through the table of event names. Queries only come in,
// hence there is no to_json for them.
const json::Record<Query>& query_record() {
  static const auto record = json::Record<Query>("Query")
                                 .optional("port", &Query::port)
                                 .optional("search", &Query::search)
                                 .optional("eventType", &Query::eventType)
                                 .optional("since", &Query::since)
                                 .optional("before", &Query::before)
                                 .optional("limit", &Query::limit);
  return record;
}

// A Writer is enough because sessions are only sent out; there is no read overload for them.
const json::Writer<MonitoringSession>& session_writer() {
  using S = MonitoringSession;
  static const auto writer = json::Writer<S>()
                                 .field("id", &S::id)
                                 .field("startedAt", &S::startedAt)
                                 .field("lastObserved", &S::lastObserved)
                                 .field("endedAt", &S::endedAt)
                                 .field("reason", &S::reason);
  return writer;
}

// The persistent ancestor and the process are written by the descriptions of Ancestor and
// Observation, so their command lines get the same masking as in events.
const json::Writer<Recurrence>& recurrence_writer() {
  using R = Recurrence;
  static const auto writer = json::Writer<R>()
                                 .field("sessionId", &R::sessionId)
                                 .field("port", &R::port)
                                 .field("protocol", &R::protocol)
                                 .field("address", &R::address)
                                 .field("count", &R::count)
                                 .field("firstAt", &R::firstAt)
                                 .field("latestAt", &R::latestAt)
                                 .field("persistentAncestor", &R::persistentAncestor)
                                 .field("process", &R::process)
                                 .field("previousPids", &R::previousPids);
  return writer;
}

// Gathers the other types into one answer. The config goes out under the same keys that
// config_record() reads, so a client can send it back unchanged.
const json::Writer<Page>& page_writer() {
  static const auto writer = json::Writer<Page>()
                                 .field("events", &Page::events)
                                 .field("sessions", &Page::sessions)
                                 .field("recurring", &Page::recurring)
                                 .field("nextCursor", &Page::nextCursor)
                                 .field("config", &Page::config)
                                 .field("databaseBytes", &Page::databaseBytes)
                                 .field("error", &Page::error)
                                 .field("monitoring", &Page::monitoring);
  return writer;
}

}  // namespace

// The parameter has no name because its value is not used: its type alone selects this overload.
json::Variants<EventType> variants(EventType) { return {"EventType", kEventTypes}; }

json::Ordered to_json(const Ancestor& ancestor) { return ancestor_record().write(ancestor); }
json::Ordered to_json(const Observation& observation) { return observation_record().write(observation); }
// A list has no description of its own; it is encoded as a plain array of its elements.
json::Ordered to_json(const std::vector<Observation>& observations) { return json::encode(observations); }
json::Ordered to_json(const Event& event) { return event_record().write(event); }
json::Ordered to_json(const Config& config) { return config_record().write(config); }
json::Ordered to_json(const MonitoringSession& session) { return session_writer().write(session); }
json::Ordered to_json(const Recurrence& recurrence) { return recurrence_writer().write(recurrence); }
json::Ordered to_json(const Page& page) { return page_writer().write(page); }

// Hands over the two ready texts under the keys whose members they stand for, while the remaining
// fields come from the event. Nothing here compares the texts with the event, so the caller must
// have made them from this event's own members, as ObservationTexts::event does. The views must
// stay valid until the call returns.
std::string write_event(const Event& event, std::string_view process, std::string_view previousProcess) {
  return event_record().write_text(event, {{"process", process}, {"previousProcess", previousProcess}});
}

json::Status read(const json::Value& value, Ancestor& out) { return ancestor_record().read(value, out); }
json::Status read(const json::Value& value, Observation& out) { return observation_record().read(value, out); }
json::Status read(const json::Value& value, Event& out) { return event_record().read(value, out); }
json::Status read(const json::Value& value, Config& out) { return config_record().read(value, out); }
json::Status read(const json::Value& value, Query& out) { return query_record().read(value, out); }

}  // namespace kelvane::timeline::models
