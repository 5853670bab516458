#pragma once
// JSON of port entries: the reply of scan_ports, the projects-resolved payload and
// what the timeline stores. The reader accepts every entry the writer ever wrote.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "records/port_entry.hpp"

namespace kelvane::records {

json::Ordered to_json(const PortEntry& entry);
json::Ordered to_json(const std::vector<PortEntry>& entries);
std::string to_json_text(const PortEntry& entry);
// The same text, with `masked_command` (the text of serialize_argv(entry.command)) already written.
std::string to_json_text(const PortEntry& entry, std::string_view masked_command);
std::string to_json_text(const std::vector<PortEntry>& entries);

json::Status read(const json::Value& value, PortEntry& out);
std::expected<PortEntry, std::string> read_entry(std::string_view text);

}  // namespace kelvane::records
