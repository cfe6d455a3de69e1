#include "host/gtk/desktop.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/setup.h"
#include "core/error.h"
#include "core/files.h"
#include "core/glib_holders.h"
#include "core/guard.h"
#include "core/paths.h"
#include "host/autostart.h"
#include "host/gtk/page_window.h"

namespace ovmail::host::gtk {

void open_with_default_handler(std::string_view target) {
  std::string uri(target);
  glib::ErrorPtr error;
  if (target.starts_with('/')) {
    glib::CharsPtr file_uri(g_filename_to_uri(uri.c_str(), nullptr, error.out()));
    if (!file_uri) throw Error(error.message());
    uri = file_uri.get();
  }
  // The browser or viewer opened is the user's: it renders as it would without the program.
  glib::GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  for (const auto& name : web_engine_switches()) {
    g_app_launch_context_unsetenv(context.get(), name.c_str());
  }
  if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), error.out())) {
    throw Error(error.message());
  }
}

void post_to_context(GMainContext* context, const char* where, std::function<void()> task) {
  struct Task {
    const char* where;
    std::function<void()> run;
  };
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* task = static_cast<Task*>(data);
        guarded(task->where, task->run);
        return G_SOURCE_REMOVE;
      },
      new Task{where, std::move(task)}, [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

Notifier::Notifier(std::string app_id, std::string app_name, ToMain to_main)
    : m_app_id(std::move(app_id)),
      m_app_name(std::move(app_name)),
      m_to_main(std::move(to_main)),
      m_context(g_main_context_new()),
      m_loop(g_main_loop_new(m_context, FALSE)) {
  m_thread = std::thread([this] {
    // libnotify hears the service (clicks, closings) on the context its first call ran on.
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    g_main_context_pop_thread_default(m_context);
  });
}

Notifier::~Notifier() {
  // Queued rather than called: a quit before the loop runs would be lost.
  post([loop = m_loop] { g_main_loop_quit(loop); });
  m_thread.join();
  g_main_loop_unref(m_loop);
  g_main_context_unref(m_context);
}

void Notifier::post(std::function<void()> task) {
  post_to_context(m_context, "notification task", std::move(task));
}

void Notifier::show(const std::filesystem::path& icon, platform::Notification notification) {
  post([this, icon, notification = std::move(notification)]() mutable {
    show_now(icon, std::move(notification));
  });
}

namespace {

// Whether the notification service reads markup in bodies ("body-markup" among its
// capabilities). Asked each time: the service may be replaced while the program runs.
bool reads_body_markup() {
  GList* capabilities = notify_get_server_caps();
  bool markup = false;
  for (GList* it = capabilities; it; it = it->next) {
    if (std::string_view(static_cast<const char*>(it->data)) == "body-markup") markup = true;
  }
  g_list_free_full(capabilities, g_free);
  return markup;
}

// What a click on a notification runs, kept as long as the notification.
struct Action {
  Notifier::ToMain to_main;
  std::function<void()> activate;
};

}  // namespace

void Notifier::show_now(const std::filesystem::path& icon, platform::Notification notification) {
  if (!notify_is_initted() && !notify_init(m_app_name.c_str())) return;
  // A service that reads markup in bodies would take a subject's "<b>" or "&amp;" for its own;
  // one that does not shows the text as sent, so escaping there would show the escapes.
  glib::CharsPtr escaped(reads_body_markup() ? g_markup_escape_text(notification.body.c_str(), -1)
                                             : nullptr);
  const char* body = escaped ? escaped.get() : notification.body.c_str();
  NotifyNotification* shown = notify_notification_new(notification.title.c_str(), body,
                                                      icon.empty() ? nullptr : icon.c_str());
  notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(m_app_id.c_str()));
  // The sound theme's sound for a message received; services play none unless named.
  if (notification.sound) {
    notify_notification_set_hint(shown, "sound-name", g_variant_new_string("message"));
  } else {
    notify_notification_set_hint(shown, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  if (notification.on_activate) {
    notify_notification_add_action(
        shown, "default", "Ouvrir",
        [](NotifyNotification*, char*, gpointer data) {
          guarded("notification action", [action = static_cast<Action*>(data)] {
            action->to_main(
                [activate = action->activate] { guarded("notification action", activate); });
          });
        },
        new Action{m_to_main, std::move(notification.on_activate)},
        [](gpointer data) { delete static_cast<Action*>(data); });
  }
  // The notification lives until the service closes it, so that its action still answers.
  g_signal_connect(
      shown, "closed",
      G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
  if (!notify_notification_show(shown, nullptr)) g_object_unref(shown);
}

namespace {

std::filesystem::path data_home() {
  // Relative values are to be ignored, as the base directory rules say.
  if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && *dir == '/') return dir;
  return home_dir() / ".local" / "share";
}

// A value of the Exec key naming one program: quoted, with the characters that quoting and
// the key's string escapes give a meaning written so that they stand for themselves.
std::string exec_value(const std::string& program) {
  std::string value = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') value += "\\\\";
    if (c == '\\') value += "\\\\\\";
    if (c == '%') value += '%';
    value += c;
  }
  return value + "\"";
}

}  // namespace

void write_desktop_entry(const std::string& app_id, std::string_view display_name,
                         const std::filesystem::path& icon) {
  const std::string program = desktop_program().string();
  if (program.find_first_of("\r\n") != std::string::npos ||
      icon.string().find_first_of("\r\n") != std::string::npos) {
    return;
  }
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=" + std::string(display_name) +
      "\nIcon=" + icon.string() + "\nExec=" + exec_value(program) +
      "\nTerminal=false\nCategories=Network;Email;\nStartupWMClass=" + app_id +
      "\nNoDisplay=true\n";
  try {
    const auto folder = data_home() / "applications";
    std::filesystem::create_directories(folder);
    write_file_atomic(folder / (app_id + ".desktop"), entry, 0644);
  } catch (const std::exception&) {
  }
}

namespace {

struct LauncherUpdate {
  std::string uri;
  std::uint32_t count;
};

void emit_launcher_update(GDBusConnection* bus, const LauncherUpdate& update) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(update.count));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(update.count > 0));
  g_dbus_connection_emit_signal(
      bus, nullptr, "/fr/orvelo/mail2/LauncherEntry", "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new("(sa{sv})", update.uri.c_str(), &properties), nullptr);
}

// The session bus is reached once, without waiting on the main loop, and kept. Two reaches in
// flight could end in either order and show an old count; only one is made, and the count set
// meanwhile waits here: a dock shows only the latest. Touched on the main thread only.
struct LauncherBus {
  GDBusConnection* bus = nullptr;  // held for the life of the process, as GLib holds it
  bool reaching = false;
  std::optional<LauncherUpdate> waiting;
};

LauncherBus& launcher_bus() {
  static LauncherBus state;
  return state;
}

}  // namespace

void send_launcher_count(const std::string& app_id, std::uint32_t count) {
  LauncherBus& state = launcher_bus();
  LauncherUpdate update{"application://" + app_id + ".desktop", count};
  if (state.bus && !g_dbus_connection_is_closed(state.bus)) {
    emit_launcher_update(state.bus, update);
    return;
  }
  state.waiting = std::move(update);
  if (state.reaching) return;
  state.reaching = true;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        guarded("launcher count", [&] {
          LauncherBus& state = launcher_bus();
          state.reaching = false;
          glib::GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
          std::optional<LauncherUpdate> waiting = std::exchange(state.waiting, std::nullopt);
          // No session bus: no dock to tell, and the next count tries again.
          if (!bus) return;
          if (state.bus) g_object_unref(state.bus);
          state.bus = G_DBUS_CONNECTION(g_object_ref(bus.get()));
          if (waiting) emit_launcher_update(state.bus, *waiting);
        });
      },
      nullptr);
}

GdkPixbuf* badged_icon(std::span<const std::uint8_t> badge_pixels) {
  auto png = app::app_icon_png();
  glib::GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr));
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr);
  if (!icon || badge_pixels.size() !=
                   static_cast<std::size_t>(platform::kBadgeSide * platform::kBadgeSide * 4)) {
    return icon;
  }
  glib::GObjectPtr<GdkPixbuf> badge(gdk_pixbuf_new_from_data(
      badge_pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, platform::kBadgeSide, platform::kBadgeSide,
      platform::kBadgeSide * 4, nullptr, nullptr));
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  const int side = width / 2;
  const double scale = static_cast<double>(side) / platform::kBadgeSide;
  gdk_pixbuf_composite(badge.get(), icon, width - side, height - side, side, side, width - side,
                       height - side, scale, scale, GDK_INTERP_BILINEAR, 255);
  return icon;
}

std::filesystem::path legacy_autostart_path() {
  return autostart_entry_path().parent_path() / "OVMail.desktop";
}

}  // namespace ovmail::host::gtk
