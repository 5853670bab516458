/*
 * Reads one process's facts from the platform and tidies them for display. A name at the kernel's
 * length limit is compared with argv[0], then with the executable path, and those extra reads
 * happen for such names only.
 */
#include "process/facts.hpp"

#include <cerrno>
#include <limits>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace kelvane::process::facts {

namespace {

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The fuller name of a cut one, read from the process only when its name was cut.
std::string fuller_name(std::uint32_t pid, const std::string& comm) {
  if (comm.size() != kCutNameBytes) return comm;
  platform::Platform& system = platform::current();
  const auto command = system.command_line(pid);
  // A failed or empty command line becomes an empty argv0, which can't be longer than comm, so the
  // executable gets its turn.
  const std::string argv0 = command && !command->empty() ? command->front() : std::string();
  std::string name = whole_name(comm, argv0, "");
  if (name.size() > comm.size()) return name;
  const auto executable = system.executable_path(pid);
  return executable ? whole_name(comm, "", *executable) : comm;
}

}  // namespace

std::string whole_name(std::string_view comm, std::string_view argv0, std::string_view executable) {
  if (comm.size() != kCutNameBytes) return std::string(comm);
  for (const std::string_view path : {argv0, executable}) {
    const std::string_view base = base_name(path);
    // With comm "kelvane-test-br", the path "/opt/kelvane-test-bridge" gives
    // "kelvane-test-bridge", 19 bytes.
    if (base.size() > comm.size() && base.starts_with(comm)) return std::string(base.substr(0, kMaxNameBytes));
  }
  return std::string(comm);
}

std::expected<platform::ProcessFacts, InspectionError> basic(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(InspectionError::not_found());
  }
  auto facts = platform::current().process_facts(pid);
  if (!facts) {
    // The general mapping would turn ESRCH into Io, and callers rely on NotFound to recognise a
    // process that is gone.
    if (facts.error().code == ESRCH) return std::unexpected(InspectionError::not_found());
    return std::unexpected(inspection_error_from(facts.error()));
  }
  // Conversion comes last because either cut can split a multi-byte character, and the prefix
  // match needs the raw bytes.
  facts->name = base::lossy_utf8(fuller_name(pid, facts->name));
  if (!facts->residentBytes || !facts->cpuNanoseconds) {
    facts->residentBytes.reset();
    facts->cpuNanoseconds.reset();
  }
  return std::move(*facts);
}

}  // namespace kelvane::process::facts
