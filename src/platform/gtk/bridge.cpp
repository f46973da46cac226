#include "platform/gtk/bridge.h"

#include "lib/call_bounds.h"
#include "lib/config.h"
#include "lib/permissions.h"
#include "platform/gtk/facilities.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/scheme.h"

#include <jsc/jsc.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <optional>

extern "C" const unsigned char orvanta_bridge_script[];
extern "C" const unsigned char orvanta_bridge_script_end[];

namespace orvanta::gtk {

namespace {

constexpr const char *handler_name = "orvanta";

void replace_all(std::string &text, std::string_view from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// WebKit reads script messages into one shared script context and lets it go once it has been
// unused for about ten seconds, making a new one for the next message. An answer built later in
// the context it let go, with the new one alive beside it, corrupts the script engine's heap, so
// while any call waits for its answer the shared context is kept in use: a script result is read
// into it more often than WebKit lets it go. Main thread only.
struct context_keeper {
  unsigned waiting = 0;
  guint timer = 0;
  GWeakRef view{};
};
context_keeper g_keeper;
constexpr guint keep_context_every_ms = 4000;

void keep_shared_context() {
  const gobject_ptr<WebKitWebView> view(
      static_cast<WebKitWebView *>(g_weak_ref_get(&g_keeper.view)));
  if (!view)
    return;
  webkit_web_view_evaluate_javascript(
      view.get(), "0", -1, "orvanta-context-keeper", nullptr, nullptr,
      [](GObject *source, GAsyncResult *outcome, gpointer) {
        GError *error = nullptr;
        if (JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         outcome, &error))
          g_object_unref(value);
        if (error)
          g_error_free(error);
      },
      nullptr);
}

void call_waits(host_state &host) {
  if (g_keeper.waiting++ > 0)
    return;
  g_weak_ref_set(&g_keeper.view, host.view);
  g_keeper.timer = g_timeout_add(
      keep_context_every_ms,
      [](gpointer) -> gboolean {
        keep_shared_context();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

void call_answered() {
  if (g_keeper.waiting == 0 || --g_keeper.waiting > 0)
    return;
  if (g_keeper.timer)
    g_source_remove(g_keeper.timer);
  g_keeper.timer = 0;
}

// Keeps the WebKit reply and its script context alive until the answer is delivered.
std::shared_ptr<call_reply> make_reply(host_state &host, WebKitScriptMessageReply *reply,
                                       JSCContext *context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  call_waits(host);
  auto waiting = std::make_shared<bool>(true); // read and cleared on the main loop only
  // Runs on the main loop, in order with events. The answer goes over as one script string, or as
  // an array of them that the page joins: each piece is turned into a script string and freed in
  // turn, so a large answer is never held whole twice in this process. `held` counts its text
  // until WebKit has taken the answer over.
  auto post = [&host, reply, context, waiting](std::vector<std::string> pieces, budget_hold held) {
    auto counted = std::make_shared<budget_hold>(std::move(held));
    host.queue.post([reply, context, pieces = std::move(pieces), counted, waiting]() mutable {
      gobject_ptr<JSCValue> value;
      if (pieces.size() == 1) {
        value.reset(jsc_value_new_string(context, pieces.front().c_str()));
      } else {
        value.reset(jsc_value_new_array(context, G_TYPE_NONE));
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          const gobject_ptr<JSCValue> piece(jsc_value_new_string(context, pieces[i].c_str()));
          jsc_value_object_set_property_at_index(value.get(), static_cast<guint>(i), piece.get());
          pieces[i] = std::string();
        }
      }
      // The allocator keeps freed pieces of a MiB for itself unless told to hand them back, and
      // WebKit is about to copy the whole answer once more.
      const bool large = pieces.size() > 1;
      if (large)
        malloc_trim(0);
      pieces = {};
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      // Again once WebKit has sent its copy: what it freed would otherwise stay with the allocator
      // (about the answer's size in its thread arenas) for as long as the process runs.
      if (large)
        malloc_trim(0);
      counted->release();
      if (*waiting) {
        *waiting = false;
        call_answered();
      }
    });
  };
  auto deliver = [post](result<json> outcome) {
    json envelope = json::object();
    envelope["ok"] = outcome.ok();
    if (outcome.ok())
      envelope["value"] = std::move(outcome.value());
    else
      envelope["error"] = outcome.message();
    std::vector<std::string> text;
    text.push_back(to_script_json(envelope));
    post(std::move(text), {});
  };
  auto deliver_text = [post](std::vector<std::string> pieces, budget_hold held) {
    pieces.insert(pieces.begin(), R"({"ok":true,"value":)");
    pieces.emplace_back("}");
    post(std::move(pieces), std::move(held));
  };
  return std::make_shared<call_reply>(std::move(deliver), std::move(deliver_text));
}

void dispatch_call(host_state &host, std::string name, json args,
                   const std::shared_ptr<call_reply> &reply) {
  if (auto facility = parse_facility_command(name)) {
    const char *uri = webkit_web_view_get_uri(host.view);
    const call_origin origin{host.ctx->window.label, uri ? uri : "", true};
    auto allowed = check_facility_call(host.ctx->grant, *facility, origin);
    if (!allowed) {
      reply->reject(allowed.message());
      return;
    }
    run_facility(host, facility->facility, facility->command, args, reply);
    return;
  }
  if (name == upload_piece_command)
    return receive_piece(host, args, *reply);
  command_call call{std::move(name), std::move(args), reply};
  if (!invoke_handler(call, host.services))
    reply->reject(command_not_found(call.name));
}

struct gbytes_unref {
  void operator()(GBytes *bytes) const {
    if (bytes)
      g_bytes_unref(bytes);
  }
};
using gbytes_ptr = std::unique_ptr<GBytes, gbytes_unref>;

// A script string as UTF-8, whole: jsc_value_to_string would end it at its first NUL.
std::string_view bytes_text(GBytes *bytes) {
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  return data ? std::string_view(data, size) : std::string_view();
}

// A string's length in UTF-16 units, known without turning it into UTF-8.
std::size_t units(JSCValue *string) {
  const gobject_ptr<JSCValue> length(jsc_value_object_get_property(string, "length"));
  return static_cast<std::size_t>(std::max(0.0, jsc_value_to_double(length.get())));
}

// A string member of the page's message as UTF-8, or nothing when it is missing or not a string.
std::optional<std::string> string_member(JSCValue *message, const char *name) {
  if (jsc_value_is_object(message) == FALSE)
    return std::nullopt;
  const gobject_ptr<JSCValue> member(jsc_value_object_get_property(message, name));
  if (!member || jsc_value_is_string(member.get()) == FALSE)
    return std::nullopt;
  const gbytes_ptr bytes(jsc_value_to_string_as_bytes(member.get()));
  return std::string(bytes_text(bytes.get()));
}

// The characters of an array of script strings, each piece turned into UTF-8 only when the
// reader reaches it and freed when it moves on.
class script_pieces {
public:
  script_pieces(JSCValue *array, guint count) : m_array(array), m_count(count) { load(); }

  using iterator = reader_iterator<script_pieces>;
  iterator begin() { return iterator(this); }
  static iterator end() { return {}; }

private:
  friend iterator;
  [[nodiscard]] bool readable() const { return m_at != nullptr; }
  [[nodiscard]] char current() const { return *m_at; }
  // Moves to the next character, loading later pieces as needed; false after the last.
  bool advance() {
    ++m_at;
    return m_at != m_end || load();
  }
  // Makes the next non-empty piece current; false when there is none.
  bool load() {
    m_at = nullptr;
    m_text.reset();
    while (m_next < m_count) {
      const gobject_ptr<JSCValue> item(jsc_value_object_get_property_at_index(m_array, m_next++));
      m_text.reset(jsc_value_to_string_as_bytes(item.get()));
      const std::string_view text = bytes_text(m_text.get());
      if (!text.empty()) {
        m_at = text.data();
        m_end = text.data() + text.size();
        return true;
      }
    }
    return false;
  }

  JSCValue *m_array;
  guint m_count;
  guint m_next = 0;
  gbytes_ptr m_text;
  const char *m_at = nullptr;
  const char *m_end = nullptr;
};

// The call's arguments from their JSON text: one string, or for a long text an array of pieces
// parsed as they are read, so the text is never held whole beside what is parsed from it, and
// strings are moved out of the parser, so a long body is held once. The text is refused by its
// length before any of it is read, and reading stops at the first bound it passes.
// {} when the message has none.
result<json> read_args(JSCValue *message) {
  const call_bounds &bounds = bridge_call_bounds;
  if (jsc_value_is_object(message) == FALSE)
    return json::object();
  const gobject_ptr<JSCValue> args(jsc_value_object_get_property(message, "args"));
  if (!args)
    return json::object();
  if (jsc_value_is_string(args.get()) != FALSE) {
    const std::array<std::size_t, 1> length{units(args.get())};
    if (auto refused = refuse_by_length(length, bounds))
      return fail(std::move(*refused));
    const gbytes_ptr text(jsc_value_to_string_as_bytes(args.get()));
    const std::string_view view = bytes_text(text.get());
    return read_call_args(view.begin(), view.end(), bounds);
  }
  if (jsc_value_is_array(args.get()) == FALSE)
    return json::object();
  // Counted before any piece is looked at: an array of millions of empty strings is refused too.
  const std::size_t count = units(args.get());
  if (count > max_pieces(bounds))
    return fail(text_too_long(bounds));
  std::vector<std::size_t> lengths;
  lengths.reserve(count);
  for (guint i = 0; i < count; ++i) {
    const gobject_ptr<JSCValue> item(jsc_value_object_get_property_at_index(args.get(), i));
    if (jsc_value_is_string(item.get()) == FALSE)
      return fail("bridge call refused: arguments are not JSON");
    lengths.push_back(units(item.get()));
  }
  if (auto refused = refuse_by_length(lengths, bounds))
    return fail(std::move(*refused));
  script_pieces pieces(args.get(), static_cast<guint>(count));
  return read_call_args(pieces.begin(), script_pieces::end(), bounds);
}

gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                    gpointer data) {
  auto &host = *static_cast<host_state *>(data);
  auto answer = make_reply(host, reply, jsc_value_get_context(value));
  // Compared whole: a token with a NUL and more after it is not the token.
  const auto token = string_member(value, "token");
  const char *uri = webkit_web_view_get_uri(host.view);
  const bool own_page = uri && is_own_origin(host.ctx->grant, uri);
  if (!token || host.bridge_token != *token || !own_page) {
    answer->reject("bridge call refused: unknown caller");
    return TRUE;
  }
  const auto name = string_member(value, "name");
  if (name && name->find('\0') != std::string::npos) {
    answer->reject("bridge call refused: a NUL character in the command name");
    return TRUE;
  }
  // The arguments' text is read member by member and freed once parsed: a large argument (a
  // relay body, a file's text) is held as few times as it can be.
  auto args = read_args(value);
  if (!args) {
    answer->reject(args.message());
    return TRUE;
  }
  dispatch_call(host, name ? *name : "", std::move(*args), answer);
  return TRUE;
}

} // namespace

std::string to_script_json(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bridge_script(const host_state &host) {
  // web/host/bridgeScript.js, linted and tested with the page.
  std::string script(embedded_text(orvanta_bridge_script, orvanta_bridge_script_end));
  replace_all(script, "__TOKEN__", to_script_json(host.bridge_token));
  replace_all(script, "__DISPATCH__", to_script_json(host.dispatch_name));
  return script;
}

void install_bridge(host_state &host, WebKitUserContentManager *manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name,
                                                                         nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::orvanta", G_CALLBACK(on_message),
                   &host);
  const std::string source = bridge_script(host);
  WebKitUserScript *script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

std::string event_script(const host_state &host, const std::string &event, const json &payload) {
  // Before the page has defined its dispatcher (a reload in progress) the event has no taker.
  const std::string name = to_script_json(host.dispatch_name);
  return "window[" + name + "]&&window[" + name + "](" + to_script_json(event) + "," +
         to_script_json(payload) + ");";
}

void run_event_script(host_state &host, const std::string &script, std::function<void()> ran) {
  if (!ran) {
    webkit_web_view_evaluate_javascript(host.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(
      host.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject *view, GAsyncResult *outcome, gpointer data) {
        const std::unique_ptr<std::function<void()>> ran(
            static_cast<std::function<void()> *>(data));
        GError *raw = nullptr;
        // Ran or failed (a handler threw, the page went away): either way the page is done with it.
        const gobject_ptr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), outcome, &raw));
        const gerror_ptr error(raw);
        (*ran)();
      },
      new std::function<void()>(std::move(ran)));
}

void emit_to_page(host_state &host, const std::string &event, const json &payload) {
  run_event_script(host, event_script(host, event, payload), {});
}

} // namespace orvanta::gtk
