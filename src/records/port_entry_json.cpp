/*
 * Writes port entries as JSON and reads them back through one shared table that ties each JSON key
 * to a member, so both directions agree on the names. The text forms build on that same table or
 * on the ordered JSON made from it. Writing is not fully reversible: the command passes through a
 * masking serializer, so an entry read back holds the masked arguments rather than the ones it was
 * written from.
 */
#include "records/port_entry_json.hpp"

#include "base/json_record.hpp"
#include "records/display_launch_context_json.hpp"
#include "records/masked_argv.hpp"
#include "records/process_identity_json.hpp"
#include "records/project_identity_json.hpp"

namespace kelvane::records {

namespace {

// Built on the first call and shared by all later ones; C++ makes the initialization of a
// function-local static thread-safe. A new member of the entry reaches the JSON only once it is
// listed here. The key "protected" differs from its member because that word is reserved in C++.
const json::Record<PortEntry>& entry_record() {
  using E = PortEntry;
  static const auto record = json::Record<E>("PortEntry")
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
                                 .required("command", &E::command, serialize_argv)  // secrets masked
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
  return record;
}

}  // namespace

json::Ordered to_json(const PortEntry& entry) { return entry_record().write(entry); }
json::Ordered to_json(const std::vector<PortEntry>& entries) { return json::encode(entries); }

std::string to_json_text(const PortEntry& entry) { return json::write(to_json(entry)); }
// The key given here has to stay the same as the command's key in the table, since it is what
// links the ready text to that field.
std::string to_json_text(const PortEntry& entry, std::string_view masked_command) {
  return entry_record().write_text(entry, {{"command", masked_command}});
}
std::string to_json_text(const std::vector<PortEntry>& entries) { return json::write(to_json(entries)); }

json::Status read(const json::Value& value, PortEntry& out) { return entry_record().read(value, out); }

std::expected<PortEntry, std::string> read_entry(std::string_view text) { return json::read_text<PortEntry>(text); }

}  // namespace kelvane::records
