#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "core/jobs.h"
#include "core/pool.h"
#include "eventually.h"
#include "host/gtk/gtk_host.h"
#include "settings/store.h"

namespace ovmail::host::gtk {

// Runs the GTK host on the test's thread, on a private HOME and website-data folder, and the
// test's steps on a driver thread of their own, which waits for the page through blocking
// helpers. Every wait is bounded; a failed step ends the host.
class HostDriver {
 public:
  explicit HostDriver(const std::string& name)
      : m_home(std::filesystem::temp_directory_path() /
               ("ovmail-desktop-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(m_home);
    std::filesystem::create_directories(m_home);
    ::setenv("HOME", m_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_home / ".local/share").c_str(), 1);
    settings::settings_store().forget();
  }
  ~HostDriver() {
    settings::settings_store().forget();
    // WebKit's network process may still be removing its own files: one gone under us is fine.
    std::error_code ec;
    if (!std::getenv("OVMAIL_KEEP_TEST_DIRS")) std::filesystem::remove_all(m_home, ec);
  }

  const std::filesystem::path& home() const { return m_home; }

  // Starts a host (website data under `web_data`, by default in HOME), runs `steps` on the
  // driver thread once "main" exists, and answers the host's exit code once the steps have
  // ended it (they end with exit()) or the time ran out.
  int run(std::function<void(HostDriver&)> steps, std::filesystem::path web_data = {}) {
    GtkHost::Options options;
    options.application_id = "fr.orvelo.mail2.test";
    options.single_instance = false;
    options.extension_dir = OVMAIL_BRIDGE_DIR;
    options.web_data_dir = web_data.empty() ? m_home / "webview" : web_data;
    GtkHost host(options);
    WorkerPool pool;
    app::App app(host, pool);
    m_host = &host;
    std::thread driver;
    m_loop_done = false;
    // The program's stop (jobs and pool) is the one below; the host's own part of it (the
    // composers' save, the windows) runs before, when asked.
    GtkHost::Stop stop;
    if (m_program_stop) stop = [](int) {};
    int code = host.run(
        app, {"orvelo-mail"},
        [&](const std::vector<std::string>& args) {
          if (m_program_setup) app::setup_app(app, args);
          driver = std::thread([this, steps] {
            try {
              steps(*this);
            } catch (const std::exception& e) {
              ADD_FAILURE() << e.what();
            }
            if (m_expect_exit) {
              if (desktoptest::eventually([this] { return m_loop_done.load(); })) return;
              ADD_FAILURE() << "the program did not end";
            }
            m_host->exit(m_expect_exit ? 99 : 0);
          });
        },
        stop);
    m_loop_done = true;
    if (driver.joinable()) driver.join();
    // As the program ends: the jobs (dialogs still open included) end within the grace period.
    app.jobs.stop();
    pool.stop();
    m_jobs_ended = app.jobs.join(std::chrono::steady_clock::now() + Jobs::kGrace);
    if (!m_jobs_ended) {
      // Destroying the App would wait for them for ever.
      std::fprintf(stderr, "FAIL: jobs still running %lld s after the end\n",
                   static_cast<long long>(Jobs::kGrace.count()));
      std::fflush(nullptr);
      std::_Exit(1);
    }
    m_host = nullptr;
    return code;
  }
  bool jobs_ended() const { return m_jobs_ended; }

  GtkHost& host() { return *m_host; }
  // The host starts as the program does: its set-up runs (identity, tray, the accounts'
  // watchers) before the steps.
  void use_program_setup() { m_program_setup = true; }
  // The host ends as the program does: the composers save, the windows close, then the stop.
  void use_program_stop() { m_program_stop = true; }
  // The steps end with the program ending itself; the driver only waits for that.
  void expect_exit() { m_expect_exit = true; }

  // Runs `work` on the main thread and waits for it.
  void on_main(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    m_host->post_to_main([work, done] {
      work();
      done->set_value();
    });
    if (finished.wait_for(kStepTime) != std::future_status::ready)
      throw std::runtime_error("main thread stuck");
  }

  // Runs `body` as an async function in the window's page; answers its value as JSON text.
  std::string page(const std::string& label, const std::string& body) {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    m_host->post_to_main([this, label, body, answer] {
      m_host->run_page_function(label, body, [answer](bool ok, std::string json) {
        answer->set_value({ok, std::move(json)});
      });
    });
    if (future.wait_for(kStepTime) != std::future_status::ready) {
      throw std::runtime_error("no answer from the page of " + label);
    }
    auto [ok, json] = future.get();
    if (!ok)
      throw std::runtime_error("page of " + label + " failed: " + json +
                               " in: " + body.substr(0, 80));
    return json;
  }

  // Waits until `condition` (an async function body) answers true in the window's page.
  bool wait_for(const std::string& label, const std::string& condition,
                std::chrono::milliseconds limit = desktoptest::kWaitLimit) {
    return desktoptest::eventually(
        [&] {
          try {
            return page(label, condition) == "true";
          } catch (const std::exception&) {
            return false;  // not loaded yet
          }
        },
        limit);
  }

  // Waits until the page of the window has loaded with the page's command layer.
  void wait_for_page(const std::string& label) {
    if (!wait_for(label, "return document.readyState === 'complete' && !!window.__ovmail")) {
      throw std::runtime_error("the page of " + label + " did not load");
    }
  }

  bool window_exists(const std::string& label) {
    bool exists = false;
    on_main([&] { exists = m_host->window_exists(label); });
    return exists;
  }

 private:
  static constexpr std::chrono::seconds kStepTime = desktoptest::kWaitLimit;
  std::filesystem::path m_home;
  GtkHost* m_host = nullptr;
  bool m_expect_exit = false;
  bool m_program_setup = false;
  bool m_program_stop = false;
  std::atomic<bool> m_loop_done = false;
  bool m_jobs_ended = false;
};

}  // namespace ovmail::host::gtk
