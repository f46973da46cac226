#include "lib/page_storage.h"

#include "lib/kv_store.h"
#include "lib/sqlite.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta {

namespace {

std::string cause(int code) { return std::generic_category().message(code); }

struct close_dir {
  void operator()(DIR *dir) const { ::closedir(dir); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Gives 0, the error code, or -1 when the file ended early.
int read_all(int fd, char *bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return -1;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies every value file of the older folder into the table, in the caller's transaction.
result<unit> import_folder(sqlite3 *db, const std::string &folder) {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return unit{}; // nothing was ever stored there
    return fail("storage import failed: " + folder + ": " + cause(errno));
  }
  const std::unique_ptr<DIR, close_dir> dir(::fdopendir(folder_fd));
  if (!dir) {
    ::close(folder_fd);
    return fail("storage import failed: " + folder + ": " + cause(errno));
  }
  auto insert = sqlite::prepare(db, "INSERT OR REPLACE INTO entries (key, value) VALUES (?1, ?2)",
                                "storage import");
  if (!insert)
    return std::move(insert).take_error();
  while (const dirent *entry = ::readdir(dir.get())) {
    const auto key = legacy_key(entry->d_name);
    if (!key)
      continue;
    const int fd = ::openat(folder_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      const int code = errno;
      if (fd >= 0)
        ::close(fd);
      return fail("storage import failed: " + folder + "/" + entry->d_name + ": " + cause(code));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Only whole values: the older store refused to read a file of an odd size too.
    if (!S_ISREG(info.st_mode) || size % 2 != 0) {
      ::close(fd);
      continue;
    }
    std::vector<char> value(size);
    const int code = read_all(fd, value.data(), size);
    ::close(fd);
    if (code != 0)
      return fail("storage import failed: " + folder + "/" + entry->d_name + ": " +
                  (code < 0 ? std::string("the file ended early") : cause(code)));
    const sqlite::reset_on_exit reset(insert->get());
    sqlite::bind_bytes(insert->get(), 1, key->data(), key->size() * sizeof(char16_t));
    sqlite::bind_bytes(insert->get(), 2, value.data(), value.size());
    if (sqlite3_step(insert->get()) != SQLITE_DONE)
      return sqlite::failure("storage import", db);
  }
  return unit{};
}

} // namespace

std::optional<std::u16string> legacy_key(std::string_view file_name) {
  if (!file_name.starts_with("k-"))
    return std::nullopt;
  std::u16string key;
  for (std::size_t i = 2; i < file_name.size();) {
    const char c = file_name[i];
    if (is_plain(c)) {
      key += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    if (c != '%' || i + 5 > file_name.size())
      return std::nullopt;
    unsigned unit = 0;
    for (std::size_t j = i + 1; j < i + 5; ++j) {
      const int digit = hex_value(file_name[j]);
      if (digit < 0)
        return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    key += static_cast<char16_t>(unit);
    i += 5;
  }
  return key;
}

namespace {

bool legacy_folder_exists(const std::string &data_dir) {
  struct stat info {};
  return ::stat((data_dir + "/" + legacy_storage_folder).c_str(), &info) == 0 || errno != ENOENT;
}

// Whether the older folder's values are still to be taken over (or it cannot be told).
bool import_due(sqlite3 *db, const std::string &data_dir) {
  if (!legacy_folder_exists(data_dir))
    return false;
  auto version = sqlite::prepare(db, "PRAGMA user_version", "storage open");
  return !version || sqlite3_step(version->get()) != SQLITE_ROW ||
         sqlite3_column_int(version->get(), 0) < 1;
}

} // namespace

result<std::string> prepare_page_storage(const std::string &data_dir) {
  const std::string path = data_dir + "/" + page_storage_file;
  const auto failed = [&path](const std::string &reason) {
    return fail("storage open failed: " + path + ": " + reason);
  };
  auto opened = kv_open_database(path, true, kv_options{}.sync);
  if (!opened)
    return std::move(opened).take_error();
  // Taking the write lock proves a storage that can be read but not written (its log and index
  // files are opened for writing); nothing is written unless the older folder is taken over.
  // Another program's lock, or a disk that does not answer reads for now, is passing: the window
  // comes up and the page's store opens the database once it answers.
  bool begun =
      !opened->locked && sqlite::exec(opened->db.get(), "BEGIN IMMEDIATE", "storage open").ok();
  if (!begun &&
      (opened->locked || kv_passing_at_open(sqlite3_extended_errcode(opened->db.get())))) {
    if (opened->db && !import_due(opened->db.get(), data_dir))
      return path;
    if (!opened->db && !legacy_folder_exists(data_dir))
      return path;
    // Waited for as it always was: opened again with the long wait, the rules applied again.
    auto waited = sqlite::open(path, true);
    if (!waited)
      return std::move(waited).take_error();
    opened->db = std::move(waited).value();
    if (auto schema = kv_prepare_schema(opened->db.get(), kv_options{}.sync); !schema)
      return failed(schema.message());
    begun = sqlite::exec(opened->db.get(), "BEGIN IMMEDIATE", "storage open").ok();
  }
  sqlite3 *db = opened->db.get();
  if (sqlite3_db_readonly(db, "main") == 1)
    return failed("the database is read-only");
  if (!begun)
    return failed(sqlite3_errmsg(db));
  auto version = sqlite::prepare(db, "PRAGMA user_version", "storage open");
  if (!version || sqlite3_step(version->get()) != SQLITE_ROW)
    return failed(sqlite3_errmsg(db));
  const bool imported = sqlite3_column_int(version->get(), 0) >= 1;
  version.value().reset(); // finalised before the transaction ends
  if (imported) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return path;
  }
  if (auto copied = import_folder(db, data_dir + "/" + legacy_storage_folder); !copied) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::move(copied).take_error();
  }
  if (!sqlite::exec(db, "PRAGMA user_version = 1", "storage open") ||
      !sqlite::exec(db, "COMMIT", "storage open")) {
    std::string reason = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed(reason);
  }
  return path;
}

} // namespace orvanta
