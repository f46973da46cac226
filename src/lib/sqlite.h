#pragma once

#include "lib/result.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvanta::sqlite {

struct close_database {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct finalize_statement {
  void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using database = std::unique_ptr<sqlite3, close_database>;
using statement = std::unique_ptr<sqlite3_stmt, finalize_statement>;

// Resets a statement when it goes out of scope, so no read stays open by accident.
class reset_on_exit {
public:
  explicit reset_on_exit(sqlite3_stmt *statement) : m_statement(statement) {}
  ~reset_on_exit() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
  }
  reset_on_exit(const reset_on_exit &) = delete;
  reset_on_exit &operator=(const reset_on_exit &) = delete;

private:
  sqlite3_stmt *m_statement;
};

// "{what} failed: {SQLite's message}", the message of the connection's last error.
error failure(std::string_view what, sqlite3 *db);

// Opens `path` read-write (created, for the user alone, if `create`), with extended result codes
// and a busy wait. A failed open leaves SQLite's code in `code`, when given.
result<database> open(const std::string &path, bool create, const char *vfs = nullptr,
                      int *code = nullptr);

result<statement> prepare(sqlite3 *db, std::string_view sql, std::string_view what);

// Runs statements that return no rows.
result<unit> exec(sqlite3 *db, const char *sql, std::string_view what);

// Binds `size` bytes as a blob, an empty one when size is 0 (SQLite would bind NULL for no data).
int bind_bytes(sqlite3_stmt *statement, int index, const void *data, std::size_t size);

} // namespace orvanta::sqlite
