#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvanta::test {

namespace {

// The unsigned char parameter keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Supplies only the reason phrase of the status line; an unlisted code still gets a valid line
// with the generic word.
std::string_view reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 204:
    return "No Content";
  case 302:
    return "Found";
  case 401:
    return "Unauthorized";
  case 429:
    return "Too Many Requests";
  case 500:
    return "Internal Server Error";
  case 503:
    return "Service Unavailable";
  default:
    return "Status";
  }
}

// Binding port 0 lets the kernel choose a free port, and getsockname reads back which one into
// port. Any failure closes the socket and throws.
int listen_on_loopback(std::uint16_t &port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind on 127.0.0.1 failed");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Splits the request line at its first two spaces, so GET /a HTTP/1.1 gives method GET and target
// /a. Each following CRLF line splits at its first colon, with leading blanks cut from the value;
// a line without a colon becomes a header whose name and value are both the whole line.
void parse_head(std::string_view head, received_request &request) {
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first + 1);
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto end = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

// Reads one request; false when the peer went away first.
bool read_request(int fd, received_request &request) {
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  // Keeps reading until the blank line after the head has arrived and then the whole body by
  // Content-Length; without that header the request ends at the head.
  while (head_end == std::string::npos || data.size() < wanted) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
      return false;
    data.append(buffer, static_cast<std::size_t>(got));
    if (data[0] < 'A' || data[0] > 'Z')
      return false; // not HTTP (a TLS hello, say): the connection is closed unanswered
    // The head is parsed once, when CRLFCRLF first shows up. For example, a 10-byte head with
    // Content-Length 5 gives wanted = 10 + 4 + 5 = 19 bytes.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      parse_head(std::string_view(data).substr(0, head_end), request);
      const std::string length = request.header("content-length");
      wanted = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
    }
  }
  request.raw = data;
  // Extra bytes received in the same reads stay at the end of both raw and body.
  request.body = data.substr(head_end + 4);
  return true;
}

} // namespace

std::vector<std::string> received_request::header_names() const {
  std::vector<std::string> names;
  for (const auto &[name, value] : headers)
    names.push_back(lower(name));
  return names;
}

// Names compare without case, and the first match wins, so a repeated header returns its first
// value.
std::string received_request::header(std::string_view name) const {
  for (const auto &[key, value] : headers)
    if (lower(key) == lower(name))
      return value;
  return {};
}

// Stops silently on an error or a closed peer, so a script can go on writing after the client has
// left. Each accepted byte count is added to the server's counter.
void loopback_connection::send(std::string_view bytes) {
  while (!bytes.empty() && m_fd >= 0) {
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE and ending the whole test
    // process.
    const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0)
      return;
    if (m_sent != nullptr)
      *m_sent += static_cast<std::size_t>(sent);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void loopback_connection::reset() {
  if (m_fd < 0)
    return;
  linger hard{1, 0}; // a zero linger time makes close() send RST
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// Setting m_fd to -1 makes any later close, reset or send do nothing, so serve's own close after a
// script has closed has no effect.
void loopback_connection::close() {
  if (m_fd >= 0)
    ::close(m_fd);
  m_fd = -1;
}

loopback_server::loopback_server(responder answer) : m_answer(std::move(answer)) {
  m_listen_fd = listen_on_loopback(m_port);
  // The stop pipe is what wakes the acceptor out of its poll, which would otherwise block forever.
  if (::pipe2(m_stop_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The thread starts last, after the socket and the pipe it polls both exist.
  m_acceptor = std::thread([this] { accept_loop(); });
}

loopback_server::~loopback_server() {
  // One byte on the pipe wakes the acceptor's poll; the write's result is dropped.
  const char stop = 's';
  (void)!::write(m_stop_pipe[1], &stop, 1);
  m_acceptor.join();
  // Connection threads are joined only after the acceptor has stopped, so none is added while this
  // loop runs; it waits for any script still blocked, for instance on a gate.
  for (auto &connection : m_connections)
    connection.join();
  ::close(m_listen_fd);
  ::close(m_stop_pipe[0]);
  ::close(m_stop_pipe[1]);
}

std::string loopback_server::origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::size_t loopback_server::request_count() const {
  std::lock_guard lock(m_mutex);
  return m_requests.size();
}

std::vector<received_request> loopback_server::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

// Polls the listening socket and the stop pipe together. A readable stop pipe ends the loop even
// when a connection is pending, and a failed accept is skipped.
void loopback_server::accept_loop() {
  while (true) {
    pollfd watched[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0)
      return;
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // Each thread is kept so the destructor can join it; the same mutex also guards m_requests.
    std::lock_guard lock(m_mutex);
    m_connections.emplace_back([this, fd] { serve(fd); });
  }
}

// A request that never arrives whole is neither recorded nor answered. Recording happens before
// the responder runs, so a test can see the request while the script is still blocked.
void loopback_server::serve(int fd) {
  loopback_connection connection(fd, &m_bytes_sent);
  received_request request;
  if (!read_request(fd, request)) {
    connection.close();
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
  }
  m_answer(request, connection);
  connection.close();
}

// Binds and releases at once, so connecting there is refused unless another socket takes the port
// in between.
std::uint16_t unused_port() {
  std::uint16_t port = 0;
  ::close(listen_on_loopback(port));
  return port;
}

std::string http_head(int status, const header_pairs &headers) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  for (const auto &[name, value] : headers)
    head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

// Caller headers come first. Statuses 204, 304 and those below 200 get no Content-Length; for
// example, 200 with body hello adds Content-Length: 5.
std::string http_response(int status, const header_pairs &headers, std::string_view body) {
  header_pairs all = headers;
  if (status != 204 && status != 304 && status >= 200)
    all.emplace_back("Content-Length", std::to_string(body.size()));
  return http_head(status, all) + std::string(body);
}

// The size line is the length in lower-case hex, so a 26-byte piece starts with 1a and CRLF. An
// empty piece gives the zero chunk plus the final blank line.
std::string http_chunk(std::string_view piece) {
  if (piece.empty())
    return "0\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size) + std::string(piece) + "\r\n";
}

// Opening is permanent, since nothing closes it, so every wait after this returns at once.
void gate::open() {
  std::lock_guard lock(m_mutex);
  m_open = true;
  m_changed.notify_all();
}

// The predicate returns at once if open has already run, and it guards against spurious wakeups.
void gate::wait() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return m_open; });
}

} // namespace orvanta::test
