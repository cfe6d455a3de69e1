/*
 * Implements the platform host on GTK and WebKitGTK. run creates a GtkApplication for each attempt
 * and loops while an instance that is already running answers kStartAgain. The first
 * "command-line" starts the program (web context, main window, setup), and later invocations are
 * forwarded to the running program. Windows are kept in m_windows, looked up by label, and receive
 * events as script calls, posted to the main loop when they come from other threads. Blocking
 * dialogs are for worker threads: wait_on_main posts the dialog and waits on a promise that
 * end_waits settles as Stopped. quit hands the stop work to m_stopping, which saves composers,
 * closes the windows on the main thread, and quits the application only when that work is done.
 */
#include "host/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <thread>

#include "app/config/config.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "core/async.h"
#include "core/error.h"
#include "core/files.h"
#include "core/glib_holders.h"
#include "core/guard.h"
#include "core/json.h"
#include "core/log.h"
#include "host/autostart.h"
#include "host/gtk/desktop.h"
#include "host/gtk/dialogs.h"
#include "host/gtk/page_scheme.h"
#include "host/gtk/page_window.h"
#include "host/gtk/tray.h"

namespace ovmail::host::gtk {

namespace {

// The web process's memory limit for WebKit's pressure handling, in MB.
constexpr unsigned kWebProcessMemoryLimitMb = 150;

// start refuses to run unless this module is found in the extension directory.
constexpr const char* kBridgeModule = "libovmail-bridge.so";

// Runs in the primary instance for every invocation, both its own and those forwarded from later
// starts. The int it returns becomes the exit status of the invoking process, which is how a later
// start receives kStartAgain.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* host = static_cast<GtkHost*>(data);
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  // The arguments are copied into strings before the GLib vector is freed.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  // The launch's startup notification lets the window manager bring the window forward.
  std::string startup_id;
  if (GVariant* platform = g_application_command_line_get_platform_data(command_line)) {
    const char* id = nullptr;
    // The X11 startup id is tried first, then the Wayland activation token. "&s" points into the
    // variant, so the id is copied before the variant is released.
    if (g_variant_lookup(platform, "desktop-startup-id", "&s", &id) ||
        g_variant_lookup(platform, "activation-token", "&s", &id)) {
      startup_id = id;
    }
    g_variant_unref(platform);
  }
  int status = 0;
  // An exception from command_line is caught by guarded, and the status then stays 0.
  guarded("command line", [&] { status = host->command_line(args, cwd ? cwd : "", startup_id); });
  return status;
}

// Waits until no program holds the bus name `name`, at most `limit` and while `go_on` holds;
// answers whether it is free. The wait runs the main context, so that a stop signal reaches the
// program meanwhile.
bool wait_for_name_free(const std::string& name, std::chrono::milliseconds limit,
                        const std::function<bool()>& go_on) {
  // Both flags are set by callbacks that run inside the main-context iterations below.
  struct Wait {
    bool free = false;
    bool late = false;
  } wait;
  // Told at once when the name has no owner already.
  const guint watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const char*, gpointer data) { static_cast<Wait*>(data)->free = true; },
      &wait, nullptr);
  // The timeout fires once and removes itself, after setting late.
  const guint timeout = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        static_cast<Wait*>(data)->late = true;
        return G_SOURCE_REMOVE;
      },
      &wait);
  while (!wait.free && !wait.late && go_on()) g_main_context_iteration(nullptr, TRUE);
  // A timeout that has already fired is gone, so only a pending one is removed. Removing an id
  // that no longer exists would trip a GLib critical warning.
  if (!wait.late) g_source_remove(timeout);
  g_bus_unwatch_name(watch);
  // For example, an owner that leaves after 3 s gives true, while reaching the limit or go_on
  // turning false first gives false.
  return wait.free;
}

// How long a start waits for the program that is stopping: more than its stop may last.
constexpr std::chrono::seconds kWaitForStopping{60};

void set_default_icon() {
  auto png = app::app_icon_png();
  glib::GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
  glib::GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
  if (icon) gtk_window_set_default_icon(icon.get());
}

}  // namespace

GtkHost::GtkHost(Options options) : m_options(std::move(options)) { web_engine_switches(); }

// The notifier and tray go first, then the windows, and the web context and application are
// released last because the windows were built on them.
GtkHost::~GtkHost() {
  m_notifier.reset();
  m_tray.reset();
  close_all_windows();
  if (m_context) g_object_unref(m_context);
  if (m_application) g_object_unref(m_application);
}

// The Setup and Stop callbacks are kept for command_line and quit. The argv pointers point into
// args, which outlives g_application_run.
int GtkHost::run(app::App& app, const std::vector<std::string>& args, Setup setup, Stop stop) {
  m_app = &app;
  m_setup = std::move(setup);
  m_stop = std::move(stop);
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!m_options.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int status = 0;
  for (;;) {
    // A fresh application is made for each attempt, because the previous one ended after handing
    // its command line to the running instance.
    m_application = gtk_application_new(m_options.application_id.c_str(), flags);
    g_signal_connect(m_application, "command-line", G_CALLBACK(on_command_line), this);
    status =
        g_application_run(G_APPLICATION(m_application), static_cast<int>(args.size()), argv.data());
    // The loop ends when this process became the primary instance, or when the running instance
    // accepted the command line. Only a primary that is quitting answers kStartAgain.
    if (m_started || status != kStartAgain) break;
    // The program already running is stopping: two back ends on one data folder would both
    // run its work, so this one starts only once that one has ended.
    g_object_unref(m_application);
    m_application = nullptr;
    log_info("the program is still stopping; this start waits for its end");
    // The wait stops early if quit is called meanwhile, and m_quitting then decides the outcome
    // below.
    const bool free = wait_for_name_free(m_options.application_id, kWaitForStopping,
                                         [this] { return !m_quitting; });
    if (m_quitting) {
      // Stopped while it waited: it never started.
      m_app = nullptr;
      return m_exit_code;
    }
    if (!free) {
      log_error("the program still running did not end; this start gives up");
      m_app = nullptr;
      return 1;
    }
  }
  // This joins the stop thread, whose posted g_application_quit ended the run above.
  if (m_stopping.joinable()) m_stopping.join();
  // Dialogs still waiting answer Stopped, and any later wait throws at once.
  end_waits();
  if (!m_started) {
    m_app = nullptr;
    return status;  // a second start, handed over
  }
  // After a quit without a stop callback, the tray and windows are still open and are closed here.
  // After the stop thread, both calls find nothing left.
  m_tray.reset();
  close_all_windows();
  // The application may go before this host: windows closed later tell it nothing.
  m_app = nullptr;
  return m_exit_code;
}

int GtkHost::command_line(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& startup_id) {
  // A start arriving while this instance is quitting is told to start again. Its own run then
  // waits for the bus name to be free.
  if (m_started && m_quitting) return kStartAgain;
  if (m_started) {
    PageWindow* main = find("main");
    if (main && !startup_id.empty()) gtk_window_set_startup_id(main->window, startup_id.c_str());
    app::on_second_instance(*this, args, cwd);
    return 0;
  }
  // The flag is set before start, so a failing start still counts as started and run takes the
  // full shutdown path.
  m_started = true;
  // The program lives until exit(), whatever its windows do.
  g_application_hold(G_APPLICATION(m_application));
  try {
    start(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvelo-mail: %s\n", e.what());
    // A failed start quits with code 1 through the usual stop path.
    quit(1);
  }
  return 0;
}

void GtkHost::start(const std::vector<std::string>& args) {
  std::error_code ec;
  if (!std::filesystem::exists(m_options.extension_dir / kBridgeModule, ec)) {
    throw Error("the page's bridge is missing: " +
                (m_options.extension_dir / kBridgeModule).string());
  }
  // WebKit would make the folders readable by all; the page's storage is the user's alone.
  create_private_dirs(m_options.web_data_dir);
  // The data and cache folders sit under the private web data folder created just above.
  const std::string data = (m_options.web_data_dir / "data").string();
  const std::string cache = (m_options.web_data_dir / "cache").string();
  // The web and network processes free their caches early, well before the machine is short
  // of memory: a mail client shows a few small pages, not a browser's tabs.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  // The thresholds are fractions of the limit: with 150 MB, the conservative stage begins near 50
  // MB and the strict stage at 75 MB.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  // These settings are set on the data manager type before any data manager is created, so they
  // apply to the one created next.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  m_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", store,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // Only this function's reference to the data manager is dropped here; the context keeps using
  // it.
  g_object_unref(store);
  // The pages come from the program itself: nothing to keep for going back or loading again.
  webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The extensions folder is given at initialization so that each web process loads the bridge
  // module.
  g_signal_connect(m_context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
                     auto* host = static_cast<GtkHost*>(data);
                     webkit_web_context_set_web_extensions_directory(
                         context, host->m_options.extension_dir.c_str());
                   }),
                   this);
  register_page_scheme(m_context);
  set_default_icon();

  // The main window is created before setup runs, so setup can already find "main".
  create_window(app::main_window_spec(), {});
  if (m_setup) m_setup(args);
}

void GtkHost::quit(int code) {
  // The first request decides the exit code.
  if (m_quitting) return;
  m_quitting = true;
  m_exit_code = code;
  log_info("the program stops");
  // A quit that comes before an application exists, such as during the wait in run, only records
  // the request, and run checks m_quitting.
  if (!m_application) return;
  if (!m_stop) {
    g_application_quit(G_APPLICATION(m_application));
    return;
  }
  // The window labels are copied on the calling thread, because the stop thread must not read
  // m_windows.
  std::vector<std::string> windows;
  for (const auto& window : m_windows) windows.push_back(window->label);
  // run joins m_stopping after the main loop has ended.
  m_stopping = std::thread([this, windows = std::move(windows)]() mutable {
    guarded("stop", [&] { stop_in_background(std::move(windows)); });
    // Only now may a later start take the name.
    post_to_main([this] { g_application_quit(G_APPLICATION(m_application)); });
  });
}

void GtkHost::stop_in_background(std::vector<std::string> windows) {
  // Saving the composers is bounded by kQuitSaveBound counted from now, and it runs off the main
  // thread while the main loop keeps turning.
  m_app->quit_saves.save_composers(*this, windows,
                                   std::chrono::steady_clock::now() + app::kQuitSaveBound);
  // The program looks gone to the user while its stop ends its work.
  std::promise<void> closed;
  // closed is a local variable; the wait below keeps it alive until the main-loop task has set it.
  post_to_main([this, &closed] {
    guarded("closing the windows", [this] {
      m_tray.reset();
      close_all_windows();
    });
    closed.set_value();
  });
  closed.get_future().wait();
  // Dialogs that are still waiting answer Stopped before m_stop runs.
  end_waits();
  m_stop(m_exit_code);
}

void GtkHost::close_all_windows() {
  // Moving the list out empties m_windows first, so find sees no window while they are destroyed.
  auto windows = std::move(m_windows);
  for (auto& window : windows) {
    // The handlers are disconnected first, so destroying a window does not run window_destroyed or
    // notify the app. Each PageWindow is freed when the moved list leaves scope.
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    gtk_widget_destroy(GTK_WIDGET(window->window));
  }
}

// The owner of the default main context is the thread running the GTK main loop.
bool GtkHost::on_main_thread() const { return g_main_context_is_owner(g_main_context_default()); }

void GtkHost::post_to_main(std::function<void()> task) {
  post_to_context(nullptr, "main-loop task", std::move(task));
}

void GtkHost::deliver(PageWindow& window, std::string_view event, const std::string& payload_json) {
  // A window that left the program's page gets nothing of the program.
  const char* uri = webkit_web_view_get_uri(window.view);
  if (!uri || !is_page_address(uri)) return;
  // Both values are encoded as JSON strings, so the page receives the payload as text. For
  // example, event "x" with payload {"a":1} gives
  // window.__ovmailEvent&&window.__ovmailEvent("x","{\"a\":1}");.
  const std::string script = "window.__ovmailEvent&&window.__ovmailEvent(" +
                             dump_json(Json(std::string(event))) + "," +
                             dump_json(Json(payload_json)) + ");";
  // No callback is given, so the script's result and errors are not collected.
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkHost::emit(std::string_view event, std::string payload_json) {
  // The event and payload are captured by value, because send may run later on the main thread.
  auto send = [this, event = std::string(event), payload = std::move(payload_json)] {
    for (auto& window : m_windows) deliver(*window, event, payload);
  };
  // From the main thread at once, so that an event keeps its place before the call's answer.
  if (on_main_thread()) {
    send();
  } else {
    post_to_main(std::move(send));
  }
}

void GtkHost::emit_to(std::string_view window_label, std::string_view event,
                      std::string payload_json) {
  // The label is resolved when the event is sent; if the window has gone by then, the event is
  // dropped.
  auto send = [this, label = std::string(window_label), event = std::string(event),
               payload = std::move(payload_json)] {
    if (PageWindow* window = find(label)) deliver(*window, event, payload);
  };
  if (on_main_thread()) {
    send();
  } else {
    post_to_main(std::move(send));
  }
}

// A linear scan by label; create_window keeps labels unique.
PageWindow* GtkHost::find(std::string_view label) const {
  for (const auto& window : m_windows) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

void GtkHost::window_destroyed(PageWindow* window) {
  // The label is copied before erasing, because erasing frees the PageWindow that owns it.
  const std::string label = window->label;
  // Disconnecting the view's handlers keeps later view signals from reaching the freed window.
  g_signal_handlers_disconnect_by_data(window->view, window);
  std::erase_if(m_windows, [&](const auto& held) { return held.get() == window; });
  // What the window asked for (its AI requests) ends with it.
  if (m_app) m_app->window_closed(label);
}

bool GtkHost::window_exists(std::string_view label) { return find(label) != nullptr; }

void GtkHost::create_window(const platform::WindowSpec& spec, const platform::Caller&) {
  // A duplicate label, an empty label and an invalid address each throw before any widget is made.
  if (find(spec.label)) throw Error("a window labelled `" + spec.label + "` already exists");
  if (spec.label.empty()) throw Error("a window needs a label");
  auto address = page_address(spec.url);
  if (!address) throw Error("invalid window address `" + spec.url + "`");
  // Every window shares the first one's web process: one process holds the page's code once.
  WebKitWebView* related = m_windows.empty() ? nullptr : m_windows.front()->view;
  auto window = open_page_window(*this, m_context, related, spec, *address);
  // Attaching the window to the application puts it on the application's window list.
  gtk_window_set_application(window->window, m_application);
  m_windows.push_back(std::move(window));
}

bool GtkHost::show_window(std::string_view label) {
  // Showing this window cancels the hide that is pending until the tray's presence is known.
  if (label == m_away_until_tray_known) m_away_until_tray_known.clear();
  PageWindow* window = find(label);
  if (window) gtk_widget_show(GTK_WIDGET(window->window));
  return window;
}

bool GtkHost::hide_window(std::string_view label) {
  PageWindow* window = find(label);
  if (window) gtk_widget_hide(GTK_WIDGET(window->window));
  return window;
}

bool GtkHost::minimize_window(std::string_view label) {
  // While the tray's presence is still unknown and no tray is seen, the label is remembered. If a
  // tray turns out to exist, the on_presence callback then hides that window.
  if (m_tray && !m_tray->presence_known() && !tray_available()) {
    m_away_until_tray_known = std::string(label);
  }
  PageWindow* window = find(label);
  if (window) gtk_window_iconify(window->window);
  return window;
}

bool GtkHost::unminimize_window(std::string_view label) {
  if (label == m_away_until_tray_known) m_away_until_tray_known.clear();
  PageWindow* window = find(label);
  if (window) gtk_window_deiconify(window->window);
  return window;
}

bool GtkHost::focus_window(std::string_view label) {
  PageWindow* window = find(label);
  if (window) gtk_window_present(window->window);
  return window;
}

void GtkHost::print_window(std::string_view label) {
  PageWindow* window = find(label);
  // An unknown label throws rather than returning false, unlike the other window calls.
  if (!window) throw Error("current webview is not a WebviewWindow");
  show_print_dialog(window->window, window->view);
}

bool GtkHost::set_badge(std::string_view label, std::uint32_t count,
                        std::span<const std::uint8_t> pixels) {
  PageWindow* window = find(label);
  if (!window) return false;
  // A count of 0 clears the window's own icon so the default icon applies. Either way the count is
  // sent to the launcher.
  if (count == 0) {
    gtk_window_set_icon(window->window, nullptr);
  } else {
    glib::GObjectPtr<GdkPixbuf> icon(badged_icon(pixels));
    gtk_window_set_icon(window->window, icon.get());
  }
  send_launcher_count(m_options.application_id, count);
  return true;
}

void GtkHost::create_tray(std::string tooltip, std::vector<platform::TrayItem> items,
                          std::function<void(std::string_view id)> on_item,
                          std::function<void(const platform::TrayIconEvent&)> on_pointer) {
  // A second call replaces the tray. The icon path used is whatever register_app_identity set
  // before this call.
  m_tray = std::make_unique<Tray>(m_options.application_id, m_icon_path, std::move(tooltip), items,
                                  std::move(on_item), std::move(on_pointer));
  m_tray->on_presence([this] {
    // The string is moved out and then cleared, because a moved-from string has an unspecified
    // value.
    std::string away = std::move(m_away_until_tray_known);
    m_away_until_tray_known.clear();
    if (!away.empty() && tray_available()) hide_window(away);
  });
}

bool GtkHost::set_tray_tooltip(std::string_view text) {
  if (!m_tray) return false;
  m_tray->set_tooltip(text);
  return true;
}

bool GtkHost::tray_available() { return m_tray && m_tray->desktop_has_tray(); }

GtkWindow* GtkHost::parent_for_dialogs() const {
  // The active window is preferred, then "main"; with neither, dialogs have no parent.
  if (GtkWindow* active = gtk_application_get_active_window(m_application)) return active;
  PageWindow* main = find("main");
  return main ? main->window : nullptr;
}

template <class T>
T GtkHost::wait_on_main(std::function<void(std::function<void(T)>)> work) {
  // This throws on the main thread, because waiting on the future there would block the loop that
  // must show the dialog.
  if (on_main_thread()) throw Error("a dialog cannot wait on the main thread");
  // Answered once: by the dialog, or as stopped when the loop ends first.
  struct Answer {
    std::mutex lock;
    bool settled = false;
    std::promise<T> promise;
    void settle(const std::function<void(std::promise<T>&)>& set) {
      std::lock_guard held(lock);
      if (settled) return;
      settled = true;
      set(promise);
    }
  };
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_waits_lock);
    // Once end_waits has run, a new wait throws Stopped at once.
    if (m_waits_ended) throw Stopped();
    id = ++m_last_wait;
    m_waits.emplace(id, [answer] {
      answer->settle([](auto& p) { p.set_exception(std::make_exception_ptr(Stopped())); });
    });
  }
  // The registration is removed on every way out, including an exception from future.get.
  struct Forget {
    GtkHost& host;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(host.m_waits_lock);
      host.m_waits.erase(id);
    }
  } forget{*this, id};
  // The shared answer keeps the promise alive even after the waiting caller has returned.
  post_to_main([work = std::move(work), answer] {
    try {
      work([answer](T value) { answer->settle([&](auto& p) { p.set_value(std::move(value)); }); });
    } catch (...) {
      const auto error = std::current_exception();
      answer->settle([&](auto& p) { p.set_exception(error); });
    }
  });
  // Blocks until the dialog answers or end_waits settles the wait as Stopped.
  return future.get();
}

void GtkHost::end_waits() {
  std::map<std::uint64_t, std::function<void()>> waits;
  {
    std::lock_guard lock(m_waits_lock);
    m_waits_ended = true;
    waits.swap(m_waits);
  }
  // The stop functions run outside m_waits_lock, because each one takes its Answer's own lock. A
  // second call finds the map empty.
  for (auto& [id, stop] : waits) stop();
}

std::optional<std::filesystem::path> GtkHost::pick_folder(
    std::string_view title, const std::optional<std::filesystem::path>& start) {
  FileChoice choice =
      wait_on_main<FileChoice>([this, title = std::string(title), start](auto done) {
        show_file_dialog(
            parent_for_dialogs(), title.c_str(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            [&start](GtkFileChooser* chooser) {
              if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
            },
            std::move(done));
      });
  // A choice that is no local folder answers as a cancel.
  if (choice.paths.empty()) return std::nullopt;
  return choice.paths.front();
}

// The dialog is parented to the window named by box.window when it exists, and otherwise to
// parent_for_dialogs.
std::string GtkHost::message_box(const platform::MessageBoxSpec& box) {
  return wait_on_main<std::string>([this, box](auto done) {
    PageWindow* owner = find(box.window);
    show_message_box(owner ? owner->window : parent_for_dialogs(), box, std::move(done));
  });
}

std::optional<std::filesystem::path> GtkHost::pick_save_file(std::string_view file_name) {
  FileChoice choice = wait_on_main<FileChoice>([this, name = std::string(file_name)](auto done) {
    show_file_dialog(
        parent_for_dialogs(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        [&name](GtkFileChooser* chooser) {
          // GTK asks before overwriting an existing file.
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          gtk_file_chooser_set_current_name(chooser, name.c_str());
        },
        std::move(done));
  });
  if (!choice.accepted) return std::nullopt;
  // Accepted but not local throws, whereas a cancel answers nullopt.
  if (choice.paths.empty()) throw Error("L'emplacement choisi n'est pas un fichier local");
  return choice.paths.front();
}

std::vector<std::filesystem::path> GtkHost::pick_open_files(std::string_view title) {
  FileChoice choice = wait_on_main<FileChoice>([this, title = std::string(title)](auto done) {
    show_file_dialog(
        parent_for_dialogs(), title.c_str(), GTK_FILE_CHOOSER_ACTION_OPEN,
        [](GtkFileChooser* chooser) { gtk_file_chooser_set_select_multiple(chooser, TRUE); },
        std::move(done));
  });
  // A cancel or a choice with no local files gives an empty vector.
  return choice.paths;
}

void GtkHost::open_with_system(std::string_view target) { open_with_default_handler(target); }

void GtkHost::notify(platform::Notification notification) {
  post_to_main([this, notification = std::move(notification)]() mutable {
    // The notifier is created on the main thread when the first notification arrives.
    if (!m_notifier) {
      m_notifier = std::make_unique<Notifier>(
          m_options.application_id, std::string(app::kProductName),
          [this](std::function<void()> task) { post_to_main(std::move(task)); });
    }
    m_notifier->show(m_icon_path, std::move(notification));
  });
}

void GtkHost::register_app_identity(std::string_view display_name,
                                    const std::filesystem::path& icon) {
  // The icon path is kept for the tray and notifications that are created after this call.
  m_icon_path = icon;
  write_desktop_entry(m_options.application_id, display_name, icon);
}

bool GtkHost::autostart_enabled() { return autostart_entry_enabled(); }

void GtkHost::set_autostart(bool on) { set_autostart_entry(on, desktop_program()); }

bool GtkHost::legacy_autostart_exists() {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(legacy_autostart_path(), ec));
}

void GtkHost::remove_legacy_autostart() {
  std::error_code ec;
  // Removal errors are ignored through ec.
  std::filesystem::remove(legacy_autostart_path(), ec);
}

// Callable from any thread; quit itself always runs on the main thread.
void GtkHost::exit(int code) {
  if (on_main_thread()) {
    quit(code);
  } else {
    post_to_main([this, code] { quit(code); });
  }
}

void GtkHost::run_page_function(std::string_view label, std::string body,
                                std::function<void(bool ok, std::string json)> done) {
  PageWindow* window = find(label);
  // For an unknown window, done is called at once with the error text.
  if (!window) {
    done(false, "no window `" + std::string(label) + "`");
    return;
  }
  using Done = std::function<void(bool, std::string)>;
  webkit_web_view_call_async_javascript_function(
      window->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back the heap Done, so it is freed once answered.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        glib::ErrorPtr error;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, error.out());
        if (!value) {
          (*done)(false, error.message());
          return;
        }
        glib::CharsPtr json(jsc_value_to_json(value, 0));
        g_object_unref(value);
        (*done)(true, json ? json.get() : "null");
      },
      new Done(std::move(done)));
}

}  // namespace ovmail::host::gtk
