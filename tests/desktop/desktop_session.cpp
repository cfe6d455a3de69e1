/*
 * Watches the program under test from outside. Through one shared X connection it finds top-level
 * windows by title, waits on whether they are viewable, sends close requests and saves their
 * pixels as PNG. Program spawns the binary in a process group of its own, with HOME and the XDG
 * data and config folders moved under a given home, and reaps its exit code. When a Program is
 * dropped, the whole group is killed and waited out by scanning /proc. Waiting goes through
 * eventually's polling.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

// The process's own environment, walked by Program to pass the rest of it on to the child.
extern char** environ;

namespace ovmail::desktoptest {

namespace {

// One connection for all the looking: a new one at every poll would crowd the X server while
// the program connects.
Display* x_display() {
  // The static local is built once. Its error handler is installed before the connection opens.
  // The connection is null when no display can be reached, so every caller checks it.
  static Display* display = [] {
    // Windows come and go while they are looked at: a request about a gone one is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(nullptr);
  }();
  return display;
}

// Only fetches the shared connection; it closes nothing when it goes.
struct DisplayHandle {
  Display* display = x_display();
};

// Reads _NET_WM_NAME as UTF8_STRING, at most 1024 32-bit units. A window without that property, or
// with another type, gets an empty title.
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

// Only direct children of the root are scanned. Among windows with the same title, the one with
// the largest area wins: an 800x600 window beats a 1x1 helper.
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
      // ">=" keeps the earlier window when two areas are equal.
      if (found && found->width * found->height >= attributes.width * attributes.height) continue;
      found = XWindow{children[i], attributes.map_state == IsViewable, attributes.width,
                      attributes.height};
    }
    if (children) XFree(children);
  }
  return found;
}

// A window that cannot be found never counts, so waiting for "not viewable" needs the window to
// still exist.
bool wait_for_viewable(const std::string& title, bool viewable, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto window = find_window(title);
        return window && window->viewable == viewable;
      },
      limit);
}

// Delivers WM_DELETE_WINDOW straight to the window. The answer only means the event was queued,
// and XFlush pushes it out because no later request would.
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

// Answers 0 when the display, the window's attributes or the image cannot be had. The low 24 bits
// of each pixel are split into red, green and blue, from high to low. A uniformly blank window
// gives 1.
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
      // The pixbuf's rows may be padded past width * 3, so each row starts at its rowstride.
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

// The three redirected variables come first, and inherited copies of them are skipped, so none
// appears twice. The char* vectors point into the string vectors and live through the spawn. A
// process group of 0 makes the child's pid its group id, so -m_pid reaches the web view's
// processes too. When the spawn fails, m_pid stays -1 and the destructor does nothing.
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
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawn(&m_pid, argv[0], nullptr, &attributes, argv.data(), env.data()) != 0) m_pid = -1;
  posix_spawnattr_destroy(&attributes);
}

// Without a reaped exit code, the group is killed and the main process reaped first. Then the
// group gets up to kWaitLimit to empty before a second kill and one more wait.
Program::~Program() {
  if (m_pid <= 0) return;
  if (!m_code) {
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  // The web view's processes end on their own once the program has gone; past the bound they
  // are killed.
  if (!eventually([&] { return !group_running(); })) ::kill(-m_pid, SIGKILL);
  eventually([&] { return !group_running(); });
}

// Only the numeric folders of /proc are processes. Parsing starts after the last ')': for "12 (a)
// b) S 1 12", the fields read are S, 1 and 12. Zombie ('Z') and dead ('X') processes are not
// counted.
bool Program::group_running() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // pid (name) state ppid pgrp ...; the name may hold spaces and parentheses.
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + end_of_name + 1, " %c %ld %ld", &state, &parent, &group) != 3)
      continue;
    if (group == m_pid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// A positive pid: only the main process gets the signal, not its group.
void Program::signal(int number) const { ::kill(m_pid, number); }

// A reaped code is cached, so later calls and the destructor reuse it. The do-while checks at
// least once even when the limit is 0. A death by signal maps to 128 plus the signal number, so
// SIGKILL (9) gives 137.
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
