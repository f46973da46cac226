#include "lib/profile_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvanta {

namespace {

constexpr char lock_name[] = "instance.lock";
constexpr char socket_name[] = "instance.socket";
constexpr char shown_reply[] = "shown\n";
constexpr std::size_t longest_request = 1024;
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr auto retry_pause = std::chrono::milliseconds(50);

std::string cause(int code) { return std::generic_category().message(code); }

// The socket's address: its path in the folder, or through the folder's descriptor when that path
// is longer than a socket address can hold.
sockaddr_un socket_address(const std::string &folder, int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string direct = folder + "/" + socket_name;
  const std::string path = direct.size() < sizeof(address.sun_path)
                               ? direct
                               : "/proc/self/fd/" + std::to_string(folder_fd) + "/" + socket_name;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool same_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

bool send_all(int socket, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one line ("\n" not kept), waiting at most until `deadline`.
std::optional<std::string> read_line(int socket, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buffer[256];
  while (line.size() < longest_request) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    const ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos)
      return line.substr(0, end);
  }
  return std::nullopt;
}

// Asks the instance listening in the folder to show itself; true once it said it did.
bool ask_to_show(const std::string &folder, int folder_fd, const std::string &startup_id,
                 std::chrono::steady_clock::time_point deadline) {
  const unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return false;
  const sockaddr_un address = socket_address(folder, folder_fd);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
    return false; // not listening (yet, or any more)
  if (!same_user(socket.get()))
    return false;
  std::string request = "show " + startup_id;
  std::erase(request, '\n');
  if (!send_all(socket.get(), request + "\n"))
    return false;
  const auto reply = read_line(socket.get(), deadline);
  return reply && *reply + "\n" == shown_reply;
}

unique_fd listen_in(const std::string &folder, int folder_fd) {
  // We hold the lock: a socket file left here belongs to an instance that is gone.
  ::unlinkat(folder_fd, socket_name, 0);
  unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket)
    return {};
  const sockaddr_un address = socket_address(folder, folder_fd);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0)
    return {}; // later starts then say they cannot reach us; this one runs all the same
  return socket;
}

} // namespace

result<std::unique_ptr<profile_lock>> profile_lock::claim(const std::string &folder,
                                                          const std::string &startup_id,
                                                          std::chrono::milliseconds patience) {
  unique_fd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd)
    return fail("cannot lock the data folder " + folder + ": " + cause(errno));
  unique_fd lock(::openat(folder_fd.get(), lock_name,
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock)
    return fail("cannot lock the data folder " + folder + ": " + cause(errno));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      unique_fd socket = listen_in(folder, folder_fd.get());
      return std::unique_ptr<profile_lock>(
          new profile_lock(std::move(lock), std::move(folder_fd), std::move(socket)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail("cannot lock the data folder " + folder + ": " + cause(errno));
    // The holder may be starting (no socket yet) or ending (the lock is free soon): try again.
    if (ask_to_show(folder, folder_fd.get(), startup_id, deadline))
      return std::unique_ptr<profile_lock>();
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("the data folder " + folder +
                  " is in use by another instance of the program, which does not answer");
    std::this_thread::sleep_for(retry_pause);
  }
}

profile_lock::~profile_lock() {
  if (m_socket) {
    ::unlinkat(m_folder.get(), socket_name, 0); // still under the lock
    m_socket.reset();
  }
}

show_requests::show_requests(const profile_lock &lock, show_fn show, limits bounds)
    : m_socket(lock.requests_fd()), m_show(std::move(show)), m_limits(bounds) {}

void show_requests::step(clock::time_point now) {
  take_new(now);
  std::erase_if(m_peers, [this](peer &waiting) { return read_from(waiting); });
  while (!m_peers.empty() && m_peers.front().deadline <= now)
    m_peers.pop_front();
}

void show_requests::take_new(clock::time_point now) {
  if (m_socket < 0 || (m_resume && now < *m_resume))
    return;
  m_resume.reset();
  // A flood of connections is taken a batch per step; the rest wait in the socket's queue.
  for (std::size_t taken = 0; taken < m_limits.most; ++taken) {
    unique_fd fd(::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      // No descriptor to spare: the socket stays readable, so it is left alone for a while
      // rather than tried again at every turn of the loop.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        m_resume = now + accept_pause;
      return;
    }
    if (!same_user(fd.get()))
      continue;
    if (m_peers.size() >= m_limits.most)
      m_peers.pop_front();
    m_peers.push_back({std::move(fd), now + m_limits.deadline, {}});
  }
}

bool show_requests::read_from(peer &from) {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(from.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errno != EAGAIN && errno != EWOULDBLOCK;
    if (got == 0)
      return true; // went away before a whole request
    from.request.append(buffer, static_cast<std::size_t>(got));
    const auto end = from.request.find('\n');
    if (end == std::string::npos) {
      if (from.request.size() >= longest_request)
        return true;
      continue;
    }
    const std::string request = from.request.substr(0, end);
    if (request == "show" || request.starts_with("show ")) {
      m_show(request.size() > 5 ? request.substr(5) : std::string());
      // Six bytes into an empty socket buffer: this never waits.
      ::send(from.fd.get(), shown_reply, sizeof(shown_reply) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return true;
  }
}

std::vector<int> show_requests::descriptors() const {
  std::vector<int> fds;
  if (m_socket >= 0 && !m_resume)
    fds.push_back(m_socket);
  for (const peer &waiting : m_peers)
    fds.push_back(waiting.fd.get());
  return fds;
}

std::optional<show_requests::clock::time_point> show_requests::next_deadline() const {
  if (m_peers.empty())
    return m_resume;
  return m_resume ? std::min(*m_resume, m_peers.front().deadline) : m_peers.front().deadline;
}

} // namespace orvanta
