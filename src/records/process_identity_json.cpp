#include "records/process_identity_json.hpp"

namespace kelvane::records {

namespace {

constexpr auto kAccessTexts = std::to_array<std::pair<std::string_view, AccessState>>({
    {"available", AccessState::Available},
    {"permissionDenied", AccessState::PermissionDenied},
    {"protectedResource", AccessState::ProtectedResource},
    {"unsupported", AccessState::Unsupported},
    {"unknown", AccessState::Unknown},
});

const json::StructReader<ProcessIdentity>& identity_reader() {
  static const auto reader = json::StructReader<ProcessIdentity>("ProcessIdentity")
                                 .required("pid", &ProcessIdentity::pid)
                                 .required("startedAt", &ProcessIdentity::startedAt);
  return reader;
}

const json::StructReader<MetadataAccess>& access_reader() {
  static const auto reader = json::StructReader<MetadataAccess>("MetadataAccess")
                                 .required("cwd", &MetadataAccess::cwd)
                                 .required("executable", &MetadataAccess::executable)
                                 .required("command", &MetadataAccess::command);
  return reader;
}

}  // namespace

json::Ordered to_json(const ProcessIdentity& identity) {
  json::Ordered out = json::Ordered::object();
  out["pid"] = identity.pid;
  out["startedAt"] = identity.startedAt;
  return out;
}

json::Status read(const json::Value& value, ProcessIdentity& out) { return identity_reader().read(value, out); }

std::string_view access_text(AccessState state) { return json::enum_text(state, kAccessTexts); }

json::Ordered to_json(AccessState state) { return std::string(access_text(state)); }

json::Ordered to_json(const MetadataAccess& access) {
  json::Ordered out = json::Ordered::object();
  out["cwd"] = to_json(access.cwd);
  out["executable"] = to_json(access.executable);
  out["command"] = to_json(access.command);
  return out;
}

json::Status read(const json::Value& value, AccessState& out) {
  return json::read_enum(value, out, "AccessState", kAccessTexts, /*unit_objects=*/true);
}

json::Status read(const json::Value& value, MetadataAccess& out) { return access_reader().read(value, out); }

std::expected<ProcessIdentity, std::string> read_identity(const nlohmann::json& parsed) {
  return json::read_parsed<ProcessIdentity>(parsed);
}

}  // namespace kelvane::records
