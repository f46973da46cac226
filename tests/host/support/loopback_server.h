#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvanta::test {

using header_pairs = std::vector<std::pair<std::string, std::string>>;

// One request as it reached the server.
struct received_request {
  std::string raw; // every byte, head and body
  std::string method;
  std::string target;
  header_pairs headers; // in wire order, names as written
  std::string body;

  // Names of the header lines, lower case, in wire order.
  [[nodiscard]] std::vector<std::string> header_names() const;
  // The value of the first header of that name (any case), or "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// The server's side of one connection, handed to the script.
class loopback_connection {
public:
  explicit loopback_connection(int fd, std::atomic<std::size_t> *sent = nullptr)
      : m_fd(fd), m_sent(sent) {}
  void send(std::string_view bytes);
  // Closes at once with a TCP reset instead of an orderly end.
  void reset();
  [[nodiscard]] bool is_open() const { return m_fd >= 0; }
  [[nodiscard]] int fd() const { return m_fd; }
  void close();

private:
  int m_fd;
  std::atomic<std::size_t> *m_sent; // the server's count of bytes handed to the kernel
};

using responder = std::function<void(const received_request &, loopback_connection &)>;

// An HTTP/1.1 server on 127.0.0.1 and an ephemeral port. It reads each request whole (by its
// Content-Length), records it byte for byte, lets `answer` script the reply and then closes the
// connection. Each connection has its own thread, so scripts may block.
class loopback_server {
public:
  explicit loopback_server(responder answer);
  ~loopback_server();
  loopback_server(const loopback_server &) = delete;
  loopback_server &operator=(const loopback_server &) = delete;

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] std::string origin() const; // "http://127.0.0.1:{port}"
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::vector<received_request> requests() const;
  // Bytes the scripts got onto the wire so far: a client still reading is not hung.
  [[nodiscard]] std::size_t bytes_sent() const { return m_bytes_sent.load(); }

private:
  void accept_loop();
  void serve(int fd);

  responder m_answer;
  int m_listen_fd = -1;
  int m_stop_pipe[2] = {-1, -1};
  std::uint16_t m_port = 0;
  mutable std::mutex m_mutex;
  std::vector<received_request> m_requests;
  std::atomic<std::size_t> m_bytes_sent{0};
  std::vector<std::thread> m_connections;
  std::thread m_acceptor;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unused_port();

// A whole response with a Content-Length, unless the status forbids a body.
std::string http_response(int status, const header_pairs &headers, std::string_view body);
// A response head ending the header block, for scripts that frame the body themselves.
std::string http_head(int status, const header_pairs &headers);
// One piece in chunked framing; the empty piece is the last chunk.
std::string http_chunk(std::string_view piece);

// A one-shot latch for scripts that must wait for the test.
class gate {
public:
  void open();
  void wait();

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

} // namespace orvanta::test
