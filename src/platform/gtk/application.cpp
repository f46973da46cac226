#include "lib/drop_aliases.h"
#include "lib/page_secrets.h"
#include "lib/page_storage.h"
#include "lib/permissions.h"
#include "lib/platform.h"
#include "lib/profile_lock.h"
#include "lib/raster_choice.h"
#include "lib/relay.h"
#include "lib/relay_backlog.h"
#include "lib/relay_bodies.h"
#include "lib/test_hooks.h"
#include "lib/tls_trust.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/drag_drop.h"
#include "platform/gtk/first_paint.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/host.h"
#include "platform/gtk/host_end.h"
#include "platform/gtk/instance.h"
#include "platform/gtk/page_life.h"
#include "platform/gtk/profile_key.h"
#include "platform/gtk/scheme.h"
#include "platform/gtk/storage_extension.h"

#include <gdk/gdkkeysyms.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::gtk {

namespace {

// In the profile: the hidden temporaries of this run's unfinished writes.
constexpr const char *upload_temporaries_file = "upload-temporaries";

bool is_page_uri(const host_state &host, const char *uri) {
  return uri && is_own_origin(host.ctx->grant, uri);
}

void open_externally(host_state &host, const char *uri) {
  const std::string text = uri ? uri : "";
  if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("mailto:"))
    gtk_show_uri_on_window(GTK_WINDOW(host.window), text.c_str(), GDK_CURRENT_TIME, nullptr);
}

// Navigation stays on our origin; links to the web open in the system browser.
gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto &host = *static_cast<host_state *>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  auto *action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(host, uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (webkit_navigation_action_is_user_gesture(action))
    open_externally(host, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_key(GtkWidget *, GdkEventKey *event, gpointer data) {
  auto &host = *static_cast<host_state *>(data);
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (host.ctx->window.devtools && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) &&
      (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i)) {
    WebKitWebInspector *inspector = webkit_web_view_get_inspector(host.view);
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return TRUE;
  }
  return FALSE;
}

WebKitWebContext *make_context(host_state &host, const launch_options &options) {
  const std::string data = options.data_dir;
  const std::string cache = options.data_dir + "/cache";
  // Lecture videos live in IndexedDB: let our origin use the disk, not WebKit's 1000 MiB default.
  WebKitWebsiteDataManager *manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
      "origin-storage-ratio", 1.0, "total-storage-ratio", 1.0, nullptr);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_page_scheme(host, context);
  return context;
}

WebKitWebView *make_view(host_state &host, WebKitWebContext *context, bool automation) {
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  install_bridge(host, content);
  auto *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  WebKitSettings *settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, host.ctx->window.devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, g_getenv("ORVANTA_CONSOLE") != nullptr);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &host);
  return view;
}

void allow_automation(host_state &host, WebKitWebContext *context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
        auto &h = *static_cast<host_state *>(data);
        WebKitApplicationInfo *info = webkit_application_info_new();
        webkit_application_info_set_name(info, h.ctx->product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession *, gpointer d) -> WebKitWebView * {
                           return static_cast<host_state *>(d)->view;
                         }),
                         data);
      }),
      &host);
}

// End-to-end tests only (the test build under --automation): the web view trusts one test server
// certificate for the named hosts, so the page reaches loopback fakes over TLS. Every other
// host is verified against the system's authorities as always.
void trust_test_certificate(WebKitWebContext *context) {
  const char *pem = test_hooks::read(test_hooks::hook::tls_certificate);
  const char *hosts = test_hooks::read(test_hooks::hook::tls_hosts);
  if (!pem || !hosts)
    return;
  GError *raw = nullptr;
  gobject_ptr<GTlsCertificate> certificate(g_tls_certificate_new_from_file(pem, &raw));
  if (!certificate) {
    gerror_ptr error(raw);
    g_printerr("test certificate not loaded: %s\n", error->message);
    return;
  }
  const std::unique_ptr<gchar *, decltype(&g_strfreev)> names(g_strsplit(hosts, ",", -1),
                                                              &g_strfreev);
  std::vector<std::string> relay_hosts;
  for (gchar **name = names.get(); *name; ++name) {
    if (**name) {
      webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), *name);
      relay_hosts.emplace_back(*name);
    }
  }
  // The relays trust it for the same hosts, so loopback upstreams can speak TLS in tests too.
  gchar *pem_text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(pem, &pem_text, &length, nullptr))
    return;
  const gchar_ptr owned(pem_text);
  if (auto trusted = orvanta::trust_test_certificate({pem_text, length}, std::move(relay_hosts));
      !trusted)
    g_printerr("test certificate not trusted by the relays: %s\n", trusted.message().c_str());
}

// Benchmark hook: once the page's first paint is on screen, report it on standard output and quit.
void report_first_paint(WebKitWebView *view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView *v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED)
                       return;
                     webkit_web_view_call_async_javascript_function(
                         v, first_paint_script, -1, nullptr, nullptr, nullptr, nullptr,
                         +[](GObject *v, GAsyncResult *result, gpointer) {
                           print_first_paint(v, result);
                           gtk_main_quit();
                         },
                         nullptr);
                   }),
                   nullptr);
}

// One line for a start that set the saved settings aside or opened set-aside ones again.
std::string told_of(const secrets_report &report) {
  std::string kept;
  if (report.found == secrets_outcome::set_aside)
    kept = "the saved model settings do not open with this profile's key; they are kept aside";
  else if (report.found == secrets_outcome::unknown_form)
    kept = "the saved model settings are sealed in a form this version does not know; they are "
           "kept aside";
  const std::string reopened = "model settings set aside earlier open with a key the keyring "
                               "holds and are the saved settings again";
  if (!report.reopened)
    return kept.empty() ? kept : kept + " and the page starts without them";
  return kept.empty() ? reopened : kept + "; " + reopened;
}

// The profile's sealing key as the storage extension takes it, "" when the keyring could not give
// one: the credentials are then stored as typed, and the start says so.
std::string seal_credentials(const app_context &ctx, const std::string &data_dir,
                             const std::string &database) {
  auto key = profile_sealing_key(data_dir, ctx.product_name);
  if (!key) {
    g_printerr("credentials are stored unencrypted: %s\n", key.message().c_str());
    return "";
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const secrets_keys keys{*key, &keyring_sealing_keys};
  auto sealed = seal_page_secrets(database, keys, data_dir + "/" + legacy_storage_folder, now);
  if (!sealed)
    g_printerr("credentials not sealed yet: %s\n", sealed.message().c_str());
  else if (const std::string told = told_of(*sealed); !told.empty())
    g_printerr("%s\n", told.c_str());
  return encode_sealing_key(*key);
}

std::string random_name(const char *prefix) {
  gchar_ptr uuid(g_uuid_string_random());
  std::string name = std::string(prefix) + uuid.get();
  for (auto &c : name)
    if (c == '-')
      c = '_';
  return name;
}

} // namespace

} // namespace orvanta::gtk

namespace orvanta {

result<unit> run_application(const app_context &ctx, const launch_options &options) {
  using namespace gtk;
  // Before any thread that could read the environment.
  choose_page_raster("/dev/dri");
  if (!gtk_init_check(nullptr, nullptr))
    return fail("cannot open display");
  if (g_mkdir_with_parents(options.data_dir.c_str(), 0700) != 0)
    return fail("cannot create data folder " + options.data_dir);
  // One instance per profile, before WebKit or the storage touch anything in it; a later start
  // shows the running window instead.
  const char *startup_id = g_getenv("DESKTOP_STARTUP_ID");
  auto lock = profile_lock::claim(options.data_dir, startup_id ? startup_id : "");
  if (!lock)
    return std::move(lock).take_error();
  if (!*lock)
    return unit{};
  // What a killed or crashed run left, now that no other instance can be using it.
  remove_stale_drop_aliases(g_get_tmp_dir());
  // Storage that cannot work stops the start here, before a working-looking window appears.
  auto storage = prepare_page_storage(options.data_dir);
  if (!storage)
    return std::move(storage).take_error();
  g_set_prgname(ctx.identifier.c_str());
  g_set_application_name(ctx.product_name.c_str());

  static host_state host; // shared with callbacks until the process ends
  host.ctx = &ctx;
  host.bridge_token = random_name("");
  host.dispatch_name = random_name("__orvanta_dispatch_");
  // Streams wait while this much of their events is still on its way to the page.
  constexpr std::size_t event_backlog_limit = std::size_t{4} * 1024 * 1024;
  host.services.backlog =
      std::make_shared<delivery_backlog>(event_backlog_limit, &relays_resume_paused);
  install_upload_bounds(host);
  host.writes.keep_record(options.data_dir + "/" + upload_temporaries_file);

  const std::string key = seal_credentials(ctx, options.data_dir, *storage);

  WebKitWebContext *context = make_context(host, options);
  if (auto loaded = load_storage_extension(context, *storage, ctx.grant.origin, key); !loaded)
    return fail(loaded.message());
  if (options.automation) {
    allow_automation(host, context);
    trust_test_certificate(context);
  }
  host.view = make_view(host, context, options.automation);
  install_page_life(host, options.automation);

  host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(host.window), ctx.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(host.window), ctx.window.width, ctx.window.height);
  gtk_widget_set_name(host.window, ctx.window.label.c_str());
  gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
  g_signal_connect(host.window, "key-press-event", G_CALLBACK(on_key), &host);
  g_signal_connect(host.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (ctx.window.drag_drop_enabled)
    install_drag_drop(host);
  flush_storage_before_close(host);
  close_on_signals(host);
  show_on_request(host, **lock);
  if (g_getenv("ORVANTA_BENCH_FIRST_PAINT"))
    report_first_paint(host.view);

  const std::string start = ctx.grant.origin + "/" + ctx.window.url;
  webkit_web_view_load_uri(host.view, start.c_str());
  gtk_widget_show_all(host.window);
  gtk_main();

  relays_shutdown();
  host.queue.drain();
  release_host(host);
  return unit{};
}

} // namespace orvanta
