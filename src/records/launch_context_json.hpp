/*
 * Declares the JSON conversions for launch contexts, with the overload chosen by the type of the
 * value or of `out`. They share a namespace with the record types, so argument-dependent lookup
 * can find them from generic code.
 */
#pragma once
// JSON of the launch-context records and their enumerations.
#include "base/json.hpp"
#include "records/launch_context.hpp"

namespace kelvane::records {

// These give the text used for an enumerator in JSON, without building a JSON value around it.
std::string_view source_text(Source value);
std::string_view launch_kind_text(LaunchKind value);
std::string_view confidence_text(Confidence value);
std::string_view recovery_confidence_text(RecoveryConfidence value);

json::Ordered to_json(Source value);
json::Ordered to_json(LaunchKind value);
json::Ordered to_json(Confidence value);
json::Ordered to_json(RecoveryConfidence value);
json::Status read(const json::Value& value, Source& out);
json::Status read(const json::Value& value, LaunchKind& out);
json::Status read(const json::Value& value, Confidence& out);
json::Status read(const json::Value& value, RecoveryConfidence& out);

json::Ordered to_json(const EnvironmentVariable& variable);
json::Ordered to_json(const DisplayLaunchContext& context);
json::Status read(const json::Value& value, EnvironmentVariable& out);
json::Status read(const json::Value& value, DisplayLaunchContext& out);

}  // namespace kelvane::records
