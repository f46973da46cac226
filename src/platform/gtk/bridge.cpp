#include "platform/gtk/bridge.h"

#include "lib/permissions.h"
#include "platform/gtk/facilities.h"
#include "platform/gtk/gobject.h"

#include <jsc/jsc.h>

namespace orvanta::gtk {

namespace {

constexpr const char *handler_name = "orvanta";

// Defines the bridge in our top frame only. Its token stays in this closure: a frame of another
// origin has no way to read it, and the host refuses messages without it.
constexpr const char *bridge_template = R"JS((() => {
  'use strict';
  if (window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvanta;
  if (!handler) return;
  const token = __TOKEN__;
  const post = (message) => handler.postMessage(message);
  const invoke = (name, args) => {
    let sent;
    try {
      // As JSON text: WebKit's message transfer does not keep the order of object members,
      // and member order is part of what the relays send.
      sent = post({ token, name: String(name), args: JSON.stringify(args === undefined ? {} : args) });
    } catch (error) {
      return Promise.reject(String((error && error.message) || error));
    }
    return Promise.resolve(sent).then(
      (raw) => {
        const answer = JSON.parse(raw);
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
  auto deliver = [&host, reply, context](result<json> outcome) {
    json envelope = json::object();
    envelope["ok"] = outcome.ok();
    if (outcome.ok())
      envelope["value"] = std::move(outcome.value());
    else
      envelope["error"] = outcome.message();
    std::string text = to_script_json(envelope);
    host.queue.post([reply, context, text = std::move(text)] {
      gobject_ptr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  return std::make_shared<call_reply>(std::move(deliver));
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

gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                    gpointer data) {
  auto &host = *static_cast<host_state *>(data);
  auto answer = make_reply(host, reply, jsc_value_get_context(value));
  gchar_ptr text(jsc_value_to_json(value, 0));
  const json message = json::parse(text ? text.get() : "", nullptr, false);
  const char *uri = webkit_web_view_get_uri(host.view);
  const bool own_page = uri && is_own_origin(host.ctx->grant, uri);
  if (!message.is_object() || !message.contains("token") || message["token"] != host.bridge_token ||
      !own_page) {
    answer->reject("bridge call refused: unknown caller");
    return TRUE;
  }
  const auto name = message.value("name", std::string());
  const auto found = message.find("args");
  json args = found != message.end() && found->is_string()
                  ? json::parse(found->get<std::string>(), nullptr, false)
                  : json::object();
  if (args.is_discarded()) {
    answer->reject("bridge call refused: arguments are not JSON");
    return TRUE;
  }
  dispatch_call(host, name, std::move(args), answer);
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

void emit_to_page(host_state &host, const std::string &event, const json &payload) {
  // Before the page has defined its dispatcher (a reload in progress) the event has no taker.
  const std::string name = to_script_json(host.dispatch_name);
  const std::string script = "window[" + name + "]&&window[" + name + "](" + to_script_json(event) +
                             "," + to_script_json(payload) + ");";
  webkit_web_view_evaluate_javascript(host.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

} // namespace orvanta::gtk
