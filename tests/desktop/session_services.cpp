/*
 * Fake session-bus services for the desktop tests. BusService runs a GLib main loop on a thread of
 * its own, with a private connection to the session bus; it registers one object described by
 * introspection XML, requests a well-known name, and hands method calls and property reads to
 * std::function callbacks. TrayWatcher and NotificationServer are built on it: their callbacks
 * record what arrives in a Waitable, shared through shared_ptr, on which the test thread blocks
 * with a time limit. choose_tray_entry drives a tray item's dbusmenu from the caller's thread.
 * NotificationServer can also hold back its Notify replies until release, and activate emits the
 * signals that a click would produce.
 */
#include "session_services.h"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace ovmail::desktoptest {

// Holds the callbacks and the GLib objects used by the service thread. Its address is the user
// data for the vtable and the thread, so it lives behind unique_ptr and stays fixed for the
// thread's whole life.
struct BusService::State {
  Call call;
  Property property;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::string path;
  std::string interface;
  std::thread thread;

  // Runs on the service thread, so a callback that blocks, as a held Notify does, stalls every
  // other call to this service. A null answer makes return_value send a reply that carries no
  // values.
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    GVariant* answer = static_cast<State*>(data)->call(sender, method, parameters);
    g_dbus_method_invocation_return_value(invocation, answer);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                          const char* property, GError**, gpointer data) {
    return static_cast<State*>(data)->property(property);
  }
};

// Returns only after the thread has registered the object and asked for the name. Capturing
// `owned` by reference is sound because ready.wait() keeps this frame alive until set_value.
BusService::BusService(const std::string& name, const std::string& path, const std::string& xml,
                       Call call, Property property)
    : m_state(std::make_unique<State>()) {
  m_state->call = std::move(call);
  m_state->property = std::move(property);
  m_state->path = path;
  std::promise<void> owned;
  auto ready = owned.get_future();
  m_state->thread = std::thread([state = m_state.get(), &owned, name, xml] {
    // With this context as the thread default, the connection created next dispatches its method
    // calls here, and only this thread iterates the context.
    g_main_context_push_thread_default(state->context);
    // A connection of its own, so that its calls are served on this thread.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    state->bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // Only the first interface in the XML is registered. Its name is kept so that emit can use it.
    state->interface = node->interfaces[0]->name;
    // GDBus keeps a pointer to the vtable for as long as the object stays registered, hence static
    // storage. With no set_property handler, property writes are not served.
    static const GDBusInterfaceVTable vtable = {State::on_call, State::on_get, nullptr, {}};
    g_dbus_connection_register_object(state->bus, state->path.c_str(), node->interfaces[0], &vtable,
                                      state, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Flag 4 is DO_NOT_QUEUE from the D-Bus specification, so a name that is already owned is
    // refused rather than queued. The reply is dropped, and the constructor returns either way.
    GVariant* answer = g_dbus_connection_call_sync(
        state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (answer) g_variant_unref(answer);
    // Signalled after the name request and before the loop runs. Calls that arrive in between wait
    // on the context until g_main_loop_run starts dispatching them.
    owned.set_value();
    g_main_loop_run(state->loop);
    g_object_unref(state->bus);
    g_main_context_pop_thread_default(state->context);
  });
  ready.wait();
}

// quit alone does not wake a loop blocked in poll, so wakeup follows it. The loop and the context
// are unreferenced only after join, because the thread uses them until it ends.
BusService::~BusService() {
  g_main_loop_quit(m_state->loop);
  g_main_context_wakeup(m_state->context);
  m_state->thread.join();
  g_main_loop_unref(m_state->loop);
  g_main_context_unref(m_state->context);
}

// A null destination broadcasts the signal. flush_sync writes it out before returning. Both the
// test thread and the service thread call this, the latter from within CloseNotification.
void BusService::emit(const std::string& signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(m_state->bus, nullptr, m_state->path.c_str(),
                                m_state->interface.c_str(), signal.c_str(), parameters, nullptr);
  g_dbus_connection_flush_sync(m_state->bus, nullptr, nullptr);
}

namespace {

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kNotificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Values that the services wait for, filled on their threads.
template <class T>
struct Waitable {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<T> values;

  void add(T value) {
    {
      std::lock_guard lock(mutex);
      values.push_back(std::move(value));
    }
    changed.notify_all();
  }
  // Scans every stored value from the start, so values that arrived before the call also count,
  // and nothing is ever removed. In settle, for example, wait_for_notification(3s) returns the
  // first seed notification, and the later predicate that skips bodies starting with "Amorce" then
  // finds the test's own notification. An empty optional means the limit passed with no match.
  std::optional<T> first(std::chrono::milliseconds limit,
                         const std::function<bool(const T&)>& matches = {}) {
    std::unique_lock lock(mutex);
    std::optional<T> found;
    changed.wait_for(lock, limit, [&] {
      for (const auto& value : values) {
        if (!matches || matches(value)) {
          found = value;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    return values;
  }
};

}  // namespace

struct TrayWatcher::Items : Waitable<std::pair<std::string, std::string>> {};

// The callback captures the shared Items rather than this, so it never reaches into the
// TrayWatcher object itself.
TrayWatcher::TrayWatcher() : m_items(std::make_shared<Items>()) {
  auto items = m_items;
  m_service = std::make_unique<BusService>(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
      [items](const std::string& sender, const std::string& method,
              GVariant* parameters) -> GVariant* {
        if (method == "RegisterStatusNotifierItem") {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          // An icon names itself by its object path (then it is the caller's) or a bus name.
          if (service[0] == '/') {
            items->add({sender, service});
          } else {
            items->add({service, "/StatusNotifierItem"});
          }
        }
        return nullptr;
      },
      [](const std::string& name) -> GVariant* {
        // Reports that a host is present. Any other property, including
        // RegisteredStatusNotifierItems, reads as an empty string list.
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      });
}

TrayWatcher::~TrayWatcher() = default;

// Returns the earliest registration ever seen, not the newest one.
std::optional<std::pair<std::string, std::string>> TrayWatcher::wait_for_item(
    std::chrono::milliseconds limit) {
  return m_items->first(limit);
}

namespace {

// Finds the id of the menu entry with `label` in a dbusmenu layout (ia{sv}av).
std::optional<int> find_entry(GVariant* layout, const std::string& label) {
  int id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  std::optional<int> found;
  const char* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_entry(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

}  // namespace

// Makes three synchronous calls with 5 s timeouts: Properties.Get for the Menu object path,
// GetLayout for the whole tree, then Event "clicked". It returns false when any call fails or when
// no entry carries the label.
bool choose_tray_entry(const std::string& service, const std::string& item_path,
                       const std::string& label) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* answer = g_dbus_connection_call_sync(
      bus, service.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  bool chosen = false;
  if (answer) {
    GVariant* menu = nullptr;
    g_variant_get(answer, "(v)", &menu);
    std::string menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    g_variant_unref(answer);
    // Parent 0 and depth -1 ask for the full tree from the root. The empty list requests every
    // property.
    GVariant* layout = g_dbus_connection_call_sync(
        bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (layout) {
      // Child 0 of the reply is the layout revision and child 1 is the (ia{sv}av) tree itself.
      GVariant* root = g_variant_get_child_value(layout, 1);
      if (auto id = find_entry(root, label)) {
        GVariant* done = g_dbus_connection_call_sync(
            bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        chosen = done != nullptr;
        if (done) g_variant_unref(done);
      }
      g_variant_unref(root);
      g_variant_unref(layout);
    }
  }
  g_object_unref(bus);
  return chosen;
}

// held is read by the Notify callback and written from the test thread. The condition variable of
// Waitable wakes waiters for new notifications and for release alike.
struct NotificationServer::Log : Waitable<Shown> {
  bool held = false;  // under `mutex`
};

NotificationServer::NotificationServer()
    : NotificationServer(std::vector<std::string>{"actions", "body", "body-markup"}) {}

NotificationServer::NotificationServer(std::vector<std::string> capabilities)
    : m_log(std::make_shared<Log>()) {
  auto log = m_log;
  m_service = std::make_unique<BusService>(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
      [this, log, capabilities](const std::string&, const std::string& method,
                                GVariant* parameters) -> GVariant* {
        if (method == "CloseNotification") {
          unsigned id = 0;
          g_variant_get(parameters, "(u)", &id);
          // Reason 3: closed by a call to CloseNotification.
          if (m_service) m_service->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
          return nullptr;
        }
        if (method == "GetCapabilities") {
          std::vector<const char*> names;
          for (const auto& name : capabilities) names.push_back(name.c_str());
          names.push_back(nullptr);
          return g_variant_new("(^as)", names.data());
        }
        if (method == "GetServerInformation") {
          return g_variant_new("(ssss)", "test", "ovmail", "1", "1.2");
        }
        // Any other method gets a reply with no values.
        if (method != "Notify") return nullptr;
        Shown shown;
        const char *app, *icon, *summary, *body;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        // The replaces-id and timeout arguments are skipped. The &s strings borrow from parameters
        // and are copied into Shown before the callback returns.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, &icon, &summary, &body,
                      &actions, &hints, nullptr);
        shown.app_name = app;
        shown.icon = icon;
        shown.summary = summary;
        shown.body = body;
        for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
          const char* action = nullptr;
          g_variant_get_child(actions, i, "&s", &action);
          shown.actions.emplace_back(action);
        }
        const char* entry = nullptr;
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktop_entry = entry;
        const char* sound = nullptr;
        if (g_variant_lookup(hints, "sound-name", "&s", &sound)) shown.sound_name = sound;
        gboolean quiet = FALSE;
        if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) shown.suppress_sound = quiet;
        g_variant_unref(actions);
        g_variant_unref(hints);
        {
          std::lock_guard lock(log->mutex);
          // Ids are 1-based counts of notifications so far, so the third Notify gets 3. Calls are
          // served on one thread, so two Notify calls never compute an id at the same time.
          shown.id = static_cast<unsigned>(log->values.size() + 1);
        }
        unsigned id = shown.id;
        // The notification is stored before any holding, so a test can see it while its reply is
        // still withheld.
        log->add(std::move(shown));
        std::unique_lock lock(log->mutex);
        // Given up on, it is no longer held.
        if (!log->changed.wait_for(lock, 20s, [&] { return !log->held; })) log->held = false;
        return g_variant_new("(u)", id);
      },
      [](const std::string&) -> GVariant* { return nullptr; });
}

NotificationServer::~NotificationServer() = default;

std::optional<NotificationServer::Shown> NotificationServer::wait_for_notification(
    std::chrono::milliseconds limit) {
  return m_log->first(limit);
}

std::optional<NotificationServer::Shown> NotificationServer::wait_for_notification(
    const std::function<bool(const Shown&)>& matches, std::chrono::milliseconds limit) {
  return m_log->first(limit, matches);
}

std::vector<NotificationServer::Shown> NotificationServer::shown() const { return m_log->all(); }

// Affects any Notify call that reaches the wait while the flag is set.
void NotificationServer::hold_answers() {
  std::lock_guard lock(m_log->mutex);
  m_log->held = true;
}

// The flag is cleared under the lock and the waiters are woken after it, which frees a held Notify
// reply.
void NotificationServer::release() {
  {
    std::lock_guard lock(m_log->mutex);
    m_log->held = false;
  }
  m_log->changed.notify_all();
}

bool NotificationServer::holding() const {
  std::lock_guard lock(m_log->mutex);
  return m_log->held;
}

// Emits ActionInvoked with "default", the action a click on the notification body invokes, before
// emitting NotificationClosed. The program therefore sees the click before the close.
void NotificationServer::activate(unsigned id) {
  m_service->emit("ActionInvoked", g_variant_new("(us)", id, "default"));
  // Reason 2: dismissed by the user.
  m_service->emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
}

}  // namespace ovmail::desktoptest
