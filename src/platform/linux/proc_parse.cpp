/*
 * Turns the text of /proc files into numbers and small structs, working on views of the caller's
 * bytes without allocating. Small helpers cut off one field at a time and accept a number only
 * when it fills its whole field, and the parsers for stat, status and socket rows are built from
 * them. Malformed input gives nullopt, except for plain counters, which fall back to 0. The name
 * in a parsed stat is a view into the input, so that text must outlive it.
 */
#include "platform/linux/proc_parse.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace kelvane::platform::procfs {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Splits off the next whitespace-separated field; empty when none is left.
std::string_view next_field(std::string_view& text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_space(text[end])) ++end;
  std::string_view field = text.substr(start, end - start);
  // The separator after the field stays in `text`, and the next call skips it. At the end of the
  // text this leaves an empty view, so further calls keep returning empty fields.
  text.remove_prefix(end);
  return field;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // `from_chars` stops quietly at the first character it can't use, so the end is checked too:
  // "12ab" is refused. A value too large for `Number` is an error as well, such as 1FFFF for a
  // 16-bit port.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A field that may be negative in the kernel's output (rss of a zombie reads as 0, but be safe).
std::uint64_t parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '-') return 0;
  return parse_number<std::uint64_t>(text).value_or(0);
}

// Parses "HHHHHHHH" (IPv4) or 32 hex digits (IPv6): 32-bit words printed in host byte order.
std::optional<IpAddress> parse_hex_address(std::string_view hex, IpAddress::Family family) {
  const std::size_t words = family == IpAddress::Family::V4 ? 1 : 4;
  if (hex.size() != words * 8) return std::nullopt;
  IpAddress address;
  address.family = family;
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = parse_number<std::uint32_t>(hex.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    std::memcpy(address.bytes.data() + i * 4, &*word, 4);
  }
  return address;
}

// What follows `prefix` on the first line that starts with it.
std::optional<std::string_view> rest_of_line(std::string_view text, std::string_view prefix) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(0, end);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    // Steps over the newline too, or just to the end when the last line has none, so the loop
    // always finishes.
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
  const std::size_t open = text.find('(');
  // Searching from the end keeps parentheses and spaces inside the name out of the field count:
  // "12 (a) b) S 1" has the name "a) b", and the fields start at S.
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields fields;
  fields.name = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  // Fields after the name, counted from 0: state, ppid, ..., flags at 6, utime at 11, stime at
  // 12, starttime at 19, rss at 21.
  std::string_view values[22];
  for (auto& value : values) {
    value = next_field(rest);
    // All 22 fields must be there, so a text cut short is refused as a whole. It also makes
    // `values[0].front()` below valid.
    if (value.empty()) return std::nullopt;
  }
  const auto parent = parse_number<std::uint32_t>(values[1]);
  const auto start = parse_number<std::uint64_t>(values[19]);
  if (!parent || !start) return std::nullopt;
  fields.state = values[0].front();
  fields.flags = parse_count(values[6]);
  fields.parentPid = *parent;
  fields.userTicks = parse_count(values[11]);
  fields.systemTicks = parse_count(values[12]);
  fields.startTicks = *start;
  fields.residentPages = parse_count(values[21]);
  return fields;
}

bool task_ending(const StatFields& fields) {
  constexpr std::uint64_t kExiting = 0x4;  // PF_EXITING
  return fields.state == 'Z' || fields.state == 'X' || fields.state == 'x' || (fields.flags & kExiting) != 0;
}

bool kernel_thread(const StatFields& fields) {
  constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD
  return (fields.flags & kKernelThread) != 0;
}

std::optional<std::uint32_t> parse_effective_uid(std::string_view status) {
  auto values = rest_of_line(status, "Uid:");
  if (!values) return std::nullopt;
  next_field(*values);  // real uid
  return parse_number<std::uint32_t>(next_field(*values));
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  auto value = rest_of_line(proc_stat, "btime ");
  if (!value) return std::nullopt;
  return parse_number<std::uint64_t>(next_field(*value));
}

std::uint64_t start_second_from_ticks(std::uint64_t boot_second, std::uint64_t start_ticks,
                                      std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return boot_second;
  // The division drops the started second: 250 ticks at 100 per second add 2.
  return boot_second + start_ticks / ticks_per_second;
}

std::uint64_t ticks_to_nanoseconds(std::uint64_t ticks, std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return 0;
  // The product needs 128 bits, because more than about 18.4 billion ticks times a billion no
  // longer fits in 64.
  const unsigned __int128 nanoseconds =
      static_cast<unsigned __int128>(ticks) * 1'000'000'000u / ticks_per_second;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return nanoseconds > kMax ? kMax : static_cast<std::uint64_t>(nanoseconds);
}

std::optional<ProcNetRow> parse_proc_net_row(std::string_view line, IpAddress::Family family) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
  std::string_view rest = line;
  const std::string_view slot = next_field(rest);
  // Rows begin with a slot number such as "0:", while the header begins with "sl", so the colon
  // tells them apart.
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  const std::string_view local = next_field(rest);
  next_field(rest);  // remote address
  const std::string_view state = next_field(rest);
  for (int skip = 0; skip < 5; ++skip) next_field(rest);  // queues, timer, retransmits, uid, timeout
  const std::string_view inode = next_field(rest);

  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = parse_hex_address(local.substr(0, colon), family);
  // Port and state are hexadecimal but the inode is decimal: 0050 is port 80 and 0A is state 10.
  const auto port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
  const auto state_value = parse_number<std::uint8_t>(state, 16);
  const auto inode_value = parse_number<std::uint64_t>(inode);
  if (!address || !port || !state_value || !inode_value) return std::nullopt;
  return ProcNetRow{*address, *port, *state_value, *inode_value};
}

}  // namespace kelvane::platform::procfs
