/*
 * Puts the program's icon in the desktop's tray through an AppIndicator subclass, whose fallback
 * gives XEmbed trays a GtkStatusIcon made by the Tray, so that its buttons reach the pointer
 * callback instead of opening the menu. The Tray builds a menu whose items report their ids,
 * creates the indicator, and watches the session bus for the StatusNotifierWatcher. While the
 * watcher is there it follows the host-registered signal and asks the watcher's property; each
 * answer, and the watcher's vanishing, sets m_host_registered, makes presence known and calls
 * m_on_presence. desktop_has_tray also counts an X11 system tray.
 */
#include "host/gtk/tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/error.h"
#include "core/guard.h"

// GtkStatusIcon, deprecated in GTK 3, is the only way to the XEmbed trays.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The indicator, with an icon of our own for the XEmbed tray: the library's own one opens the
// menu on every button, where a left click is meant to show the main window.
struct OvmailIndicator {
  // The parent instance must come first for GObject's casts between the two types to hold.
  AppIndicator parent;
};
struct OvmailIndicatorClass {
  AppIndicatorClass parent_class;
};
// Declares ovmail_indicator_class_init and ovmail_indicator_init, defined at the end of the file;
// the class init puts this file's fallback pair in place.
G_DEFINE_TYPE(OvmailIndicator, ovmail_indicator, APP_INDICATOR_TYPE)

namespace ovmail::host::gtk {
namespace {

// The key under which the Tray is attached to its indicator as object data.
constexpr const char* kTrayKey = "ovmail-tray";
// The library may ask for the fallback icon while the indicator is being made.
Tray* g_constructing = nullptr;

// During g_object_new the key is not yet set, so the tray being constructed is answered; outside
// construction, with the data cleared, null comes back and fallback makes no icon.
Tray* tray_of(AppIndicator* indicator) {
  auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  return tray ? tray : g_constructing;
}

// Button 1 is Left, 3 is Right, and any other number, 2 or an extra button, is Middle.
platform::MouseButton button_of(guint button) {
  return button == 1   ? platform::MouseButton::Left
         : button == 3 ? platform::MouseButton::Right
                       : platform::MouseButton::Middle;
}

gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  platform::TrayIconEvent pointer;
  // A double click gives plain presses first, each reported as Click, then a GDK_2BUTTON_PRESS
  // reported as DoubleClick.
  pointer.kind = event->type == GDK_2BUTTON_PRESS ? platform::TrayIconEvent::Kind::DoubleClick
                                                  : platform::TrayIconEvent::Kind::Click;
  pointer.button = button_of(event->button);
  pointer.state = platform::ButtonState::Down;
  guarded("tray pointer", [&] { static_cast<Tray*>(data)->pointer(pointer); });
  // FALSE leaves the event to the status icon's other handlers.
  return FALSE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  guarded("tray pointer", [&] {
    // Releases carry no double-click kind: always a Click with the button Up.
    static_cast<Tray*>(data)->pointer({platform::TrayIconEvent::Kind::Click,
                                       button_of(event->button), platform::ButtonState::Up});
  });
  return FALSE;
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  guarded("tray menu", [&] { static_cast<Tray*>(data)->popup_menu(); });
}

// Called by AppIndicator for the XEmbed tray; answers null when no tray is found or making the
// icon throws, and then no icon is shown.
GtkStatusIcon* fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = nullptr;
  guarded("tray icon", [&] {
    Tray* tray = tray_of(indicator);
    if (tray) icon = tray->make_status_icon();
  });
  return icon;
}

// Hides the icon and drops fallback's reference; when that is the last one, the weak reference
// from make_status_icon clears m_status_icon.
void unfallback(AppIndicator*, GtkStatusIcon* icon) {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

void on_watcher_appeared(GDBusConnection* bus, const char*, const char* owner, gpointer data) {
  guarded("tray watcher", [&] { static_cast<Tray*>(data)->watcher_appeared(bus, owner); });
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  guarded("tray watcher", [&] { static_cast<Tray*>(data)->watcher_vanished(); });
}

// A signal may still be delivered after its subscription ended: it then finds no tray.
void on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant*, gpointer data) {
  // `data` is the heap cell made in watcher_appeared; stop_following clears it, so a late signal
  // finds null and does nothing.
  Tray* tray = *static_cast<Tray**>(data);
  if (tray) guarded("tray watcher", [&] { tray->ask_host_registered(); });
}

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // Whether the error was a cancellation is read before the error is freed.
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  // A cancelled question belongs to a tray that may be gone: `data` is not touched.
  if (cancelled) return;
  // Any other error, or a value that is not a boolean, counts as no host registered.
  bool registered = false;
  if (answer) {
    GVariant* value = nullptr;
    // The property's value comes wrapped in a variant inside the "(v)" tuple.
    g_variant_get(answer, "(v)", &value);
    registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(answer);
  }
  // Every answer that was not cancelled, true or false, makes the presence known.
  static_cast<Tray*>(data)->set_host_registered(registered);
}

// An XEmbed tray owns the selection _NET_SYSTEM_TRAY_S followed by the screen number, as
// _NET_SYSTEM_TRAY_S0 for screen 0; a display that is not X11 has none.
bool xembed_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

}  // namespace

Tray::Tray(const std::string& id, const std::filesystem::path& icon, std::string tooltip,
           const std::vector<platform::TrayItem>& items,
           std::function<void(std::string_view)> on_item,
           std::function<void(const platform::TrayIconEvent&)> on_pointer)
    : m_icon(icon),
      m_tooltip(std::move(tooltip)),
      m_on_item(std::move(on_item)),
      m_on_pointer(std::move(on_pointer)) {
  m_menu = gtk_menu_new();
  // Sinks the floating reference, so the Tray holds the menu until its destructor or the failure
  // path unrefs it.
  g_object_ref_sink(m_menu);
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // Each item carries its id as object data, freed with the item.
    g_object_set_data_full(G_OBJECT(entry), "ovmail-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
          auto* tray = static_cast<Tray*>(data);
          auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "ovmail-id"));
          // An item without an id, or a tray without a handler, does nothing.
          if (tray->m_on_item && id) guarded("tray menu", [&] { tray->m_on_item(id); });
        }),
        this);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), entry);
  }
  gtk_widget_show_all(m_menu);

  // The tray's icon is the application's; without one it goes without an image.
  g_constructing = this;
  // "icon-name" is given the icon's file path, or null without one.
  m_indicator = static_cast<AppIndicator*>(g_object_new(
      ovmail_indicator_get_type(), "id", id.c_str(), "category", "Communications", "icon-name",
      m_icon.empty() ? nullptr : m_icon.c_str(), "title", m_tooltip.c_str(), nullptr));
  // Cleared at once, so a later fallback finds the tray only through the object data.
  g_constructing = nullptr;
  // The destructor does not run after a throw from here, so the menu's reference is dropped by
  // hand.
  if (!m_indicator) {
    g_object_unref(m_menu);
    throw Error("tray icon could not be created");
  }
  // From here on tray_of finds this Tray through the indicator.
  g_object_set_data(G_OBJECT(m_indicator), kTrayKey, this);
  app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
  app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);

  // The watch connects to the bus and reports the owner without blocking the main loop.
  m_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

// Any earlier subscription is dropped first, so a new owner is followed afresh. The signal is
// taken only from this owner, and the heap cell lives until GDBus calls the destroy function after
// unsubscribing.
void Tray::watcher_appeared(GDBusConnection* bus, const char* owner) {
  stop_following();
  m_bus = G_DBUS_CONNECTION(g_object_ref(bus));
  m_signal_target = new Tray*(this);
  m_host_signal = g_dbus_connection_signal_subscribe(
      m_bus, owner, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, m_signal_target,
      [](gpointer target) { delete static_cast<Tray**>(target); });
  // Asked at once, since a host may have registered before the subscription existed.
  ask_host_registered();
}

// With no watcher, presence becomes known as absent.
void Tray::watcher_vanished() {
  stop_following();
  set_host_registered(false);
}

void Tray::set_host_registered(bool registered) {
  m_host_registered = registered;
  m_presence_known = true;
  if (m_on_presence) m_on_presence();
}

// Without a bus nothing is asked. A question still open is cancelled, and its callback then
// returns early, so only the latest answer sets the state.
void Tray::ask_host_registered() {
  if (!m_bus) return;
  if (m_asking) {
    g_cancellable_cancel(m_asking);
    g_object_unref(m_asking);
  }
  m_asking = g_cancellable_new();
  g_dbus_connection_call(
      m_bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_asking, on_host_answer, this);
}

// Resets without calling m_on_presence; the cell is cleared before unsubscribing, so a signal
// already queued finds no tray.
void Tray::stop_following() {
  m_host_registered = false;
  if (m_asking) {
    g_cancellable_cancel(m_asking);
    g_object_unref(m_asking);
    m_asking = nullptr;
  }
  // m_bus is set only together with the subscription and its cell, so all three are undone
  // together.
  if (m_bus) {
    *m_signal_target = nullptr;
    m_signal_target = nullptr;
    g_dbus_connection_signal_unsubscribe(m_bus, m_host_signal);
    m_host_signal = 0;
    g_object_unref(m_bus);
    m_bus = nullptr;
  }
}

Tray::~Tray() {
  // The watch ends first, so no appeared or vanished callback reaches a tray being destroyed.
  g_bus_unwatch_name(m_watch);
  stop_following();
  // Cleared so that a later fallback from the indicator finds no tray.
  g_object_set_data(G_OBJECT(m_indicator), kTrayKey, nullptr);
  g_object_unref(m_indicator);
  g_object_unref(m_menu);
}

void Tray::set_tooltip(std::string_view text) {
  m_tooltip = std::string(text);
  // StatusNotifierItem hosts show the title where a tooltip is asked.
  app_indicator_set_title(m_indicator, m_tooltip.c_str());
  // The status icon exists only while an XEmbed tray uses it.
  if (m_status_icon) gtk_status_icon_set_tooltip_text(m_status_icon, m_tooltip.c_str());
}

// Either a registered StatusNotifier host or an XEmbed tray counts; the X selection is asked anew
// on each call.
bool Tray::desktop_has_tray() const { return m_host_registered || xembed_tray_running(); }

// Without an icon path the status icon has no image. The weak reference clears m_status_icon when
// the icon is finalized, so set_tooltip never reaches a freed icon.
GtkStatusIcon* Tray::make_status_icon() {
  GtkStatusIcon* icon =
      m_icon.empty() ? gtk_status_icon_new() : gtk_status_icon_new_from_file(m_icon.c_str());
  gtk_status_icon_set_tooltip_text(icon, m_tooltip.c_str());
  gtk_status_icon_set_title(icon, m_tooltip.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), this);
  g_object_weak_ref(
      G_OBJECT(icon),
      [](gpointer data, GObject*) { static_cast<Tray*>(data)->m_status_icon = nullptr; }, this);
  m_status_icon = icon;
  return icon;
}

void Tray::pointer(const platform::TrayIconEvent& event) const {
  if (m_on_pointer) m_on_pointer(event);
}

// The menu opens at the pointer with no triggering event.
void Tray::popup_menu() const { gtk_menu_popup_at_pointer(GTK_MENU(m_menu), nullptr); }

}  // namespace ovmail::host::gtk

// Puts this file's fallback pair in place of the library's.
static void ovmail_indicator_class_init(OvmailIndicatorClass* klass) {
  klass->parent_class.fallback = ovmail::host::gtk::fallback;
  klass->parent_class.unfallback = ovmail::host::gtk::unfallback;
}

static void ovmail_indicator_init(OvmailIndicator*) {}
