// ovm-desktop-memory-driver: the desktop program as orvelo-mail starts it, with a thread that
// drives its main window for bench/desktop_memory.sh through the host's page scripts.
//   ovm-desktop-memory-driver account PORT USER PASSWORD
//       saves an IMAP account (localhost:PORT, TLS) through the main window's page and ends;
//   ovm-desktop-memory-driver show ROWS
//       waits until the main window lists ROWS messages, opens the first one in the reader,
//       waits for its body, prints "ready" and then runs on until it is ended (SIGTERM).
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

// Runs `body` as an async function in the main window's page; answers its value as JSON text.
std::string page(GtkHost& host, const std::string& body) {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answer->get_future();
  host.post_to_main([&host, body, answer] {
    if (!host.window_exists("main")) {
      answer->set_value({false, "no main window"});
      return;
    }
    host.run_page_function("main", body, [answer](bool ok, std::string json) {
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
              std::chrono::seconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    try {
      last = page(host, condition);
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
  std::string answer = page(
      host, bridge_call("account_save",
                        "{\"account\": {\"id\": \"\", \"name\": " + json_string(user) +
                            ", \"email\": " + json_string(user + "@example.com") +
                            ", \"displayName\": " + json_string(user) +
                            ", \"username\": " + json_string(user) +
                            ", \"password\": " + json_string(password) +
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
           "return !!f && !!f.contentDocument && f.contentDocument.readyState === 'complete' &&"
           "  f.contentDocument.body !== null && f.contentDocument.body.textContent.trim() !== '';");
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool account = args.size() == 4 && args[0] == "account";
  bool show = args.size() == 2 && args[0] == "show";
  if (!account && !show) {
    std::fprintf(stderr,
                 "usage: %s account PORT USER PASSWORD | show ROWS\n", argc > 0 ? argv[0] : "");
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
