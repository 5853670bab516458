/*
 * Converts process identities, access states and access records to and from JSON. Each of the two
 * structs has one static table that serves its reader and its writer, while the access states are
 * described by a list of text and value pairs.
 */
#include "records/process_identity_json.hpp"

#include "base/json_record.hpp"

namespace kelvane::records {

namespace {

// These texts are the JSON form of the states, so a new enumerator needs a row here as well as in
// the enum.
constexpr auto kAccessTexts = std::to_array<std::pair<std::string_view, AccessState>>({
    {"available", AccessState::Available},
    {"permissionDenied", AccessState::PermissionDenied},
    {"protectedResource", AccessState::ProtectedResource},
    {"unsupported", AccessState::Unsupported},
    {"unknown", AccessState::Unknown},
});

// Both parts are required because a pid without its start second cannot tell a process from a
// later one with the same pid.
const json::Record<ProcessIdentity>& identity_record() {
  static const auto record = json::Record<ProcessIdentity>("ProcessIdentity")
                                 .required("pid", &ProcessIdentity::pid)
                                 .required("startedAt", &ProcessIdentity::startedAt);
  return record;
}

const json::Record<MetadataAccess>& access_record() {
  static const auto record = json::Record<MetadataAccess>("MetadataAccess")
                                 .required("cwd", &MetadataAccess::cwd)
                                 .required("executable", &MetadataAccess::executable)
                                 .required("command", &MetadataAccess::command);
  return record;
}

}  // namespace

json::Ordered to_json(const ProcessIdentity& identity) { return identity_record().write(identity); }
void append_json(std::string& out, const ProcessIdentity& identity) { identity_record().append(out, identity); }
json::Status read(const json::Value& value, ProcessIdentity& out) { return identity_record().read(value, out); }

// The parameter is unnamed because only its type matters: it selects this overload for the enum.
json::Variants<AccessState> variants(AccessState) { return {"AccessState", kAccessTexts, /*unit_objects=*/true}; }

json::Ordered to_json(const MetadataAccess& access) { return access_record().write(access); }
json::Status read(const json::Value& value, MetadataAccess& out) { return access_record().read(value, out); }

std::expected<ProcessIdentity, std::string> read_identity(const nlohmann::json& parsed) {
  return json::read_parsed<ProcessIdentity>(parsed);
}

}  // namespace kelvane::records
