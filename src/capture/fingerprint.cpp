/*
 * Reduces a launch context to the text by which runs of one command are grouped. Contexts with
 * equal fingerprint fields share a key, unless an argument is masked. Then the context's own id
 * becomes the key, since different secrets could look alike once masked.
 */
#include "capture/fingerprint.hpp"

#include <algorithm>

#include "base/json_record.hpp"
#include "masking/sanitizer.hpp"
#include "records/display_launch_context_json.hpp"

namespace kelvane::capture {

CommandFingerprint CommandFingerprint::from_context(const records::DisplayLaunchContext& context) {
  // Filled by position, so the order must follow the struct's declaration; swapping two strings
  // would still compile.
  return CommandFingerprint{context.projectId, context.executable,       context.args,
                            context.workingDirectory, context.kind, context.shell};
}

std::string CommandFingerprint::key() const {
  using F = CommandFingerprint;
  // Renaming or reordering a field here changes new keys, which would then no longer equal those
  // already stored.
  static const auto writer = json::Writer<F>()
                                 .field("projectId", &F::projectId)
                                 .field("executable", &F::executable)
                                 .field("args", &F::args)
                                 .field("workingDirectory", &F::workingDirectory)
                                 .field("executionType", &F::executionType)
                                 .field("shell", &F::shell);
  return json::write(writer.write(*this));
}

std::string grouping_key(const records::DisplayLaunchContext& context) {
  if (std::any_of(context.args.begin(), context.args.end(),
                  [](const std::string& argument) { return masking::masked(argument); }))
    return "private-context:" + context.id;
  return CommandFingerprint::from_context(context).key();
}

}  // namespace kelvane::capture
