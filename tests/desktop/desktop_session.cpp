#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace ovmail::desktoptest {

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

}  // namespace

struct TrayWatcher::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> items;

  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* state = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An icon names itself by its object path (then it is the caller's) or by a bus name.
      std::pair<std::string, std::string> item =
          service[0] == '/' ? std::pair<std::string, std::string>{sender, service}
                            : std::pair<std::string, std::string>{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(state->mutex);
        state->items.push_back(item);
      }
      state->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                          const char* property, GError**, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(state->mutex);
    for (auto& [service, path] : state->items) {
      g_variant_builder_add(&names, "s", (service + path).c_str());
    }
    return g_variant_builder_end(&names);
  }
};

TrayWatcher::TrayWatcher() : m_state(std::make_unique<State>()) {
  std::promise<void> owned;
  auto ready = owned.get_future();
  m_state->thread = std::thread([state = m_state.get(), &owned] {
    g_main_context_push_thread_default(state->context);
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {State::on_call, State::on_get, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      state, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (answer) g_variant_unref(answer);
    owned.set_value();
    g_main_loop_run(state->loop);
    g_object_unref(bus);
    g_main_context_pop_thread_default(state->context);
  });
  ready.wait();
}

TrayWatcher::~TrayWatcher() {
  g_main_loop_quit(m_state->loop);
  g_main_context_wakeup(m_state->context);
  m_state->thread.join();
  g_main_loop_unref(m_state->loop);
  g_main_context_unref(m_state->context);
}

std::optional<std::pair<std::string, std::string>> TrayWatcher::wait_for_item(
    std::chrono::milliseconds limit) {
  std::unique_lock lock(m_state->mutex);
  if (!m_state->changed.wait_for(lock, limit, [&] { return !m_state->items.empty(); })) {
    return std::nullopt;
  }
  return m_state->items.front();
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
    GVariant* layout = g_dbus_connection_call_sync(
        bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (layout) {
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

namespace {

// One connection for all the looking: a new one at every poll would crowd the X server while
// the program connects.
Display* x_display() {
  static Display* display = [] {
    // Windows come and go while they are looked at: a request about a gone one is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(nullptr);
  }();
  return display;
}

struct DisplayHandle {
  Display* display = x_display();
};

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

}  // namespace

std::optional<XWindow> find_window(const std::string& title) {
  DisplayHandle x;
  if (!x.display) return std::nullopt;
  Window root = DefaultRootWindow(x.display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<XWindow> found;
  if (XQueryTree(x.display, root, &root, &parent, &children, &count)) {
    // GDK names its helper windows after the program too: the window is the largest.
    for (unsigned int i = 0; i < count; ++i) {
      if (title_of(x.display, children[i]) != title) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(x.display, children[i], &attributes)) continue;
      if (found && found->width * found->height >= attributes.width * attributes.height) continue;
      found = XWindow{children[i], attributes.map_state == IsViewable, attributes.width,
                      attributes.height};
    }
    if (children) XFree(children);
  }
  return found;
}

bool wait_for_viewable(const std::string& title, bool viewable, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto window = find_window(title);
    if (window && window->viewable == viewable) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool request_close(unsigned long id) {
  DisplayHandle x;
  if (!x.display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(x.display, id, False, NoEventMask, &event) != 0;
  XFlush(x.display);
  return sent;
}

int capture_window(unsigned long id, const std::filesystem::path& png) {
  DisplayHandle x;
  XWindowAttributes attributes;
  if (!x.display || !XGetWindowAttributes(x.display, id, &attributes)) return 0;
  XImage* image =
      XGetImage(x.display, id, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::set<unsigned long> colours;
  for (int y = 0; y < attributes.height; ++y) {
    for (int x_at = 0; x_at < attributes.width; ++x_at) {
      unsigned long pixel = XGetPixel(image, x_at, y) & 0xffffff;
      colours.insert(pixel);
      guchar* out = pixels + y * stride + x_at * 3;
      out[0] = (pixel >> 16) & 0xff;
      out[1] = (pixel >> 8) & 0xff;
      out[2] = pixel & 0xff;
    }
  }
  XDestroyImage(image);
  gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return static_cast<int>(colours.size());
}

Program::Program(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& home) {
  std::vector<std::string> env_text = {"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                       "XDG_DATA_HOME=" + (home / ".local/share").string()};
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("XDG_CONFIG_HOME=") ||
        text.starts_with("XDG_DATA_HOME=")) {
      continue;
    }
    env_text.emplace_back(text);
  }
  std::vector<char*> env;
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) m_pid = -1;
}

Program::~Program() {
  if (m_pid > 0 && !m_code) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  if (m_code || m_pid <= 0) return m_code;
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_code;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

}  // namespace ovmail::desktoptest
