#pragma once
// JSON of process identities and access states.
#include <string>

#include "base/json.hpp"
#include "records/metadata_access.hpp"
#include "records/process_identity.hpp"

namespace kelvane::records {

json::Ordered to_json(const ProcessIdentity& identity);
void append_json(std::string& out, const ProcessIdentity& identity);  // the text of `to_json`
json::Status read(const json::Value& value, ProcessIdentity& out);

json::Variants<AccessState> variants(AccessState);
json::Ordered to_json(const MetadataAccess& access);
json::Status read(const json::Value& value, MetadataAccess& out);

// A process identity from command arguments (already parsed JSON, no positions).
std::expected<ProcessIdentity, std::string> read_identity(const nlohmann::json& parsed);

}  // namespace kelvane::records
