#include "platform/gtk/scheme.h"

#include "lib/assets.h"
#include "lib/relay_bodies.h"
#include "lib/test_hooks.h"
#include "platform/gtk/gobject.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace orvanta::gtk {

namespace {

constexpr std::string_view file_prefix = "/__orvanta/file/";

void finish_error(WebKitURISchemeRequest *request, const char *text) {
  gerror_ptr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void finish_stream(WebKitURISchemeRequest *request, GInputStream *stream, gint64 size,
                   const char *type, int status = 200) {
  gobject_ptr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, size));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  // Also as a header, so that the page's fetch sees the type.
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest *request, int status, const std::string &text) {
  GBytes *bytes = g_bytes_new(text.data(), text.size());
  gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  finish_stream(request, stream.get(), static_cast<gint64>(text.size()),
                "text/plain; charset=utf-8", status);
}

void serve_ticket(host_state &host, WebKitURISchemeRequest *request, std::string_view ticket) {
  auto taken = host.file_tickets.take(ticket);
  if (!taken) {
    finish_error(request, "unknown file ticket");
    return;
  }
  unique_fd fd = std::move(*taken);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    const int code = errno;
    gerror_ptr error(
        g_error_new_literal(G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code)));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  gobject_ptr<GInputStream> stream(g_unix_input_stream_new(fd.release(), TRUE));
  // Streamed from disk by WebKit: a lecture video never sits whole in the host.
  finish_stream(request, stream.get(), info.st_size, "application/octet-stream");
}

// The body length a request declared, when it did.
std::optional<std::size_t> declared_length(WebKitURISchemeRequest *request) {
  SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH)
    return std::nullopt;
  return static_cast<std::size_t>(soup_message_headers_get_content_length(headers));
}

// Whether WebKit can hand this request's body to this process. A Blob or File body, or a FormData
// that may hold one, reaches us as a reference that webkit_uri_scheme_request_get_http_body
// resolves through a blob registry only the network process has: it crashes there. Fetch and
// XMLHttpRequest label a string body "text/plain;charset=UTF-8" and a URLSearchParams body
// "application/x-www-form-urlencoded;charset=UTF-8", while a blob's type is always lower case:
// only these two exact labels promise bytes in the request itself. Bytes, blobs and forms are
// refused before the body is touched.
bool readable_body(WebKitURISchemeRequest *request) {
  SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
  const char *type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  if (!type)
    return false;
  const std::string_view label(type);
  return label == "text/plain;charset=UTF-8" ||
         label == "application/x-www-form-urlencoded;charset=UTF-8";
}

constexpr const char *unreadable_body = "only a text body is taken (a Blob, File, FormData or "
                                        "bytes are refused)";

// Reads an upload request's body as WebKit hands it over, taking it only when the store first
// reads: a cancel, a wrong method or an unknown ticket is answered without it.
upload_reader body_reader(WebKitURISchemeRequest *request) {
  auto body = std::make_shared<gobject_ptr<GInputStream>>();
  auto taken = std::make_shared<bool>(false);
  return [request, body, taken](char *out, std::size_t room) -> result<std::size_t> {
    if (!*taken) {
      if (!readable_body(request))
        return fail(unreadable_body);
      body->reset(webkit_uri_scheme_request_get_http_body(request));
      *taken = true;
    }
    if (!*body)
      return std::size_t{0};
    GError *raw = nullptr;
    const gssize got = g_input_stream_read(body->get(), out, room, nullptr, &raw);
    if (got < 0) {
      gerror_ptr error(raw);
      return fail(error->message);
    }
    return static_cast<std::size_t>(got);
  };
}

// One piece of a file upload or of a relay call's body. Pieces keep the host's share small:
// WebKit hands each body over whole, and a 300 MiB export in one body would be held twice.
template <typename store>
void serve_upload(store &uploads, WebKitURISchemeRequest *request, std::string_view rest) {
  const char *method = webkit_uri_scheme_request_get_http_method(request);
  const upload_answer answer =
      uploads.receive(method ? method : "", rest, body_reader(request), declared_length(request));
  finish_text(request, answer.status, answer.text);
}

void serve_page_file(host_state &host, WebKitURISchemeRequest *request, std::string_view path) {
  auto served = std::make_unique<served_asset>(serve_asset(*host.ctx->assets, path));
  const auto size = static_cast<gint64>(served->body.size());
  const std::string type(served->content_type);
  auto *raw = served.release();
  GBytes *bytes = g_bytes_new_with_free_func(
      raw->body.data(), raw->body.size(), [](gpointer p) { delete static_cast<served_asset *>(p); },
      raw);
  gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  finish_stream(request, stream.get(), size, type.c_str());
}

void on_request(WebKitURISchemeRequest *request, gpointer data) {
  auto &host = *static_cast<host_state *>(data);
  GError *raw = nullptr;
  // Encoded: the path is percent-decoded once, by the asset lookup.
  GUri *uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &raw);
  if (!uri) {
    gerror_ptr error(raw);
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const char *uri_host = g_uri_get_host(uri);
  const std::string path = g_uri_get_path(uri);
  const bool ours = uri_host && std::string_view(uri_host) == "localhost";
  g_uri_unref(uri);
  if (!ours) {
    finish_error(request, "unknown host");
    return;
  }
  if (std::string_view(path).starts_with(relay_body_prefix))
    serve_upload(*host.services.bodies, request,
                 std::string_view(path).substr(relay_body_prefix.size()));
  else if (std::string_view(path).starts_with(write_prefix))
    serve_upload(host.writes, request, std::string_view(path).substr(write_prefix.size()));
  else if (std::string_view(path).starts_with(file_prefix))
    serve_ticket(host, request, std::string_view(path).substr(file_prefix.size()));
  else
    serve_page_file(host, request, path);
}

} // namespace

void install_upload_bounds(host_state &host) {
  auto writes = write_upload_bounds;
  auto bodies = relay_upload_bounds;
  // End-to-end tests only: a short idle bound, so that expiry is seen without waiting a minute.
  const char *idle_ms = test_hooks::read(test_hooks::hook::upload_idle_ms);
  if (idle_ms)
    writes.idle = bodies.idle = std::chrono::milliseconds(std::strtoll(idle_ms, nullptr, 10));
  host.writes = write_uploads(writes);
  host.file_tickets = ticket_table<unique_fd>(read_ticket_limit, writes.idle);
  host.services.bodies = std::make_shared<relay_body_store>(bodies);
  // Checked often enough that an upload goes at most half its idle bound late.
  const auto every =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(writes.idle) / 2,
                 std::chrono::milliseconds(50), std::chrono::milliseconds(5000));
  g_timeout_add(
      static_cast<guint>(every.count()),
      [](gpointer data) -> gboolean {
        auto &h = *static_cast<host_state *>(data);
        const auto now = upload_clock::now();
        h.writes.expire(now);
        h.file_tickets.expire(now);
        h.services.bodies->expire(now);
        return G_SOURCE_CONTINUE;
      },
      &host);
}

void register_page_scheme(host_state &host, WebKitWebContext *context) {
  webkit_web_context_register_uri_scheme(context, page_scheme, &on_request, &host, nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, never "local": module scripts and workers need that.
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
}

} // namespace orvanta::gtk
