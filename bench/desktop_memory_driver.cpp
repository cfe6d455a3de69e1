// ovm-desktop-memory-driver: the desktop program as orvelo-mail starts it, with a thread that
// drives its main window for bench/desktop_memory.sh through the host's page scripts.
//   ovm-desktop-memory-driver account PORT USER PASSWORD
//       saves an IMAP account (localhost:PORT, TLS) through the main window's page and ends;
//   ovm-desktop-memory-driver show ROWS
//       waits until the main window lists ROWS messages, opens the first one in the reader,
//       waits for its body, prints "ready" and then runs on until it is ended (SIGTERM);
//   ovm-desktop-memory-driver speed FOLDER
//       for bench/desktop_speed.sh: measures the page's speed in the program (its start to the
//       first rows painted, clicks between the inbox and FOLDER, filtering 10,000 rows, a
//       character typed in a composer), prints the figures as one JSON line and ends.
// Anything else, or a step that does not come within its time, ends it with a message on
// standard error and a non-zero code.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "core/paths.h"
#include "core/pool.h"
#include "host/gtk/gtk_host.h"

namespace {

using ovmail::host::gtk::GtkHost;
using namespace std::chrono_literals;

// Runs `body` as an async function in the page of window `label` (the main window's by
// default); answers its value as JSON text.
std::string page(GtkHost& host, const std::string& body, const std::string& label = "main") {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answer->get_future();
  host.post_to_main([&host, body, answer, label] {
    if (!host.window_exists(label)) {
      answer->set_value({false, "no window " + label});
      return;
    }
    host.run_page_function(label, body, [answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
  });
  if (future.wait_for(30s) != std::future_status::ready) {
    throw std::runtime_error("no answer from the main window's page");
  }
  auto [ok, json] = future.get();
  if (!ok) throw std::runtime_error("the page failed: " + json);
  return json;
}

// Waits until `condition` answers true in the main window's page, a page still loading
// counting as not yet.
void wait_for(GtkHost& host, const std::string& what, const std::string& condition,
              std::chrono::seconds limit = 120s, const std::string& label = "main") {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    try {
      last = page(host, condition, label);
      if (last == "true") return;
    } catch (const std::exception& e) {
      last = e.what();
    }
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("timed out waiting for " + what + " (last: " + last + ")");
}

constexpr const char* kLoaded =
    "return document.readyState === 'complete' && !!window.webkit?.messageHandlers?.ovmail;";
constexpr const char* kRow = ".list-pane .list .row";

// A JSON string (also a script's string literal) of `text`.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The page's bridge takes a command and its arguments as JSON text, as the page sends them.
std::string bridge_call(const std::string& command, const std::string& args_json) {
  return "return await window.webkit.messageHandlers.ovmail.postMessage({command: " +
         json_string(command) + ", args: " + json_string(args_json) + "});";
}

void save_account(GtkHost& host, const std::string& port, const std::string& user,
                  const std::string& password) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("not a port: " + port);
  }
  wait_for(host, "the main window's page", kLoaded);
  std::string answer =
      page(host, bridge_call("account_save",
                             "{\"account\": {\"id\": \"\", \"name\": " + json_string(user) +
                                 ", \"email\": " + json_string(user + "@example.com") +
                                 ", \"displayName\": " + json_string(user) + ", \"username\": " +
                                 json_string(user) + ", \"password\": " + json_string(password) +
                                 ", \"imapHost\": \"localhost\", \"imapPort\": " + port +
                                 ", \"imapSsl\": true, \"smtpHost\": \"localhost\","
                                 " \"smtpPort\": 465, \"smtpSecurity\": \"SSL\","
                                 " \"signature\": \"\", \"colorIndex\": 0}}"));
  if (answer.find("\\\"ok\\\":true") == std::string::npos) {
    throw std::runtime_error("account_save answered " + answer);
  }
}

void show_message(GtkHost& host, const std::string& rows) {
  if (rows.find_first_not_of("0123456789") != std::string::npos || rows.empty()) {
    throw std::runtime_error("not a row count: " + rows);
  }
  wait_for(host, "the main window's page", kLoaded);
  // The list draws only the rows in view; its heading counts the messages it holds.
  wait_for(host, rows + " rows",
           std::string("const head = document.querySelector('.list-pane .list-titles .muted');"
                       "return !!head && head.textContent.includes('\u00b7 ") +
               rows + " messages') && !!document.querySelector('" + kRow + "');");
  page(host, std::string("document.querySelector('") + kRow + "').click(); return true;");
  wait_for(host, "the message in the reader",
           "const f = document.querySelector('.body-frame');"
           "return !!f && f.dataset.shown === 'true';");
  std::printf("ready\n");
  std::fflush(stdout);
}

// In-page helpers of the speed figures: a wait for a condition, checked every 2 ms, and the
// median of a list.
constexpr const char* kPageHelpers =
    "const until = (test) => new Promise((done, fail) => {"
    "  const end = performance.now() + 60000;"
    "  const check = () => test() ? done() : performance.now() > end ? fail(new Error('too long'))"
    "    : setTimeout(check, 2);"
    "  check(); });"
    "const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));"
    "const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];";

void measure_speed(GtkHost& host, const std::string& folder,
                   std::chrono::system_clock::time_point started) {
  // The start: from the program's start to its first rows painted (the list cached by an
  // earlier run), the page asked as soon as it answers.
  std::string painted_at;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (painted_at.empty() && std::chrono::steady_clock::now() < end) {
    try {
      painted_at = page(host, std::string(kPageHelpers) +
                                  "await until(() => !!document.querySelector('" + kRow +
                                  "')); await painted();"
                                  "return performance.timeOrigin + performance.now();");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(5ms);
    }
  }
  if (painted_at.empty()) throw std::runtime_error("no rows painted");
  const double start_ms =
      std::stod(painted_at) -
      std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
  wait_for(host, "the main window's page", kLoaded);

  // A click on a folder to its rows painted: the first time from the server, then from the
  // lists the window remembers.
  const std::string clicks = page(
      host, std::string(kPageHelpers) +
                "const head = document.querySelector('.account-head');"
                "if (!head.classList.contains('open')) head.click();"
                "await until(() => !!document.querySelector('.folder[title=' + JSON.stringify(" +
                json_string(folder) +
                ") + ']'));"
                "const open = async (path, word) => {"
                "  const t = performance.now();"
                "  document.querySelector('.folder[title=' + JSON.stringify(path) + ']').click();"
                "  await until(() => document.querySelector('.folder.active')?.title === path &&"
                "    (document.querySelector('" +
                kRow +
                "')?.textContent ?? '').includes(word));"
                "  await painted(); return performance.now() - t; };"
                "const first = await open(" +
                json_string(folder) +
                ", 'Dossier');"
                "const again = [];"
                "for (let i = 0; i < 10; i++) { again.push(await open('INBOX', 'Réunion'));"
                "  again.push(await open(" +
                json_string(folder) +
                ", 'Dossier')); }"
                "return [first, median(again)];");

  // The page's filter over 10,000 rows: the same test as the list's, on made-up rows.
  const std::string filter = page(
      host, std::string(kPageHelpers) +
                "const rows = Array.from({ length: 10000 }, (_, i) => ({ subject: 'Réunion de "
                "suivi n° ' + i, fromName: 'Expéditeur ' + (i % 97), fromAddress: 'exp' + (i % 97) "
                "+ '@example.com' }));"
                "const keep = (q) => rows.filter((r) => `${r.subject} ${r.fromName} "
                "${r.fromAddress}`.toLowerCase().includes(q));"
                "const times = [];"
                // The page's clock counts whole milliseconds here: each figure is a batch of 10.
                "for (let i = 0; i < 30; i++) { const t = performance.now();"
                "  const words = ['réunion', 'exp4', 'suivi n° 9', 'zzz'];"
                "  for (let j = 0; j < 10; j++) keep(words[(i + j) % 4]);"
                "  times.push((performance.now() - t) / 10); }"
                "return median(times.slice(5));");

  // A character typed in a composer: from its input to the editor's update.
  host.post_to_main([&host] {
    host.create_window(
        {"compose-1", "index.html?compose=1&mode=new&account=", "compose-1", 900, 740, 620, 480},
        {"main", {}});
  });
  wait_for(host, "the composer", "return !!document.querySelector('.compose .ProseMirror');", 120s,
           "compose-1");
  const std::string typed =
      page(host,
           std::string(kPageHelpers) +
               "const editor = document.querySelector('.compose .ProseMirror'); editor.focus();"
               "const tick = () => new Promise((done) => { const c = new MessageChannel();"
               "  c.port1.onmessage = () => done(); c.port2.postMessage(0); });"
               "const times = [];"
               "for (let i = 0; i < 30; i++) { const t = performance.now();"
               "  for (let j = 0; j < 10; j++) {"
               "    document.execCommand('insertText', false, j === 9 ? ' ' : 'a'); await tick(); }"
               "  times.push((performance.now() - t) / 10); }"
               "return median(times.slice(5));",
           "compose-1");
  std::printf(
      "{\"start_to_rows_ms\": %.1f, \"folder_click\": %s, \"filter_10000_ms\": %s, "
      "\"typed_char_ms\": %s}\n",
      start_ms, clicks.c_str(), filter.c_str(), typed.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::system_clock::now();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool account = args.size() == 4 && args[0] == "account";
  bool show = args.size() == 2 && args[0] == "show";
  bool speed = args.size() == 2 && args[0] == "speed";
  if (!account && !show && !speed) {
    std::fprintf(stderr, "usage: %s account PORT USER PASSWORD | show ROWS | speed FOLDER\n",
                 argc > 0 ? argv[0] : "");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The same start as orvelo-mail's, so that what is measured is the program's own memory.
  const std::string id(ovmail::app::kIdentifier);
  g_set_prgname(id.c_str());
  g_set_application_name(std::string(ovmail::app::kProductName).c_str());
  GtkHost::Options options;
  options.application_id = id;
  options.extension_dir = OVMAIL_BRIDGE_DIR;
  options.web_data_dir = ovmail::data2_dir() / "webview";
  GtkHost host(options);
  ovmail::WorkerPool pool;
  ovmail::app::App app(host, pool);
  std::thread driver;
  std::atomic<bool> failed = false;
  int code = host.run(app, {"orvelo-mail"}, [&](const std::vector<std::string>& start_args) {
    ovmail::app::setup_app(app, start_args);
    driver = std::thread([&] {
      try {
        if (account) {
          save_account(host, args[1], args[2], args[3]);
          host.post_to_main([&host] { host.exit(0); });
        } else if (speed) {
          measure_speed(host, args[1], started);
          host.post_to_main([&host] { host.exit(0); });
        } else {
          show_message(host, args[1]);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "driver: %s\n", e.what());
        failed = true;
        host.post_to_main([&host] { host.exit(1); });
      }
    });
  });
  if (driver.joinable()) driver.join();
  pool.stop();
  pool.join();
  std::fflush(nullptr);
  std::_Exit(failed ? 1 : code);
}
