#include "records/port_entry_json.hpp"

#include "records/launch_context_json.hpp"
#include "records/masked_argv.hpp"
#include "records/process_identity_json.hpp"
#include "records/project_identity_json.hpp"

namespace kelvane::records {

namespace {

const json::StructReader<PortEntry>& entry_reader() {
  using E = PortEntry;
  static const auto reader = json::StructReader<E>("PortEntry")
                                 .defaulted("metadataAccess", &E::metadataAccess)
                                 .defaulted("launch", &E::launch)
                                 .defaulted("project", &E::project)
                                 .defaulted("serviceName", &E::serviceName)
                                 .required("id", &E::id)
                                 .required("port", &E::port)
                                 .required("protocol", &E::protocol)
                                 .required("address", &E::address)
                                 .optional("pid", &E::pid)
                                 .required("process", &E::process)
                                 .required("command", &E::command)
                                 .optional("executable", &E::executable)
                                 .optional("cwd", &E::cwd)
                                 .optional("parentPid", &E::parentPid)
                                 .optional("user", &E::user)
                                 .optional("startedAt", &E::startedAt)
                                 .optional("memory", &E::memory)
                                 .optional("cpu", &E::cpu)
                                 .required("system", &E::system)
                                 .required("protected", &E::isProtected)
                                 .required("restartable", &E::restartable)
                                 .required("restartReason", &E::restartReason)
                                 .required("permissionLimited", &E::permissionLimited);
  return reader;
}

template <class T>
json::Ordered nested(const std::optional<T>& value) {
  return value ? to_json(*value) : json::Ordered(nullptr);
}

}  // namespace

json::Ordered to_json(const PortEntry& entry) {
  json::Ordered out = json::Ordered::object();
  out["metadataAccess"] = nested(entry.metadataAccess);
  out["launch"] = nested(entry.launch);
  out["project"] = nested(entry.project);
  out["serviceName"] = json::nullable(entry.serviceName);
  out["id"] = entry.id;
  out["port"] = entry.port;
  out["protocol"] = entry.protocol;
  out["address"] = entry.address;
  out["pid"] = json::nullable(entry.pid);
  out["process"] = entry.process;
  out["command"] = records::serialize_argv(entry.command);  // secrets masked
  out["executable"] = json::nullable(entry.executable);
  out["cwd"] = json::nullable(entry.cwd);
  out["parentPid"] = json::nullable(entry.parentPid);
  out["user"] = json::nullable(entry.user);
  out["startedAt"] = json::nullable(entry.startedAt);
  out["memory"] = json::nullable(entry.memory);
  out["cpu"] = json::f32(entry.cpu);
  out["system"] = entry.system;
  out["protected"] = entry.isProtected;
  out["restartable"] = entry.restartable;
  out["restartReason"] = entry.restartReason;
  out["permissionLimited"] = entry.permissionLimited;
  return out;
}

json::Ordered to_json(const std::vector<PortEntry>& entries) {
  json::Ordered out = json::Ordered::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}

std::string to_json_text(const PortEntry& entry) { return json::write(to_json(entry)); }
std::string to_json_text(const std::vector<PortEntry>& entries) { return json::write(to_json(entries)); }

json::Status read(const json::Value& value, PortEntry& out) { return entry_reader().read(value, out); }

std::expected<PortEntry, std::string> read_entry(std::string_view text) { return json::read_text<PortEntry>(text); }

}  // namespace kelvane::records
