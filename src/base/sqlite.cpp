/*
 * Wraps SQLite handles in owning objects and reports failures as text in std::expected. Bind calls
 * return the statement for chaining, so a bind failure is stored and surfaces at the next step.
 * Transactions and savepoints work through a pointer to their Connection, which must stay in place
 * while they live. A successful commit or release clears that pointer; otherwise the destructor
 * undoes the writes.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace kelvane::base::sqlite {

namespace {
// The connection's message describes its latest failed call, so read it before making another call
// there. Without a connection, the generic text for the code is used.
std::string message_of(sqlite3* connection, int code) {
  if (connection != nullptr) return sqlite3_errmsg(connection);
  return sqlite3_errstr(code);
}

// Whether the name is a file path, not one of SQLite's special names or a URI.
bool file_path(const std::string& path) { return !path.empty() && path != ":memory:" && !path.starts_with("file:"); }

// A file path with its directory resolved, for SQLite's no-follow open, which refuses a link
// anywhere in the name. A path whose directory cannot be resolved is left as it is (the open then
// reports it).
std::string with_resolved_directory(const std::string& path) {
  const std::filesystem::path file(path);
  std::error_code error;
  // Only the directory is resolved; the last component is kept, so a link there is still refused.
  // If data links to /srv/d, "data/a.db" becomes "/srv/d/a.db". A bare file name is resolved
  // against the current directory.
  const auto directory = std::filesystem::canonical(file.has_parent_path() ? file.parent_path() : ".", error);
  if (error) return path;
  return (directory / file.filename()).string();
}
}  // namespace

// The source is left with a null statement, which its destructor may finalize as a no-op. The
// connection pointer is only borrowed, so it is simply copied.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, a self-move would finalize the statement and then keep the dead handle.
  if (this != &other) {
    sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

namespace {
int checked(sqlite3* connection, int code, std::optional<std::string>& error) {
  // The first failure wins; later binds in the chain do not overwrite it.
  if (code != SQLITE_OK && !error) error = message_of(connection, code);
  return code;
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  checked(connection_, sqlite3_bind_int64(statement_, index, value), bind_error_);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not live until the step. The
// explicit length means no terminating NUL is needed.
Statement& Statement::bind(int index, std::string_view text) {
  checked(connection_,
          sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
          bind_error_);
  return *this;
}

Statement& Statement::bind_null(int index) {
  checked(connection_, sqlite3_bind_null(statement_, index), bind_error_);
  return *this;
}

Statement& Statement::bind_unsigned(int index, std::uint64_t value) {
  // The largest value accepted is 9223372036854775807; one more would turn negative in the cast.
  // The refusal is stored like any bind error, so the statement does not execute with the
  // parameter unset.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (!bind_error_) bind_error_ = "value " + std::to_string(value) + " does not fit a signed 64-bit integer";
    return *this;
  }
  return bind(index, static_cast<std::int64_t>(value));
}

Statement& Statement::bind_unsigned(int index, std::optional<std::uint64_t> value) {
  return value ? bind_unsigned(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished. A stored bind error is
// returned without executing anything, and again on each call until reset().
std::expected<bool, std::string> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(message_of(connection_, code));
}

// Steps to the end and discards any rows. It does not reset, so reset() must come before binding
// again.
std::expected<void, std::string> Statement::run() {
  while (true) {
    auto stepped = step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return {};
  }
}

// SQLite refuses binds on a statement that has been stepped and not reset. Resetting alone keeps
// the old parameter values, hence the separate clearing. The result is ignored because it repeats
// a failure the last step already reported.
void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bind_error_.reset();
}

// Ask for the type before reading the value: once SQLite has converted a column, its reported type
// is undefined.
bool Statement::is_integer(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_INTEGER; }
bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
bool Statement::is_text(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_TEXT; }
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

// The view points into SQLite's memory and ends with the next step, reset or destruction of the
// statement. NULL and empty text both come back empty; is_null() tells them apart.
std::string_view Statement::text(int column) const {
  // The text is fetched before its byte count, so that the count refers to the UTF-8 form.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::expected<Connection, std::string> Connection::open(const std::string& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite accepts the create flag only together with read-write, so read_only overrides create.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  if (!options.follow_links) flags |= SQLITE_OPEN_NOFOLLOW;
  const bool checked = !options.follow_links && file_path(path);
  const std::string name = checked ? with_resolved_directory(path) : path;
  // A FIFO or device there would block or mislead SQLite's own open; only a regular file (or no
  // file yet) is handed on.
  struct stat existing {};
  // lstat looks at a link itself, so a link is refused here too. If lstat fails, as for a file not
  // yet created, SQLite's open decides.
  if (checked && ::lstat(name.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
    return std::unexpected(path + " is not a regular file.");
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must be closed. Taking
  // ownership before the check covers the error returns, which copy the message before the handle
  // closes.
  Connection connection(raw);
  if (code != SQLITE_OK) {
    if (raw != nullptr && sqlite3_extended_errcode(raw) == SQLITE_CANTOPEN_SYMLINK)
      return std::unexpected(path + " is not a regular file.");
    return std::unexpected(message_of(raw, code));
  }
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  return connection;
}

Connection::Connection(Connection&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

// A null handle is a no-op. If statements are still alive, SQLite delays the real close until the
// last one is finalized.
Connection::~Connection() { sqlite3_close_v2(connection_); }

std::expected<void, std::string> Connection::execute(const char* batch) {
  char* raw_message = nullptr;
  // Statements run in order and stop at the first failure; outside a transaction, the earlier ones
  // stay applied.
  const int code = sqlite3_exec(connection_, batch, nullptr, nullptr, &raw_message);
  if (code == SQLITE_OK) return {};
  // SQLite allocates the message, so it is copied before being freed.
  std::string message = raw_message != nullptr ? raw_message : sqlite3_errstr(code);
  sqlite3_free(raw_message);
  return std::unexpected(std::move(message));
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // Only the first statement in the text is compiled; anything after it is ignored.
  const int code = sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) return std::unexpected(message_of(connection_, code));
  return Statement(connection_, statement);
}

void Connection::rollback_if_open() {
  // Autocommit is off while a transaction is open. SQLite ends the transaction itself on some
  // errors, and then there is nothing left to roll back.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0) {
    sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(connection_); }

std::expected<WriteTransaction, std::string> WriteTransaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here, after the busy
  // timeout, and not at the first write.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return WriteTransaction(connection);
}

WriteTransaction::~WriteTransaction() {
  if (connection_ != nullptr) connection_->rollback_if_open();
}

// Call it no more after a success, since connection_ is then null.
std::expected<void, std::string> WriteTransaction::commit() {
  auto committed = connection_->execute("COMMIT");
  // A failed COMMIT may leave the transaction open; the destructor rolls it back.
  if (committed) connection_ = nullptr;
  return committed;
}

// The name is pasted into the SQL unquoted, so it must be a plain identifier.
std::expected<Savepoint, std::string> Savepoint::begin(Connection& connection, std::string_view name) {
  std::string text(name);
  if (auto begun = connection.execute(("SAVEPOINT " + text).c_str()); !begun) return std::unexpected(begun.error());
  return Savepoint(connection, std::move(text));
}

// ROLLBACK TO keeps the savepoint itself on the stack, so RELEASE has to follow to remove it.
Savepoint::~Savepoint() {
  if (connection_ == nullptr) return;
  // Undoes this savepoint's writes and leaves the enclosing transaction open.
  (void)connection_->execute(("ROLLBACK TO " + name_).c_str());
  (void)connection_->execute(("RELEASE " + name_).c_str());
}

// The writes become part of the enclosing transaction; with none open around it, releasing the
// savepoint commits them. On failure the pointer stays set and the destructor undoes the writes.
std::expected<void, std::string> Savepoint::release() {
  auto released = connection_->execute(("RELEASE " + name_).c_str());
  if (released) connection_ = nullptr;
  return released;
}

}  // namespace kelvane::base::sqlite
