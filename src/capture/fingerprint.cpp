#include "capture/fingerprint.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "masking/sanitizer.hpp"
#include "records/launch_context_json.hpp"

namespace kelvane::capture {

CommandFingerprint CommandFingerprint::from_context(const records::DisplayLaunchContext& context) {
  return CommandFingerprint{context.projectId, context.executable,       context.args,
                            context.workingDirectory, context.kind, context.shell};
}

std::string CommandFingerprint::key() const {
  json::Ordered out = json::Ordered::object();
  out["projectId"] = json::nullable(projectId);
  out["executable"] = executable;
  out["args"] = json::Ordered(args.empty() ? json::Ordered::array() : json::Ordered(args));
  out["workingDirectory"] = workingDirectory;
  out["executionType"] = std::string(launch_kind_text(executionType));
  out["shell"] = json::nullable(shell);
  return json::write(out);
}

std::string grouping_key(const records::DisplayLaunchContext& context) {
  if (std::any_of(context.args.begin(), context.args.end(),
                  [](const std::string& argument) { return masking::masked(argument); }))
    return "private-context:" + context.id;
  return CommandFingerprint::from_context(context).key();
}

}  // namespace kelvane::capture
