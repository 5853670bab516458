#pragma once
// A thin owner of one SQLite connection and its statements. Values reach SQL only
// through bound parameters; statement texts are fixed in the code that uses them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvane::base::sqlite {

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Bind a 1-based parameter. The first binding failure is kept and reported by step().
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_null(int index);
  // Unsigned values are stored as signed 64-bit; larger ones fail the statement.
  Statement& bind_unsigned(int index, std::uint64_t value);
  Statement& bind_unsigned(int index, std::optional<std::uint64_t> value);
  Statement& bind(int index, const std::optional<std::string>& text);

  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps to completion, ignoring any rows.
  std::expected<void, std::string> run();
  // Ready to run again with new bindings.
  void reset();

  bool is_integer(int column) const;
  bool is_null(int column) const;
  bool is_text(int column) const;
  std::int64_t integer(int column) const;
  std::string_view text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::optional<std::string> bind_error_;
};

struct OpenOptions {
  bool create = true;
  bool uri = false;
  bool no_mutex = false;
  bool read_only = false;
  // Off: the database file itself must not be a symbolic link (SQLite's no-follow open). The
  // directories above it are resolved first, so a link among them (a home directory under a
  // linked /home) does not count.
  bool follow_links = false;
  std::chrono::milliseconds busy_timeout{2000};
};

class Connection {
 public:
  static std::expected<Connection, std::string> open(const std::string& path, const OpenOptions& options);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a fixed batch of statements without parameters.
  std::expected<void, std::string> execute(const char* batch);
  std::expected<Statement, std::string> prepare(std::string_view sql);
  // Rolls back when a transaction is still open (after a failed step or batch).
  void rollback_if_open();
  std::int64_t changes() const;
  sqlite3* handle() const { return connection_; }

 private:
  explicit Connection(sqlite3* connection) : connection_(connection) {}
  sqlite3* connection_ = nullptr;
};

// BEGIN IMMEDIATE, so the write lock is taken (waiting up to the busy time-out) before
// anything is written; rolled back unless committed.
class WriteTransaction {
 public:
  static std::expected<WriteTransaction, std::string> begin(Connection& connection);
  WriteTransaction(WriteTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  std::expected<void, std::string> commit();

 private:
  explicit WriteTransaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// A named savepoint inside an open transaction: released to keep what was written since it
// began, otherwise rolled back to (and released) when it goes away, so one failed part of a
// transaction undoes only its own writes. The name is a fixed identifier of the calling code.
class Savepoint {
 public:
  static std::expected<Savepoint, std::string> begin(Connection& connection, std::string_view name);
  Savepoint(Savepoint&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();
  std::expected<void, std::string> release();

 private:
  Savepoint(Connection& connection, std::string name) : connection_(&connection), name_(std::move(name)) {}
  Connection* connection_;
  std::string name_;
};

}  // namespace kelvane::base::sqlite
