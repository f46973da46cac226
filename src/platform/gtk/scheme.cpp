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

constexpr const char *body_refused = "an upload's pieces are sent with the upload_piece command, "
                                     "never as a request body";

// A POST to an upload address. Its body is never asked of WebKit: a Blob, File or FormData body
// reaches us as a reference that webkit_uri_scheme_request_get_http_body resolves through a blob
// registry only the network process has, and crashes there, and nothing in the request the page
// cannot forge tells such a body from bytes. The pieces come through the bridge instead
// (receive_piece); this address only cancels.
template <typename store>
void serve_upload(store &uploads, WebKitURISchemeRequest *request, std::string_view rest) {
  const char *method = webkit_uri_scheme_request_get_http_method(request);
  if (!parse_upload_address(rest).cancel) {
    finish_text(request, 405, body_refused);
    return;
  }
  const upload_answer answer =
      uploads.receive(method ? method : "", rest, text_reader(""), std::size_t{0});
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

void receive_piece(host_state &host, json &args, call_reply &reply) {
  constexpr std::string_view command = upload_piece_command;
  const auto url = args.find("url");
  const auto text = args.find("text");
  const auto last = args.find("last");
  const auto refuse = [&](std::string_view key, bool missing, std::string_view expected) {
    reply.reject(invalid_args(command, key, missing ? missing_key(command, key) : expected));
  };
  if (url == args.end() || !url->is_string())
    return refuse("url", url == args.end(), "expected a string");
  if (text == args.end() || !text->is_string())
    return refuse("text", text == args.end(), "expected a string");
  if (last != args.end() && !last->is_boolean())
    return refuse("last", false, "expected a boolean");
  std::string_view address = url->get_ref<const std::string &>();
  if (address.starts_with(host.ctx->grant.origin))
    address.remove_prefix(host.ctx->grant.origin.size());
  // The ticket alone: the suffixes are the command's to add, from `last`.
  const auto rest = [&](std::string_view prefix) {
    std::string ticket(address.substr(prefix.size()));
    if (ticket.find('/') != std::string::npos)
      ticket.clear();
    if (last != args.end() && last->get<bool>())
      ticket += "/last";
    return ticket;
  };
  // Taken out of the arguments: a piece is held once more at most, as the store reads it.
  const std::string piece = std::move(text->get_ref<std::string &>());
  upload_answer answer;
  if (address.starts_with(relay_body_prefix) && !host.services.bodies)
    answer = {404, "relay body uploads are not available"};
  else if (address.starts_with(relay_body_prefix))
    answer = host.services.bodies->receive("POST", rest(relay_body_prefix), text_reader(piece),
                                           piece.size());
  else if (address.starts_with(write_prefix))
    answer = host.writes.receive("POST", rest(write_prefix), text_reader(piece), piece.size());
  else
    answer = {404, "unknown upload address"};
  if (answer.status == 200)
    reply.resolve(nullptr);
  else
    reply.reject(answer.text);
}

void install_upload_bounds(host_state &host) {
  auto writes = write_upload_bounds;
  auto bodies = relay_upload_bounds;
  // End-to-end tests only: a short idle bound, so that expiry is seen without waiting a minute.
  const char *idle_ms = test_hooks::read(test_hooks::hook::upload_idle_ms);
  if (idle_ms)
    writes.idle = bodies.idle = std::chrono::milliseconds(std::strtoll(idle_ms, nullptr, 10));
  host.writes = write_uploads(writes);
  host.file_tickets = ticket_table<unique_fd>(read_ticket_limit, read_ticket_idle);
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
