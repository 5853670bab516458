#pragma once
// Watches which statements a connection runs: for measurements and tests that must show
// a path touches the database, or does not. Only the statement texts are kept, never
// their bound values.
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace kelvane::base::sqlite {

class StatementTrace {
 public:
  // Starts watching; a connection has at most one trace at a time.
  explicit StatementTrace(Connection& connection);
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;
  ~StatementTrace();

  std::size_t count() const { return statements_.size(); }
  // The texts of the statements run since the start or the last clear, in order.
  const std::vector<std::string>& statements() const { return statements_; }
  void clear() { statements_.clear(); }

 private:
  sqlite3* connection_;
  std::vector<std::string> statements_;
};

}  // namespace kelvane::base::sqlite
