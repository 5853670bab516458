#pragma once
// JSON of the launch-context records and their enumerations.
#include <string>

#include "base/json.hpp"
#include "records/display_launch_context.hpp"

namespace kelvane::records {

json::Variants<Source> variants(Source);
json::Variants<LaunchKind> variants(LaunchKind);
json::Variants<Confidence> variants(Confidence);
json::Variants<RecoveryConfidence> variants(RecoveryConfidence);

json::Ordered to_json(const EnvironmentVariable& variable);
json::Ordered to_json(const DisplayLaunchContext& context);
// The compact text of `to_json`, written without the tree.
void append_json(std::string& out, const EnvironmentVariable& variable);
void append_json(std::string& out, const DisplayLaunchContext& context);
json::Status read(const json::Value& value, EnvironmentVariable& out);
json::Status read(const json::Value& value, DisplayLaunchContext& out);

}  // namespace kelvane::records
