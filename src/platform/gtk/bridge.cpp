#include "platform/gtk/bridge.h"

#include "lib/json_text.h"
#include "lib/permissions.h"
#include "platform/gtk/facilities.h"
#include "platform/gtk/gobject.h"

#include <jsc/jsc.h>
#include <malloc.h>

namespace orvanta::gtk {

namespace {

constexpr const char *handler_name = "orvanta";

// Defines the bridge in our top frame only. The token marks messages sent through this script, but
// page script can read it, so it guards nothing: what protects the bridge is the host's check that
// the web view shows a document of our own origin.
constexpr const char *bridge_template = R"JS((() => {
  'use strict';
  if (window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvanta;
  if (!handler) return;
  const token = __TOKEN__;
  const post = (message) => handler.postMessage(message);
  // Lone surrogates become U+FFFD, so every text the page can make reaches the host as JSON.
  const wellFormed = (key, value) => {
    if (typeof value === 'string') return value.toWellFormed();
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      const keys = Object.keys(value);
      if (!keys.every((k) => k.isWellFormed()))
        return Object.fromEntries(keys.map((k) => [k.toWellFormed(), value[k]]));
    }
    return value;
  };
  const invoke = (name, args) => {
    let sent;
    try {
      // As JSON text: WebKit's message transfer does not keep the order of object members,
      // and member order is part of what the relays send.
      const text = JSON.stringify(args === undefined ? {} : args, wellFormed);
      sent = post({ token, name: String(name).toWellFormed(), args: text });
    } catch (error) {
      return Promise.reject(String((error && error.message) || error));
    }
    return Promise.resolve(sent).then(
      (raw) => {
        let answer;
        try {
          answer = JSON.parse(Array.isArray(raw) ? raw.join('') : raw);
        } catch {
          // A reply WebKit could not hand over whole: the call fails with a text, as all do.
          return Promise.reject('bridge reply could not be read');
        }
        return answer.ok ? answer.value : Promise.reject(answer.error);
      },
      (error) => Promise.reject(String((error && error.message) || error)),
    );
  };
  const listeners = new Map();
  const listen = (event, handler) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (e) => handler(e);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try { entry({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, __DISPATCH__, { value: dispatch });
  Object.defineProperty(window, '__ORVANTA_HOST__', { value: Object.freeze({ invoke, listen }) });
  const text = (message) => (message === undefined ? '' : String(message));
  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: text(message) }).catch((error) => console.error(error));
  };
  window.confirm = (message) => invoke('plugin:dialog|confirm', { message: text(message) });
})();)JS";

void replace_all(std::string &text, std::string_view from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Keeps the WebKit reply and its script context alive until the answer is delivered.
std::shared_ptr<call_reply> make_reply(host_state &host, WebKitScriptMessageReply *reply,
                                       JSCContext *context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Runs on the main loop, in order with events. The answer goes over as one script string, or as
  // an array of them that the page joins: each piece is turned into a script string and freed in
  // turn, so a large answer is never held whole twice in this process.
  auto post = [&host, reply, context](std::vector<std::string> pieces) {
    host.queue.post([reply, context, pieces = std::move(pieces)]() mutable {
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
      const bool large = pieces.size() > 1;
      pieces = {};
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      // The allocator keeps freed pieces of a MiB for itself unless told to hand them back.
      if (large)
        malloc_trim(0);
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
    post(std::move(text));
  };
  auto deliver_text = [post](std::vector<std::string> pieces) {
    pieces.insert(pieces.begin(), R"({"ok":true,"value":)");
    pieces.emplace_back("}");
    post(std::move(pieces));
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
  command_call call{std::move(name), std::move(args), reply};
  if (!invoke_handler(call, host.services))
    reply->reject(command_not_found(call.name));
}

// A string member of the page's message as UTF-8, or null when it is missing or not a string.
gchar_ptr string_member(JSCValue *message, const char *name) {
  if (jsc_value_is_object(message) == FALSE)
    return nullptr;
  const gobject_ptr<JSCValue> member(jsc_value_object_get_property(message, name));
  if (!member || jsc_value_is_string(member.get()) == FALSE)
    return nullptr;
  return gchar_ptr(jsc_value_to_string(member.get()));
}

gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                    gpointer data) {
  auto &host = *static_cast<host_state *>(data);
  auto answer = make_reply(host, reply, jsc_value_get_context(value));
  const gchar_ptr token = string_member(value, "token");
  const char *uri = webkit_web_view_get_uri(host.view);
  const bool own_page = uri && is_own_origin(host.ctx->grant, uri);
  if (!token || host.bridge_token != token.get() || !own_page) {
    answer->reject("bridge call refused: unknown caller");
    return TRUE;
  }
  const gchar_ptr name = string_member(value, "name");
  // The arguments' text is read member by member and freed once parsed: a large argument (a
  // relay body, a file's text) is held as few times as it can be.
  json args = json::object();
  if (gchar_ptr text = string_member(value, "args")) {
    const std::string_view view(text.get());
    args = parse_json_text(view); // its strings moved into the tree, not copied
  }
  if (args.is_discarded()) {
    answer->reject("bridge call refused: arguments are not JSON");
    return TRUE;
  }
  dispatch_call(host, name ? name.get() : "", std::move(args), answer);
  return TRUE;
}

} // namespace

std::string to_script_json(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bridge_script(const host_state &host) {
  std::string script = bridge_template;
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
