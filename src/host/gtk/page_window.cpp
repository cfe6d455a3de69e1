#include "host/gtk/page_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "app/dispatcher.h"
#include "app/window_events.h"
#include "core/guard.h"
#include "host/gtk/access_list.h"
#include "host/gtk/bridge.h"
#include "host/gtk/drag.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/page_scheme.h"

namespace ovmail::host::gtk {
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  bool veto = false;
  guarded("window close", [&] {
    if (window->intercept_close) {
      window->host.deliver(*window, "window-close-requested", "null");
      veto = true;
      return;
    }
    veto = app::on_main_window_event(window->host, window->label,
                                     app::WindowEvent::CloseRequested) == app::CloseDecision::Veto;
  });
  return veto;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  guarded("window destroyed", [&] { window->host.window_destroyed(window); });
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // Only the program's own page has a bridge; anything else is not listened to.
  if (!uri || !is_page_address(uri)) return FALSE;
  guarded("bridge message", [&] { handle_bridge_message(*window, message); });
  return TRUE;
}

// Links to a new window, and links clicked with Ctrl or Shift, go to the system's handler;
// the page never opens windows of its own this way.
gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       PageWindow* window) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  LinkClick click;
  click.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  click.button = webkit_navigation_action_get_mouse_button(action);
  click.ctrl = modifiers & GDK_CONTROL_MASK;
  click.shift = modifiers & GDK_SHIFT_MASK;
  click.alt = modifiers & GDK_MOD1_MASK;
  click.url = uri ? uri : "";
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && link_goes_to_system(click)) {
    webkit_policy_decision_ignore(decision);
    try {
      window->host.open_with_system(click.url);
    } catch (const std::exception&) {
      // Nothing to answer: the click simply opens nothing.
    }
    return TRUE;
  }
  if (click.new_window) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  std::optional<gboolean> decided;
  guarded("navigation policy",
          [&] { decided = decide_policy(decision, type, static_cast<PageWindow*>(data)); });
  if (decided) return *decided;
  // Only a navigation can fail here: it goes nowhere, the page stays.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitSettings* page_settings() {
  WebKitSettings* settings =
      webkit_settings_new_with_settings("enable-javascript", TRUE, "enable-developer-extras", FALSE,
                                        "javascript-can-open-windows-automatically", FALSE,
                                        "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // Compositing in software costs the web process some 80 MB and buys a page of lists nothing.
  static const bool software = renders_in_software();
  if (software) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return settings;
}

}  // namespace

bool renders_in_software() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

// Set before any thread reads the environment, for the program and its WebKit processes; a
// user's value stays.
const std::vector<std::string>& web_engine_switches() {
  static const std::vector<std::string> set = [] {
    // JavaScriptCore keeps its baseline compiler: the interpreter alone starts the main window
    // some 1.4 times slower and runs the page's loops 1.1-1.3 times slower, for 5 MB saved; its
    // optimizing compilers run the page no faster and cost 5 MB more (bench/desktop_speed.sh,
    // bench/desktop_memory.sh).
    std::vector<std::pair<const char*, const char*>> switches = {
        {"JSC_useDFGJIT", "0"},
        {"JSC_useFTLJIT", "0"},
    };
    // Without a graphics card the pages are drawn in software and handed over as plain images,
    // yet WebKit would still open a GL display in the program, to look for a render device and
    // to share GPU buffers, loading Mesa's software GL with libLLVM for nothing (some 30 MB).
    // The web process cannot start without a GL display but draws nothing with it: Mesa's plain
    // rasterizer spares it the set-up of the JIT one.
    if (renders_in_software()) {
      switches.insert(switches.end(), {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                       {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
                                       {"GALLIUM_DRIVER", "softpipe"}});
    }
    std::vector<std::string> names;
    for (const auto& [name, value] : switches) {
      if (g_getenv(name)) continue;
      g_setenv(name, value, TRUE);
      names.emplace_back(name);
    }
    return names;
  }();
  return set;
}

std::unique_ptr<PageWindow> open_page_window(GtkHost& host, WebKitWebContext* context,
                                             WebKitWebView* related,
                                             const platform::WindowSpec& spec,
                                             const std::string& address) {
  auto window = std::make_unique<PageWindow>(
      PageWindow{host, spec.label, nullptr, nullptr, false, spec.file_drop, {}});

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = GTK_WINDOW(toplevel);
  gtk_window_set_title(window->window, spec.title.c_str());
  gtk_window_set_default_size(window->window, spec.width, spec.height);

  WebKitSettings* settings = page_settings();
  GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "settings", settings, nullptr))
                            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "settings", settings, nullptr));
  g_object_unref(settings);
  window->view = WEBKIT_WEB_VIEW(view);
  gtk_widget_set_size_request(view, spec.min_width, spec.min_height);
  gtk_container_add(GTK_CONTAINER(toplevel), view);

  PageWindow* self = window.get();
  g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), self);
  g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), self);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), self);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self);
  if (spec.file_drop) watch_file_drops(*self);

  webkit_web_view_load_uri(window->view, address.c_str());
  gtk_widget_show_all(toplevel);
  gtk_window_present(window->window);
  return window;
}

}  // namespace ovmail::host::gtk
