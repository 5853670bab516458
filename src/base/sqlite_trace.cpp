/*
 * Registers a SQLite trace callback that appends started statements' texts to the object's own
 * vector, and unregisters it before that vector is destroyed.
 */
#include "base/sqlite_trace.hpp"

#include <sqlite3.h>

namespace kelvane::base::sqlite {

namespace {

int on_statement(unsigned, void* context, void* statement, void*) {
  // Exceptions must not unwind through SQLite's C frames, so a text that cannot be stored is
  // dropped.
  try {
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    static_cast<std::vector<std::string>*>(context)->emplace_back(text != nullptr ? text : "");
  } catch (...) {
  }
  return 0;
}

}  // namespace

StatementTrace::StatementTrace(Connection& connection) : connection_(connection.handle()) {
  sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, on_statement, &statements_);
}

StatementTrace::~StatementTrace() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }

}  // namespace kelvane::base::sqlite
