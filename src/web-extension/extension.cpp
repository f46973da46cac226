// The web-process side of the host: gives our own top frame a synchronous storage whose limit is
// the disk. Loaded by WebKit into every web process of the host's context.
#include "lib/kv_store.h"
#include "lib/sealing.h"
#include "web-extension/js_storage.h"
#include "web-extension/page_origin.h"
#include "web-extension/protocol.h"

#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::web_extension {

namespace {

// Never destroyed: texts it still holds belong to the engine, which is gone by static destruction.
kv_store *g_store = nullptr;
std::string g_database;
std::string g_origin;
std::string g_open_failure;
std::optional<sealing_key> g_key; // the profile's, when the host could get one
WebKitWebPage *g_page = nullptr;  // the window's page: the host has one view
std::atomic<bool> g_release_due = false;
std::atomic<bool> g_failure_due = false;
bool g_commit_due = false;
// What the page last heard of the writes: the failure and the keys refused for good.
std::optional<std::string> g_failure_told;
std::vector<orvanta::kv_refused> g_refused_told;
bool g_window_told = false; // the window's close said what could not be written

std::vector<std::string> g_held_told; // the keys the host last heard are held

std::string utf8_of(const std::u16string &key) {
  gchar *text = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(key.data()),
                                static_cast<glong>(key.size()), nullptr, nullptr, nullptr);
  std::string made = text ? text : "?";
  g_free(text);
  return made;
}

// Page's thread: the host hears which keys are held after a failure, so that if this process
// dies before they land, the student is told which changes were lost. With `then_page`, the page
// is told of the writes once the host has the keys (at once when it knows them already).
void tell_page_now();
void tell_host_held(bool then_page = false) {
  const auto failure = g_store->write_failure();
  std::vector<std::string> keys;
  if (failure)
    for (const auto &key : g_store->unwritten_keys())
      keys.push_back(utf8_of(key));
  if (keys == g_held_told || !g_page) {
    if (then_page)
      tell_page_now();
    return;
  }
  g_held_told = keys;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto &key : keys)
    g_variant_builder_add(&list, "s", key.c_str());
  GVariant *held =
      g_variant_new(storage_protocol::held_format, failure ? failure->c_str() : "", &list);
  webkit_web_page_send_message_to_view(
      g_page, webkit_user_message_new(storage_protocol::held_message, held), nullptr,
      [](GObject *page, GAsyncResult *result, gpointer data) {
        WebKitUserMessage *reply =
            webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
        if (reply)
          g_object_unref(reply);
        if (GPOINTER_TO_INT(data))
          tell_page_now();
      },
      GINT_TO_POINTER(then_page));
}

gboolean release_written(gpointer) {
  g_release_due = false;
  g_store->release_written();
  tell_host_held();
  return G_SOURCE_REMOVE;
}

// Writer thread: have the page's thread drop the strings it is done with.
void on_written() {
  if (!g_release_due.exchange(true))
    g_idle_add(release_written, nullptr);
}

gboolean commit_changes(gpointer) {
  g_commit_due = false;
  g_store->commit();
  tell_host_held(); // joined to what is held while writes fail
  return G_SOURCE_REMOVE;
}

// Page's thread, on a change after a commit: the source runs once the script that is running now
// has returned, so everything one task of the page writes commits as one.
void on_changed() {
  if (g_commit_due)
    return;
  g_commit_due = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, commit_changes, nullptr, nullptr);
}

bool is_our_page(WebKitFrame *frame) {
  const char *uri = webkit_frame_get_uri(frame);
  return uri && is_page_origin(uri, g_origin);
}

WebKitFrame *main_frame(WebKitWebPage *page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// refusedKeys() as a value of `context`: [{ key, failure }].
JSCValue *refused_value(JSCContext *context, const std::vector<kv_refused> &refused) {
  GPtrArray *items = g_ptr_array_new_with_free_func(g_object_unref);
  for (const auto &each : refused) {
    JSCValue *item = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue *key = jsc_value_new_string(context, utf8_of(each.key).c_str());
    JSCValue *failure = jsc_value_new_string(context, each.failure.c_str());
    jsc_value_object_set_property(item, "key", key);
    jsc_value_object_set_property(item, "failure", failure);
    g_object_unref(key);
    g_object_unref(failure);
    g_ptr_array_add(items, item);
  }
  JSCValue *array = jsc_value_new_array_from_garray(context, items);
  g_ptr_array_unref(items);
  return array;
}

// Page's thread: the window hears `orvanta-storage-write` with writeFailure()'s and
// refusedKeys()' new values. A page that loads later reads them itself.
// The page hears of held writes only once the host knows them too.
gboolean tell_page_failure(gpointer) {
  g_failure_due = false;
  tell_host_held(true);
  return G_SOURCE_REMOVE;
}

void tell_page_now() {
  auto failure = g_store->write_failure();
  auto refused = g_store->refused();
  if ((failure == g_failure_told && refused == g_refused_told) || !g_page)
    return;
  WebKitFrame *frame = main_frame(g_page);
  if (!is_our_page(frame))
    return;
  g_failure_told = failure;
  g_refused_told = refused;
  JSCContext *context = webkit_frame_get_js_context(frame);
  // The texts are handed over as values, never put into the script.
  JSCValue *dispatch =
      jsc_context_evaluate(context,
                           "(failure, refused) => dispatchEvent(new CustomEvent("
                           "'orvanta-storage-write', { detail: { failure, refused } }))",
                           -1);
  JSCValue *argument =
      failure ? jsc_value_new_string(context, failure->c_str()) : jsc_value_new_null(context);
  JSCValue *keys = refused_value(context, refused);
  JSCValue *result = jsc_value_function_call(dispatch, JSC_TYPE_VALUE, argument, JSC_TYPE_VALUE,
                                             keys, G_TYPE_NONE);
  for (JSCValue *value : {result, keys, argument, dispatch})
    if (value)
      g_object_unref(value);
  g_object_unref(context);
}

// Writer thread: the page's thread tells the page, once for any number of changes.
void on_failure_changed() {
  if (!g_failure_due.exchange(true))
    g_idle_add(tell_page_failure, nullptr);
}

// Flushes, trying once more what is held; what still could not be written, keys as UTF-8.
std::optional<std::pair<std::string, std::vector<std::string>>> flush_store() {
  if (!g_store)
    return std::nullopt;
  auto unwritten = g_store->flush();
  if (!unwritten)
    return std::nullopt;
  std::vector<std::string> keys;
  for (const auto &key : unwritten->keys)
    keys.push_back(utf8_of(key));
  return std::make_pair(std::move(unwritten->failure), std::move(keys));
}

void print_unwritten(const std::string &failure, const std::vector<std::string> &keys) {
  std::fputs(storage_protocol::unwritten_line(failure, keys).c_str(), stderr);
}

// Opened with the first page of ours, so web processes that never show it leave the file alone.
void open_store() {
  if (g_store || !g_open_failure.empty())
    return;
  auto store = kv_store::open(g_database, {.on_written = on_written,
                                           .on_changed = on_changed,
                                           .on_failure_changed = on_failure_changed});
  if (!store) {
    g_open_failure = store.message();
    std::fprintf(stderr, "storage extension: %s\n", g_open_failure.c_str());
    return;
  }
  g_store = store.value().release();
  // Writes still on their way when the process ends normally reach the disk first.
  std::atexit([] {
    if (auto unwritten = flush_store(); unwritten && !g_window_told)
      print_unwritten(unwritten->first, unwritten->second);
  });
}

void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *, WebKitFrame *frame,
                              gpointer) {
  // Only our own document in the top frame: no subframe, no other origin or scheme.
  if (!webkit_frame_is_main_frame(frame))
    return;
  if (!is_our_page(frame))
    return;
  open_store();
  // The C API is the one that hands the page's strings over without converting them.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  define_storage(context, g_store, g_open_failure, g_key ? &*g_key : nullptr);
}

// A closing window is destroyed without unloading its page, so the page is told here that it is
// being hidden: it writes what it still holds (a pending notes change) before the disk flush.
void tell_page_hidden(WebKitWebPage *page) {
  WebKitFrame *frame = main_frame(page);
  if (!is_our_page(frame))
    return;
  JSCContext *context = webkit_frame_get_js_context(frame);
  JSCValue *result = jsc_context_evaluate(
      context, "dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }))", -1);
  g_object_unref(result);
  g_object_unref(context);
}

// Signals of a terminal (Ctrl+C, a closed terminal) reach the whole process group: the host
// decides how the page ends, and this process ends with the host. A SIGTERM that reaches this
// process too (a session that ends ends every process) ends it as a close would: the page hears
// pagehide and the storage is flushed first.
void end_with_the_host() {
  for (const int signal : {SIGINT, SIGHUP})
    g_unix_signal_add(
        signal, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        if (g_page)
          tell_page_hidden(g_page);
        if (auto unwritten = flush_store())
          print_unwritten(unwritten->first, unwritten->second);
        std::_Exit(0);
      },
      nullptr);
}

gboolean on_user_message(WebKitWebPage *page, WebKitUserMessage *message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), storage_protocol::flush_message) != 0)
    return FALSE;
  tell_page_hidden(page);
  // The window says what could not be written; this process prints nothing of it.
  const auto unwritten = flush_store();
  g_window_told = unwritten.has_value();
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  if (unwritten)
    for (const auto &key : unwritten->second)
      g_variant_builder_add(&keys, "s", key.c_str());
  GVariant *reply = g_variant_new(storage_protocol::flush_reply_format,
                                  unwritten ? unwritten->first.c_str() : "", &keys);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(storage_protocol::flush_message, reply));
  return TRUE;
}

void on_page_created(WebKitWebExtension *, WebKitWebPage *page, gpointer) {
  g_page = page;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

} // namespace

} // namespace orvanta::web_extension

extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                               const GVariant *user_data) {
  using namespace orvanta::web_extension;
  auto *data = const_cast<GVariant *>(user_data); // g_variant_get does not change it
  if (!data ||
      !g_variant_is_of_type(data, G_VARIANT_TYPE(orvanta::storage_protocol::init_format))) {
    std::fputs("storage extension: no database given\n", stderr);
    return;
  }
  const char *database = nullptr;
  const char *origin = nullptr;
  const char *key = nullptr;
  g_variant_get(data, "(&s&s&s)", &database, &origin, &key);
  g_database = database;
  g_origin = origin;
  if (*key) {
    g_key = orvanta::decode_sealing_key(key);
    if (!g_key)
      std::fputs("storage extension: the profile key given is not one\n", stderr);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  end_with_the_host();
}
