#include "lib/kv_store.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta {

// Files hold the code units as they are in memory; fixing the order keeps the format one.
static_assert(std::endian::native == std::endian::little, "stored values are UTF-16LE");

namespace {

constexpr std::string_view temp_prefix = ".tmp-";

std::string cause(int code) { return std::generic_category().message(code); }

error failure(std::string_view what, int code) {
  return fail(std::string(what) + " failed: " + cause(code));
}

bool is_plain(std::uint16_t unit) {
  return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') ||
         (unit >= '0' && unit <= '9') || unit == '_' || unit == '-';
}

// Writes all of `bytes`, across short writes and signals. Gives 0 or the error code.
int write_all(int fd, const char *bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return EIO;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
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

void remove_temporaries(int folder_fd) {
  const int fd = ::dup(folder_fd);
  if (fd < 0)
    return;
  DIR *dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent *entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(temp_prefix))
      ::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

} // namespace

result<std::string> kv_file_name(text_units key) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string name = "k-";
  for (const std::uint16_t unit : key) {
    if (is_plain(unit)) {
      name += static_cast<char>(unit);
      continue;
    }
    name += '%';
    for (int shift = 12; shift >= 0; shift -= 4)
      name += hex[(unit >> shift) & 0xF];
  }
  if (name.size() > NAME_MAX)
    return fail("storage key too long");
  return name;
}

result<std::unique_ptr<kv_store>> kv_store::open(const std::string &folder,
                                                 std::function<void()> on_written) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code)
    return fail("storage folder failed: " + folder + ": " + code.message());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail("storage folder failed: " + folder + ": " + cause(errno));
  ::fchmod(fd, 0700); // the library is the user's own
  remove_temporaries(fd);
  return std::unique_ptr<kv_store>(new kv_store(fd, std::move(on_written)));
}

kv_store::kv_store(int folder_fd, std::function<void()> on_written)
    : m_folder_fd(folder_fd), m_on_written(std::move(on_written)) {
  std::random_device random;
  m_temp_token = (std::uint64_t{random()} << 32) ^ random();
  m_writer = std::thread([this] { run_writer(); });
}

kv_store::~kv_store() {
  flush();
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_writer.join();
  release_written();
  ::close(m_folder_fd);
}

result<kv_found> kv_store::get(text_units key) {
  release_written();
  auto name = kv_file_name(key);
  if (!name)
    return std::move(name).take_error();
  {
    std::lock_guard lock(m_mutex);
    const operation *op = nullptr;
    if (auto it = m_queued.find(*name); it != m_queued.end())
      op = &it->second;
    else if (m_writing == *name)
      op = &m_writing_op;
    if (op)
      return kv_found{op->value != nullptr, op->value.get(), {}};
  }
  // Nothing is queued for this key, and only this thread queues: the file stays as it is.
  const int fd = ::openat(m_folder_fd, name->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return kv_found{};
    return failure("storage read", errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return failure("storage read", code);
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size % 2 != 0) {
    ::close(fd);
    return fail("storage read failed: the stored value is damaged");
  }
  kv_found found{true, nullptr, std::vector<std::uint16_t>(size / 2)};
  // Reading through char is the one way to fill the units without a copy.
  const int code = read_all(fd, reinterpret_cast<char *>(found.stored.data()), size);
  ::close(fd);
  if (code < 0)
    return fail("storage read failed: the stored value is damaged");
  if (code > 0)
    return failure("storage read", code);
  return found;
}

result<unit> kv_store::set(text_units key, std::unique_ptr<kv_text> value) {
  return enqueue(key, std::move(value));
}

result<unit> kv_store::remove(text_units key) { return enqueue(key, nullptr); }

result<unit> kv_store::enqueue(text_units key, std::unique_ptr<kv_text> value) {
  release_written();
  auto name = kv_file_name(key);
  if (!name)
    return std::move(name).take_error();
  std::optional<std::string> last_failure;
  std::unique_ptr<kv_text> replaced; // dropped below, on this thread
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_failures.find(*name); it != m_failures.end())
      last_failure = it->second;
    auto [it, inserted] = m_queued.try_emplace(*name);
    if (inserted)
      m_order.push_back(*name);
    replaced = std::move(it->second.value);
    it->second.value = std::move(value);
  }
  m_wake.notify_one();
  if (last_failure)
    return fail(*last_failure);
  return unit{};
}

void kv_store::flush() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_order.empty() && !m_writing; });
}

void kv_store::release_written() {
  std::vector<std::unique_ptr<kv_text>> done;
  {
    std::lock_guard lock(m_mutex);
    done.swap(m_written);
  }
}

void kv_store::run_writer() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_order.empty(); });
    if (m_order.empty())
      return;
    std::string name = std::move(m_order.front());
    m_order.pop_front();
    auto node = m_queued.extract(name);
    m_writing = name;
    m_writing_op = std::move(node.mapped());
    lock.unlock();

    const auto outcome =
        m_writing_op.value ? write_file(name, *m_writing_op.value) : remove_file(name);

    lock.lock();
    if (outcome.ok())
      m_failures.erase(name);
    else
      m_failures[name] = outcome.message();
    if (m_writing_op.value)
      m_written.push_back(std::move(m_writing_op.value));
    m_writing.reset();
    m_writing_op = {};
    lock.unlock();
    m_idle.notify_all();
    if (m_on_written)
      m_on_written();
    lock.lock();
  }
}

result<unit> kv_store::write_file(const std::string &name, const kv_text &value) {
  const std::string temp = std::string(temp_prefix) + std::to_string(m_temp_token) + "-" +
                           std::to_string(++m_temp_counter);
  const int fd = ::openat(m_folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return failure("storage write", errno);
  const text_units units = value.units();
  int code = write_all(fd, reinterpret_cast<const char *>(units.data()), units.size_bytes());
  if (code == 0 && ::fsync(fd) != 0)
    code = errno;
  if (::close(fd) != 0 && code == 0)
    code = errno;
  if (code == 0 && ::renameat(m_folder_fd, temp.c_str(), m_folder_fd, name.c_str()) != 0)
    code = errno;
  if (code != 0) {
    ::unlinkat(m_folder_fd, temp.c_str(), 0);
    return failure("storage write", code);
  }
  // The rename itself must survive a power cut too.
  if (::fsync(m_folder_fd) != 0)
    return failure("storage write", errno);
  return unit{};
}

result<unit> kv_store::remove_file(const std::string &name) {
  if (::unlinkat(m_folder_fd, name.c_str(), 0) != 0) {
    if (errno == ENOENT)
      return unit{};
    return failure("storage remove", errno);
  }
  if (::fsync(m_folder_fd) != 0)
    return failure("storage remove", errno);
  return unit{};
}

} // namespace orvanta
