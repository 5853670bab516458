#include "records/port_entry.hpp"

#include <fmt/format.h>

namespace kelvane::records {

std::string entry_id(std::string_view protocol, std::string_view address, std::uint16_t port,
                     std::optional<std::uint32_t> pid) {
  return fmt::format("{}:{}:{}:{}", protocol, address, port, pid ? std::to_string(*pid) : std::string{});
}

}  // namespace kelvane::records
