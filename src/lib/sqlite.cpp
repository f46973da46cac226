#include "lib/sqlite.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace orvanta::sqlite {

namespace {

// A writer busy with a large commit can hold the database for a while; waiting is right.
constexpr int busy_wait_ms = 30'000;

} // namespace

error failure(std::string_view what, sqlite3 *db) {
  return fail(std::string(what) + " failed: " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

result<database> open(const std::string &path, bool create, const char *vfs, int *code_out) {
  const auto failed = [&path](const std::string &reason) {
    return fail("storage open failed: " + path + ": " + reason);
  };
  if (create) {
    // Made here rather than by SQLite so the file and the logs beside it (which take its mode)
    // are the user's own. Never opened here once it exists: closing any descriptor of the file
    // would drop the locks this process's connections hold on it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
      ::close(fd);
    else if (errno != EEXIST)
      return failed(std::generic_category().message(errno));
  }
  sqlite3 *raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  database db(raw);
  if (code_out)
    *code_out = code;
  if (code != SQLITE_OK) {
    const int system = db ? sqlite3_system_errno(db.get()) : 0;
    return failed(system != 0 ? std::generic_category().message(system)
                  : db        ? sqlite3_errmsg(db.get())
                              : sqlite3_errstr(code));
  }
  sqlite3_busy_timeout(db.get(), busy_wait_ms);
  return db;
}

result<statement> prepare(sqlite3 *db, std::string_view sql, std::string_view what) {
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &raw, nullptr) != SQLITE_OK)
    return failure(what, db);
  return statement(raw);
}

result<unit> exec(sqlite3 *db, const char *sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return failure(what, db);
  return unit{};
}

int bind_bytes(sqlite3_stmt *statement, int index, const void *data, std::size_t size) {
  if (size == 0)
    return sqlite3_bind_zeroblob(statement, index, 0);
  return sqlite3_bind_blob64(statement, index, data, size, SQLITE_STATIC);
}

} // namespace orvanta::sqlite
