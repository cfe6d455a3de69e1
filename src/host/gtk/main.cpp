// orvelo-mail: the desktop program.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "core/guard.h"
#include "core/paths.h"
#include "core/pool.h"
#include "host/gtk/gtk_host.h"

namespace {

// WebKit loads the page's bridge from the folder beside the program.
std::filesystem::path bridge_dir() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path(ec) : program.parent_path()) / "webkit-extension";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::signal(SIGPIPE, SIG_IGN);
  // The window class names the desktop entry, which gives windows and notifications their icon.
  const std::string id(ovmail::app::kIdentifier);
  g_set_prgname(id.c_str());
  g_set_application_name(std::string(ovmail::app::kProductName).c_str());

  ovmail::host::gtk::GtkHost::Options options;
  options.application_id = id;
  options.extension_dir = bridge_dir();
  options.web_data_dir = ovmail::data2_dir() / "webview";
  ovmail::app::open_log_file();
  ovmail::host::gtk::GtkHost host(options);
  ovmail::WorkerPool pool;
  ovmail::app::App app(host, pool);
  // SIGTERM and SIGINT end the program as "Quitter" does: its jobs stop before it goes, so that
  // a backup puts only whole files in place and removes the one it was writing.
  for (const int number : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        number,
        [](gpointer data) -> gboolean {
          ovmail::guarded("stop signal",
                          [data] { static_cast<ovmail::host::gtk::GtkHost*>(data)->exit(0); });
          return G_SOURCE_CONTINUE;
        },
        &host);
  }
  // The jobs and commands end, or are left behind within the grace period, before anything
  // they use goes; the host keeps the program's name until then, so that a start meanwhile
  // waits for the end instead of running a second back end on the same data folder.
  int code = host.run(
      app, args,
      [&app](const std::vector<std::string>& start_args) {
        ovmail::app::setup_app(app, start_args);
        ovmail::app::start_reminders(app);
      },
      [&app](int exit_code) { ovmail::app::stop_background(app, exit_code); });
  std::fflush(nullptr);
  std::_Exit(code);
}
