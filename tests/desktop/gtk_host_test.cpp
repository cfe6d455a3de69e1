// The desktop host in this process, under the private X server and D-Bus session of
// with_session.sh: the page in real WebKit windows, its bridge, events and window operations.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/log.h"
#include "host/gtk/page_window.h"
#include "host_driver.h"
#include "session_services.h"
#include "settings/events.h"

namespace ovmail::host::gtk {
namespace {

using desktoptest::eventually;

// A window showing the page with its command layer open to the test: the view of a message
// window without a message, which asks for nothing more on its own (the main view would open
// the settings window of a first start).
void open_test_window(HostDriver& d, const std::string& label) {
  d.on_main([&] {
    d.host().create_window(
        {label, "index.html?message=1&seen=1&ovmail-test", label, 800, 600, 400, 300},
        {"main", {}});
  });
  d.wait_for_page(label);
}

// Without an account, the main window's start opens the settings on their accounts tab, as a
// first start does; tests that open or count that window wait for it and close it first.
void close_first_start_settings(HostDriver& d) {
  if (!d.wait_for("settings", "return location.href.includes('tab=accounts')")) {
    throw std::runtime_error("the first start opened no settings window");
  }
  d.on_main([&] { gtk_widget_destroy(GTK_WIDGET(d.host().find("settings")->window)); });
  if (!eventually([&] { return !d.window_exists("settings"); })) {
    throw std::runtime_error("the settings window stayed");
  }
}

// The body of a page function that sends one raw bridge message and answers its reply text.
std::string post(const std::string& body_json) {
  return "return await window.webkit.messageHandlers.ovmail.postMessage(" + body_json + ");";
}

// The reply text of a page function that answers one (it comes as a JSON string).
std::string text_of_page(HostDriver& d, const std::string& label, const std::string& body) {
  std::string json = d.page(label, body);
  auto value = parse_json(json);
  return value && value->is_string() ? value->get<std::string>() : "not a text: " + json;
}

TEST(DesktopHost, PageCommandsRoundTripOverTheBridge) {
  HostDriver driver("bridge");
  int code = driver.run([](HostDriver& d) {
    close_first_start_settings(d);
    open_test_window(d, "print-1");
    EXPECT_EQ(d.page("print-1", "return await window.__ovmail.invoke_command('accounts')"), "[]");
    auto failure = [&](const std::string& call) {
      return d.page("print-1", "try { await window.__ovmail.invoke_command(" + call +
                                   "); return 'answered'; } catch (e) { return e; }");
    };
    EXPECT_EQ(failure("'nope'"), "\"Command nope not found\"");
    EXPECT_EQ(failure("'set_unread', {count: -1}"),
              "\"invalid args `count` for command `set_unread`: invalid value: integer `-1`, "
              "expected u32\"");

    // A command that runs as a task and opens a window through the main thread.
    EXPECT_EQ(
        d.page("print-1",
               "return await window.__ovmail.invoke_command('open_settings', {tab: 'rules'})"),
        "null");
    EXPECT_TRUE(d.window_exists("settings"));
    EXPECT_TRUE(d.wait_for(
        "settings", "return location.href === 'ovmail://app/index.html?settings=1&tab=rules'"));
    // Each view comes as a chunk of its own with its own style sheet, over the app's scheme.
    EXPECT_TRUE(d.wait_for("settings",
                           "return !!document.querySelector('#root .settings') && "
                           "[...document.styleSheets].some((s) => /SettingsWindow/.test(s.href))"));
    std::string title;
    d.on_main([&] { title = gtk_window_get_title(d.host().find("settings")->window); });
    EXPECT_EQ(title, "Réglages");
  });
  EXPECT_EQ(code, 0);
}

// The main window opens the settings window when no account exists; its gear button brings that
// one window to the front, and a call with a tab switches it.
TEST(DesktopHost, TheGearButtonFocusesTheOneSettingsWindow) {
  HostDriver driver("settings-window");
  int code = driver.run([](HostDriver& d) {
    auto active = [&](const char* label) {
      bool is_active = false;
      d.on_main([&] { is_active = gtk_window_is_active(d.host().find(label)->window); });
      return is_active;
    };
    auto wait_active = [&](const char* label) { return eventually([&] { return active(label); }); };
    auto to_main = [&] {
      d.on_main([&] { gtk_window_present(d.host().find("main")->window); });
      return wait_active("main");
    };
    const std::string current_tab =
        "return document.querySelector('.settings-nav button.on')?.textContent.trim() === ";

    // No account: the main window asks for the settings on their accounts tab.
    ASSERT_TRUE(eventually([&] { return d.window_exists("settings"); }));
    EXPECT_TRUE(d.wait_for("settings", current_tab + "'Comptes'"));
    // The user goes to another tab, then back to the main window.
    d.page("settings",
           "[...document.querySelectorAll('.settings-nav button')]"
           "  .find((b) => b.textContent.includes('Général')).click(); return true;");
    EXPECT_TRUE(d.wait_for("settings", current_tab + "'Général et apparence'"));
    ASSERT_TRUE(to_main());

    // The gear: the same window comes to the front, on the tab the user left it.
    d.page("main", "document.querySelector('.sidebar .gear').click(); return true;");
    EXPECT_TRUE(wait_active("settings"));
    EXPECT_TRUE(d.wait_for("settings", current_tab + "'Général et apparence'"));
    // Asked for a tab, it switches to it.
    ASSERT_TRUE(to_main());
    EXPECT_EQ(
        text_of_page(d, "main", post(R"({command: 'open_settings', args: '{"tab":"accounts"}'})")),
        R"({"ok":true,"value":null})");
    EXPECT_TRUE(wait_active("settings"));
    EXPECT_TRUE(d.wait_for("settings", current_tab + "'Comptes'"));
    int settings_windows = 0;
    d.on_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
        settings_windows += title && std::string_view(title) == "Réglages";
      }
      g_list_free(windows);
    });
    EXPECT_EQ(settings_windows, 1);
  });
  EXPECT_EQ(code, 0);
}

TEST(DesktopHost, EventsReachEveryWindowOrOne) {
  HostDriver driver("events");
  int code = driver.run([](HostDriver& d) {
    const std::string listen =
        "window.__got = [];"
        "for (const name of ['settings-changed', 'settings-tab', 'x-page'])"
        "  window.__ovmail.listen_event(name, (payload) => window.__got.push([name, payload]));"
        "return true;";
    for (const char* label : {"print-1", "message-1"}) {
      open_test_window(d, label);
      d.page(label, listen);
    }
    // From a thread other than the main one, as the watchers and tasks emit.
    settings::emit_settings_changed(d.host(), "prefs");
    d.host().emit_to("message-1", "settings-tab", "\"ai\"");
    d.page("print-1", "await window.__ovmail.emit_event('x-page', {a: 1}); return true;");

    ASSERT_TRUE(d.wait_for("print-1", "return window.__got.length === 2"));
    ASSERT_TRUE(d.wait_for("message-1", "return window.__got.length === 3"));
    EXPECT_EQ(d.page("print-1", "return window.__got"),
              R"([["settings-changed","prefs"],["x-page",{"a":1}]])");
    EXPECT_EQ(d.page("message-1", "return window.__got"),
              R"([["settings-changed","prefs"],["settings-tab","ai"],["x-page",{"a":1}]])");
  });
  EXPECT_EQ(code, 0);
}

// Injected into every frame of the page: what a frame's script can reach of the bridge. A frame
// of another origin also tries its parent's bridge; a frame of the page's own origin is the
// page itself (which is why message frames never run scripts), so only its own bridge is looked at.
constexpr const char* kFrameProbe = R"js(
if (window !== window.top) {
  let sameOrigin = false;
  try { sameOrigin = !!parent.document; } catch (e) {}
  const report = { own: typeof window.webkit, sameOrigin, parentCall: 'not tried' };
  const send = () => window.top.postMessage(report, '*');
  if (sameOrigin) {
    send();
  } else {
    try {
      parent.webkit.messageHandlers.ovmail
        .postMessage({ command: 'open_settings', args: '{}' })
        .then(() => { report.parentCall = 'answered'; send(); },
              () => { report.parentCall = 'refused'; send(); });
    } catch (e) {
      report.parentCall = e.name;
      send();
    }
  }
}
)js";

TEST(DesktopHost, FramesOfThePageHaveNoBridge) {
  HostDriver driver("frames");
  int code = driver.run([](HostDriver& d) {
    close_first_start_settings(d);
    open_test_window(d, "print-1");
    d.on_main([&] {
      WebKitUserScript* probe =
          webkit_user_script_new(kFrameProbe, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(
          webkit_web_view_get_user_content_manager(d.host().find("print-1")->view), probe);
      webkit_user_script_unref(probe);
    });
    d.page(
        "print-1",
        "window.__frames = [];"
        "addEventListener('message', (e) => window.__frames.push(e.data));"
        "for (const html of ['<iframe sandbox=\"allow-scripts\" srcdoc=\"<p>mail</p>\"></iframe>',"
        "                    '<iframe src=\"data:text/html,<p>data</p>\"></iframe>',"
        "                    '<iframe src=\"index.html?frame=1\"></iframe>']) {"
        "  document.body.insertAdjacentHTML('beforeend', html);"
        "}"
        "return true;");
    // The page's own policy keeps frames on its origin: the data: frame does not load at all.
    ASSERT_TRUE(d.wait_for("print-1", "return window.__frames.length === 2"));
    auto reports = d.page(
        "print-1", "return window.__frames.map((r) => [r.own, r.sameOrigin, r.parentCall]).sort()");
    EXPECT_EQ(reports, R"([["undefined",false,"SecurityError"],["undefined",true,"not tried"]])");
    EXPECT_FALSE(d.window_exists("settings"));
  });
  EXPECT_EQ(code, 0);
}

TEST(DesktopHost, WindowOperationsGrantedByLabel) {
  HostDriver driver("windows");
  int code = driver.run([](HostDriver& d) {
    open_test_window(d, "print-1");
    const std::string compose =
        R"({window: 'create', label: 'compose-7', url: 'index.html?compose=1&ovmail-test',
            title: 'Nouveau message', width: 900, height: 740, minWidth: 620, minHeight: 480,
            fileDrop: true})";
    EXPECT_EQ(text_of_page(d, "print-1", post(compose)), R"({"ok":true,"value":null})");
    EXPECT_EQ(text_of_page(d, "print-1", post("{window: 'exists', label: 'compose-7'}")),
              R"({"ok":true,"value":true})");
    EXPECT_EQ(text_of_page(d, "print-1", post(compose)),
              R"({"ok":false,"error":"a window labelled `compose-7` already exists"})");
    EXPECT_EQ(text_of_page(d, "print-1",
                           post("{window: 'create', label: 'x-1', url: 'https://example.org/',"
                                " title: '', width: 1, height: 1, minWidth: 1, minHeight: 1}")),
              R"({"ok":false,"error":"invalid window address `https://example.org/`"})");
    EXPECT_EQ(text_of_page(d, "print-1", post("{window: 'focus', label: 'gone'}")),
              R"({"ok":true,"value":false})");
    EXPECT_EQ(text_of_page(d, "print-1", post("{window: 'app_version'}")),
              R"({"ok":true,"value":"2.0.9"})");
    EXPECT_EQ(
        text_of_page(d, "print-1", post("{window: 'open_external', url: 'file:///etc/passwd'}")),
        R"({"ok":false,"error":"Adresse refusée : file:///etc/passwd"})");
    EXPECT_EQ(text_of_page(d, "print-1", post("{emit: 'bad name', payload: 'null'}")),
              R"({"ok":false,"error":"invalid event name"})");
    EXPECT_EQ(text_of_page(d, "print-1",
                           post("{window: 'start_drag_out', items: ['/no/such/file.pdf'],"
                                " icon: '', mode: 'copy'}")),
              R"({"ok":false,"error":"Fichier introuvable : /no/such/file.pdf"})");
    EXPECT_EQ(text_of_page(d, "print-1", post("{window: 'fly'}")),
              R"({"ok":false,"error":"unknown window operation `fly`"})");

    // The composer retitles itself, and keeps a close request for its page while it asks to.
    d.wait_for_page("compose-7");
    // Loaded: the composer has set its own title by then.
    EXPECT_TRUE(d.wait_for(
        "compose-7", "return !!document.querySelector('.compose-bar .send:not([disabled])')"));
    EXPECT_EQ(text_of_page(d, "compose-7", post("{window: 'set_title', title: 'Re: Bonjour'}")),
              R"({"ok":true,"value":null})");
    std::string title;
    d.on_main([&] { title = gtk_window_get_title(d.host().find("compose-7")->window); });
    EXPECT_EQ(title, "Re: Bonjour");
    // A composer with a subject asks before it closes, so the window stays while it asks.
    d.page("compose-7",
           "const subject = document.querySelector('.subject-input');"
           "subject.value = 'Bonjour';"
           "subject.dispatchEvent(new Event('input', {bubbles: true}));"
           "window.__closes = 0;"
           "window.__ovmail.listen_event('window-close-requested', () => window.__closes++);"
           "return true;");
    text_of_page(d, "compose-7", post("{window: 'intercept_close', on: true}"));
    d.on_main([&] { gtk_window_close(d.host().find("compose-7")->window); });
    EXPECT_TRUE(d.wait_for("compose-7", "return window.__closes === 1"));
    EXPECT_TRUE(d.wait_for("compose-7", "return !!document.querySelector('.compose .modal')"));
    EXPECT_TRUE(d.window_exists("compose-7"));
    // The window goes right after its answer: the page function ends before it asks.
    d.page("compose-7",
           "setTimeout(() => window.webkit.messageHandlers.ovmail.postMessage({window: 'destroy'}),"
           " 50); return true;");
    EXPECT_TRUE(eventually([&] { return !d.window_exists("compose-7"); }));

    // A window whose label no grant names still calls every command, and nothing else.
    open_test_window(d, "helper");
    EXPECT_EQ(text_of_page(d, "helper", post("{command: 'accounts', args: '{}'}")),
              R"({"ok":true,"value":[]})");
    EXPECT_EQ(text_of_page(d, "helper", post("{window: 'exists', label: 'main'}")),
              R"({"ok":false,"error":"window `helper` may not use `window`"})");
    EXPECT_EQ(text_of_page(d, "helper", post("{emit: 'x', payload: 'null'}")),
              R"({"ok":false,"error":"window `helper` may not use `emit`"})");
  });
  EXPECT_EQ(code, 0);
}

TEST(DesktopHost, ClosingMainHidesOrEnds) {
  HostDriver driver("close");
  driver.expect_exit();
  int code = driver.run([](HostDriver& d) {
    open_test_window(d, "settings");
    d.on_main([&] { gtk_window_close(d.host().find("settings")->window); });
    EXPECT_TRUE(eventually([&] { return !d.window_exists("settings"); }));

    // Close-to-tray is on by default: "main" stays, out of the way.
    d.on_main([&] { gtk_window_close(d.host().find("main")->window); });
    d.on_main([] {});
    EXPECT_TRUE(d.window_exists("main"));

    auto settings = settings::load_settings();
    settings.closeToTray = false;
    settings::cache_settings(settings);
    d.on_main([&] { gtk_window_close(d.host().find("main")->window); });
  });
  EXPECT_EQ(code, 0);
}

// Whether a tray shows the icon is known without asking the bus on the main loop: it follows
// the StatusNotifierWatcher coming and going.
TEST(DesktopHost, TrayPresenceFollowsTheStatusNotifierWatcher) {
  HostDriver driver("tray");
  int code = driver.run([](HostDriver& d) {
    d.on_main([&] { d.host().create_tray("ORVELO Mail", {{"quit", "Quitter"}}, {}, {}); });
    auto becomes = [&](bool wanted) {
      return eventually([&] {
        bool available = !wanted;
        d.on_main([&] { available = d.host().tray_available(); });
        return available == wanted;
      });
    };
    EXPECT_TRUE(becomes(false));
    {
      desktoptest::TrayWatcher watcher;
      EXPECT_TRUE(becomes(true)) << "a registered host was not seen";
    }
    EXPECT_TRUE(becomes(false)) << "the watcher's going was not seen";
  });
  EXPECT_EQ(code, 0);
}

TEST(DesktopHost, PageStorageIsSharedAndKept) {
  HostDriver driver("storage");
  const auto web_data = driver.home() / "webview";
  int code = driver.run(
      [](HostDriver& d) {
        open_test_window(d, "print-1");
        open_test_window(d, "message-1");
        d.page("print-1", "localStorage.setItem('ovmail2.test', 'kept'); return true;");
        // Another window's page sees it, once the storage has passed it on.
        EXPECT_TRUE(
            d.wait_for("message-1", "return localStorage.getItem('ovmail2.test') === 'kept'"));
      },
      web_data);
  EXPECT_EQ(code, 0);
  code = driver.run(
      [](HostDriver& d) {
        open_test_window(d, "print-1");
        EXPECT_EQ(d.page("print-1", "return localStorage.getItem('ovmail2.test')"), "\"kept\"");
      },
      web_data);
  EXPECT_EQ(code, 0);
}

// What was typed in a composer since its last autosave, up to the quit, is offered whole at the
// next start: the quit has the composer save first.
TEST(DesktopHost, AComposerOpenAtTheQuitIsOfferedWholeAtTheNextStart) {
  HostDriver driver("quit-save");
  driver.use_program_stop();
  const auto web_data = driver.home() / "webview";
  const std::string stored =
      "return Object.keys(localStorage).filter((k) => k.startsWith('ovmail2.recovery.'))"
      ".map((k) => localStorage.getItem(k)).join('\\n')";
  int code = driver.run(
      [&](HostDriver& d) {
        d.on_main([&] {
          d.host().create_window({"compose-quit", "index.html?compose=1&mode=new&ovmail-test",
                                  "Nouveau message", 900, 740, 620, 480},
                                 {"main", {}});
        });
        ASSERT_TRUE(
            d.wait_for("compose-quit",
                       "return !!document.querySelector('.compose-bar .send:not([disabled])')"));
        d.page(
            "compose-quit",
            "const subject = document.querySelector('.subject-input');"
            "subject.value = 'Devis'; subject.dispatchEvent(new Event('input', {bubbles: true}));"
            "const editor = document.querySelector('.editor');"
            "(editor.isContentEditable ? editor : "
            "editor.querySelector('[contenteditable]')).focus();"
            "document.execCommand('insertText', false, 'Premier jet.'); return true;");
        // The autosave has kept the first words: the next one is ten seconds away.
        ASSERT_TRUE(d.wait_for("compose-quit", stored + ".includes('Premier jet.')"));
        d.page("compose-quit",
               "document.execCommand('insertText', false, ' Suite tapée.'); return true;");
        // The steps end here, and the host quits.
      },
      web_data);
  EXPECT_EQ(code, 0);
  code = driver.run(
      [&](HostDriver& d) {
        EXPECT_TRUE(d.wait_for("main",
                               "return document.querySelector('.recover')?.textContent"
                               ".includes('1 message non envoyé') === true"));
        const std::string record = d.page("main", stored);
        EXPECT_NE(record.find("Devis"), std::string::npos) << record;
        EXPECT_NE(record.find("Premier jet."), std::string::npos) << record;
        EXPECT_NE(record.find("Suite tapée."), std::string::npos) << record;
      },
      web_data);
  EXPECT_EQ(code, 0);
}

TEST(DesktopHost, UnreadCountOnTheLauncherAndTheWindowIcon) {
  HostDriver driver("unread");
  using Update = std::pair<std::int64_t, bool>;  // count, shown
  struct Seen {
    std::mutex mutex;
    std::vector<Update> updates;
  };
  auto seen = std::make_shared<Seen>();
  // Listened to before the program starts, so that the main window's own report is seen too.
  // The signals come on the main loop that the host runs on this thread.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer data) {
        const char* uri = nullptr;
        GVariant* properties = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        std::int64_t count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count", "x", &count);
        g_variant_lookup(properties, "count-visible", "b", &visible);
        g_variant_unref(properties);
        if (g_strcmp0(uri, "application://fr.orvelo.mail2.test.desktop") != 0) return;
        auto& seen = **static_cast<std::shared_ptr<Seen>*>(data);
        std::lock_guard lock(seen.mutex);
        seen.updates.emplace_back(count, visible);
      },
      new std::shared_ptr<Seen>(seen),
      [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
  auto updates = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->updates;
  };

  int code = driver.run([&](HostDriver& d) {
    // The main window reports its own count (0) as it starts; the test's counts come after it.
    ASSERT_TRUE(eventually([&] { return !updates().empty(); }));
    open_test_window(d, "print-1");
    auto icon_set = [&] {
      bool set = false;
      d.on_main([&] { set = gtk_window_get_icon(d.host().find("main")->window) != nullptr; });
      return set;
    };
    const std::string invoke = "window.__ovmail.invoke_command('set_unread', {count})";
    d.page("print-1", "const count = 5; return await " + invoke);
    EXPECT_TRUE(icon_set());
    d.page("print-1", "const count = 0; return await " + invoke);
    EXPECT_FALSE(icon_set());
    // Counts in quick succession reach the launcher in their order: it shows the last one.
    d.page("print-1",
           "const counts = [...Array(20).keys()].map((n) => n + 1).concat(0);"
           "await Promise.all(counts.map((count) => " +
               invoke + ")); return true;");
    EXPECT_FALSE(icon_set());

    std::vector<Update> expected = {{0, false}, {5, true}, {0, false}};
    for (int count = 1; count <= 20; ++count) expected.emplace_back(count, true);
    expected.emplace_back(0, false);
    EXPECT_TRUE(eventually([&] { return updates().size() >= expected.size(); }));
    EXPECT_EQ(updates(), expected);
  });
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  EXPECT_EQ(code, 0);
}

// Waits for a shown top-level window of `type` (a dialog) and runs `act` on it on the main
// thread, again and again until it answers true; false when no such window came.
bool with_dialog(HostDriver& d, GType type, const std::function<bool(GtkWidget*)>& act) {
  return eventually([&] {
    bool done = false;
    d.on_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w && !done; w = w->next) {
        auto* widget = GTK_WIDGET(w->data);
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) {
          done = act(widget);
        }
      }
      g_list_free(windows);
    });
    return done;
  });
}

// The buttons inside a dialog, in their order.
std::vector<GtkButton*> buttons_of(GtkWidget* widget) {
  std::vector<GtkButton*> buttons;
  if (GTK_IS_BUTTON(widget)) buttons.push_back(GTK_BUTTON(widget));
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer found) {
          for (auto* button : buttons_of(child)) {
            static_cast<std::vector<GtkButton*>*>(found)->push_back(button);
          }
        },
        &buttons);
  }
  return buttons;
}

// Starts a command in the page without waiting; its outcome lands in window.__answer.
void start_in_page(HostDriver& d, const std::string& label, const std::string& call) {
  d.page(label,
         "window.__answer = undefined;"
         "Promise.resolve(" +
             call +
             ").then((v) => { window.__answer = v; },"
             " (e) => { window.__answer = 'error ' + e; });"
             "return true;");
}

std::string answer_in_page(HostDriver& d, const std::string& label) {
  if (!d.wait_for(label, "return window.__answer !== undefined")) return "no answer";
  return d.page(label, "return window.__answer");
}

// The folder dialog as the user meets it: titled, opened in the start folder, its answer back
// in the page.
TEST(DesktopHost, FolderDialogAnswersThePage) {
  HostDriver driver("folder");
  int code = driver.run([](HostDriver& d) {
    const auto start = d.home() / "Sauvegardes";
    std::filesystem::create_directories(start / "Mars");
    open_test_window(d, "settings");
    const std::string pick =
        "window.__ovmail.invoke_command('pick_folder', {start: " + dump_json(Json(start.string())) +
        "})";
    // The dialog's title and the folder it shows once loaded; answered with `response` after
    // moving into `into` (when given).
    auto answer_dialog = [&](int response, const std::filesystem::path& into) {
      std::string title, folder;
      bool moved = into.empty();
      with_dialog(d, GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        std::string shown = current ? current : "";
        g_free(current);
        if (shown.empty()) return false;
        if (folder.empty()) folder = shown;
        if (!moved) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), into.c_str());
          moved = true;
          return false;
        }
        if (!into.empty() && shown != into.string()) return false;
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        return true;
      });
      return std::pair{title, folder};
    };

    start_in_page(d, "settings", pick);
    EXPECT_EQ(answer_dialog(GTK_RESPONSE_CANCEL, {}),
              std::pair(std::string("Choisir un dossier"), start.string()));
    EXPECT_EQ(answer_in_page(d, "settings"), "null");

    start_in_page(d, "settings", pick);
    answer_dialog(GTK_RESPONSE_ACCEPT, start / "Mars");
    EXPECT_EQ(answer_in_page(d, "settings"), dump_json(Json((start / "Mars").string())));
  });
  EXPECT_EQ(code, 0);
}

// The program ends while a folder dialog waits for the user: the dialog's job ends with it,
// within the grace period, instead of waiting for a main loop that is gone.
TEST(DesktopHost, EndingWithADialogOpenEndsItsJob) {
  HostDriver driver("dialog-at-exit");
  int code = driver.run([](HostDriver& d) {
    open_test_window(d, "settings");
    start_in_page(d, "settings", "window.__ovmail.invoke_command('pick_folder', {})");
    EXPECT_TRUE(with_dialog(d, GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkWidget*) { return true; }));
    EXPECT_EQ(d.host().app().jobs.running(), 1u);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(driver.jobs_ended());
}

// The page's confirmation box: its texts and buttons, the pressed button's label back, the
// cancel label when the box is dismissed.
TEST(DesktopHost, MessageBoxAnswersThePage) {
  HostDriver driver("message-box");
  int code = driver.run([](HostDriver& d) {
    open_test_window(d, "message-1");
    const std::string box =
        "window.webkit.messageHandlers.ovmail.postMessage({window: 'message_box',"
        " message: 'Supprimer « Archives » ?', title: 'Confirmer', kind: 'warning',"
        " okLabel: 'Supprimer', cancelLabel: 'Annuler'})";
    // The box's title, text, kind and button labels; answered by `answer`.
    auto look = [&](const std::function<void(GtkDialog*)>& answer) {
      std::string seen;
      with_dialog(d, GTK_TYPE_MESSAGE_DIALOG, [&](GtkWidget* dialog) {
        char* text = nullptr;
        GtkMessageType type = GTK_MESSAGE_OTHER;
        g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
        seen = std::string(gtk_window_get_title(GTK_WINDOW(dialog))) + "|" + text + "|" +
               (type == GTK_MESSAGE_WARNING ? "warning" : "other");
        g_free(text);
        for (auto* button : buttons_of(dialog)) {
          if (const char* label = gtk_button_get_label(button)) seen += std::string("|") + label;
        }
        answer(GTK_DIALOG(dialog));
        return true;
      });
      return seen;
    };
    auto press = [](const char* label) {
      return [label](GtkDialog* dialog) {
        for (auto* button : buttons_of(GTK_WIDGET(dialog))) {
          if (g_strcmp0(gtk_button_get_label(button), label) == 0) gtk_button_clicked(button);
        }
      };
    };

    start_in_page(d, "message-1", box);
    EXPECT_EQ(look(press("Supprimer")),
              "Confirmer|Supprimer « Archives » ?|warning|Annuler|Supprimer");
    EXPECT_EQ(answer_in_page(d, "message-1"),
              dump_json(Json(R"({"ok":true,"value":"Supprimer"})")));

    start_in_page(d, "message-1", box);
    look([](GtkDialog* dialog) { gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT); });
    EXPECT_EQ(answer_in_page(d, "message-1"), dump_json(Json(R"({"ok":true,"value":"Annuler"})")));
  });
  EXPECT_EQ(code, 0);
}

// A notification of the program: its name and icon come from the desktop entry, the texts of a
// message cannot be taken for markup, a click comes back on the main thread.
TEST(DesktopHost, NotificationsShowAndComeBackWhenClicked) {
  desktoptest::NotificationServer server;
  HostDriver driver("notify");
  int code = driver.run([&](HostDriver& d) {
    const auto icon = d.home() / "icon.png";
    std::atomic<int> clicks = 0;
    std::atomic<bool> on_main = false;
    d.on_main([&] { d.host().register_app_identity("ORVELO Mail", icon); });
    d.host().notify({"Paul <paul@example.org>", "<b>Re:</b> A & B", false, [&] {
                       on_main = g_main_context_is_owner(g_main_context_default());
                       ++clicks;
                     }});
    auto shown = server.wait_for_notification();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, "Paul <paul@example.org>");
    EXPECT_EQ(shown->body, "&lt;b&gt;Re:&lt;/b&gt; A &amp; B");
    EXPECT_EQ(shown->icon, icon.string());
    EXPECT_EQ(shown->desktop_entry, "fr.orvelo.mail2.test");
    EXPECT_TRUE(shown->suppress_sound);
    EXPECT_EQ(shown->sound_name, "");
    EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Ouvrir"}));

    server.activate(shown->id);
    EXPECT_TRUE(eventually([&] { return clicks > 0; }));
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(on_main);
  });
  EXPECT_EQ(code, 0);
}

// A notification service that does not read markup in bodies shows them as sent: escaping
// them there would show "&amp;" for "&".
TEST(DesktopHost, BodiesAreEscapedOnlyForAServiceThatReadsMarkup) {
  desktoptest::NotificationServer server({"actions", "body"});
  HostDriver driver("notify-plain");
  int code = driver.run([&](HostDriver& d) {
    d.host().notify({"Paul <paul@example.org>", "<b>Re:</b> A & B", false, [] {}});
    auto shown = server.wait_for_notification();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->body, "<b>Re:</b> A & B");
  });
  EXPECT_EQ(code, 0);
}

// A notification service slow to answer holds only the notifications: the main loop runs on
// while a notification waits for its answer.
TEST(DesktopHost, ASlowNotificationServiceLeavesTheMainLoopFree) {
  desktoptest::NotificationServer server;
  server.hold_answers();
  HostDriver driver("slow-notify");
  int code = driver.run([&](HostDriver& d) {
    d.host().notify({"Titre", "Corps", true, [] {}});
    ASSERT_TRUE(server.wait_for_notification());
    d.on_main([] {});
    EXPECT_TRUE(server.holding()) << "the main loop waited for the notification service";
    server.release();
  });
  EXPECT_EQ(code, 0);
}

// The program sets switches of WebKit's engine for itself and its WebKit processes (without a
// graphics card, those that keep GL out too); an application opened for the user (here the handler
// of links of a test scheme, which writes its environment down) starts without them.
TEST(DesktopHost, OpenedApplicationsStartWithoutTheProgramsEngineSwitches) {
  HostDriver driver("launch");
  const auto env_file = driver.home() / "handler.env";
  const auto handler = driver.home() / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nenv > '" << env_file.string() << ".part' && mv '"
                         << env_file.string() << ".part' '" << env_file.string() << "'\n";
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  const auto apps = driver.home() / ".local" / "share" / "applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "ovmtest-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Handler\nNoDisplay=true\nExec="
      << handler.string() << " %u\nMimeType=x-scheme-handler/ovmtest;\n";
  std::filesystem::create_directories(driver.home() / ".config");
  std::ofstream(driver.home() / ".config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/ovmtest=ovmtest-handler.desktop\n";

  std::vector<std::string> switches;
  int code = driver.run([&](HostDriver& d) {
    switches = web_engine_switches();
    for (const auto& name : switches) EXPECT_NE(g_getenv(name.c_str()), nullptr) << name;
    d.on_main([&] { d.host().open_with_system("ovmtest:message"); });
    eventually([&] { return std::filesystem::exists(env_file); });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(switches.size(), renders_in_software() ? 5u : 2u);
  std::ifstream env(env_file);
  ASSERT_TRUE(env) << "the handler did not run";
  std::string line;
  int lines = 0;
  for (; std::getline(env, line); ++lines) {
    for (const auto& name : switches) EXPECT_FALSE(line.starts_with(name + "=")) << line;
  }
  EXPECT_GT(lines, 0);
}

TEST(DesktopHost, ThrowingTasksAndNotificationActionsAreLoggedAndLeaveItRunning) {
  desktoptest::NotificationServer server;
  HostDriver driver("throwing");
  int code = driver.run([&](HostDriver& d) {
    const auto log = d.home() / "ovmail.log";
    set_log_file(log, 1 << 20);
    struct Odd {};  // no std::exception: nothing to ask its text
    d.host().post_to_main([] { throw Odd{}; });
    d.host().notify({"Titre", "Corps", false, [] { throw 42; }});
    auto shown = server.wait_for_notification();
    ASSERT_TRUE(shown);
    server.activate(shown->id);
    const auto logged = [&](const std::string& line) {
      return read_file(log).value_or("").find(line) != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] {
      return logged("error main-loop task failed: unknown exception") &&
             logged("error notification action failed: unknown exception");
    }));
    EXPECT_TRUE(logged("error main-loop task failed: unknown exception"));
    EXPECT_TRUE(logged("error notification action failed: unknown exception"));
    // Still running: the main loop takes tasks and the page answers.
    d.on_main([] {});
    EXPECT_EQ(d.page("main", "return 1 + 1;"), "2");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ovmail::host::gtk
