#pragma once
// The history file as history queries read it: a read-only connection of their own,
// behind a lock of their own, so that a slow search never holds up the recording of a
// scan (which writes through the timeline's connection under the timeline's lock).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "timeline/models.hpp"

namespace kelvane::timeline::history {

// What one history page needs from the file.
struct PageRequest {
  models::Query events;               // filters, cursor and limit already settled
  std::uint64_t recurrence_since = 0;  // start of the reclaim window
  std::optional<std::uint16_t> recurrence_port;
  std::size_t recurrence_limit = 10'000;
};

struct PageRows {
  std::vector<models::Event> events;
  std::vector<models::MonitoringSession> sessions;
  std::vector<models::Event> recurrence;  // restarts and reclaims only, newest first
  std::uint64_t bytes = 0;
};

class HistoryReader {
 public:
  // Opens nothing yet: the connection is opened on first use, and again after a failed open.
  explicit HistoryReader(std::filesystem::path path) : path_(std::move(path)) {}

  // The three reads of a page, from one snapshot of the file. Any failure fails all.
  std::expected<PageRows, std::string> read(const PageRequest& request);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::expected<base::sqlite::Connection*, std::string> connection();

  const std::filesystem::path path_;
  std::mutex mutex_;  // guards connection_: it is opened without SQLite's own mutex
  std::optional<base::sqlite::Connection> connection_;
};

}  // namespace kelvane::timeline::history
