#include "process/facts.hpp"

#include <cerrno>
#include <limits>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace kelvane::process::facts {

std::expected<platform::ProcessFacts, InspectionError> basic(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(InspectionError::not_found());
  }
  auto facts = platform::current().process_facts(pid);
  if (!facts) {
    if (facts.error().code == ESRCH) return std::unexpected(InspectionError::not_found());
    return std::unexpected(inspection_error_from(facts.error()));
  }
  facts->name = base::lossy_utf8(facts->name);
  if (!facts->residentBytes || !facts->cpuNanoseconds) {
    facts->residentBytes.reset();
    facts->cpuNanoseconds.reset();
  }
  return std::move(*facts);
}

}  // namespace kelvane::process::facts
