#include "app/setup.h"

#include <string_view>

#include "app/account_sync.h"
#include "app/config/config.h"
#include "app/dispatcher.h"
#include "app/notifications.h"
#include "app/stale_files.h"
#include "app/window_events.h"
#include "calendar/event_commands.h"
#include "calendar/reminders.h"
#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/pool.h"
#include "mail/cache.h"
#include "message/private_temp.h"
#include "message/send.h"
#include "settings/store.h"

namespace ovmail::app {

platform::WindowSpec main_window_spec() {
  return {"main", "index.html", std::string(kProductName), 1400, 860, 900, 560, false};
}

void open_log_file() {
  try {
    create_private_dirs(data2_dir());
  } catch (const Error& e) {
    log_warning(std::string("no log file: ") + e.what());
    return;
  }
  set_log_file(data2_dir() / "ovmail.log", 1024 * 1024);
}

bool started_minimized(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--minimized") return true;
  }
  return false;
}

namespace {

// Written at every start, so that a damaged or older icon file is replaced; failures only
// cost the notifications their icon.
std::filesystem::path write_notification_icon() {
  std::filesystem::path path = data2_dir() / "icon.png";
  try {
    create_private_dirs(path.parent_path());
    auto icon = app_icon_png();
    write_file_atomic(path, {reinterpret_cast<const char*>(icon.data()), icon.size()}, 0644);
  } catch (const std::exception&) {
  }
  return path;
}

}  // namespace

void setup_app(App& app, const std::vector<std::string>& args) {
  platform::Host& host = app.host;

  // The older program started with the session under its own entry: ours takes its place.
  // Until ours is written the older one stays, so that the user keeps starting with the session;
  // the next start tries again.
  if (host.legacy_autostart_exists()) {
    try {
      host.set_autostart(true);
      host.remove_legacy_autostart();
    } catch (const std::exception& e) {
      log_warning(std::string("start with the session not moved to our entry: ") + e.what());
    }
  }

  host.register_app_identity(kProductName, write_notification_icon());

  host.create_tray(
      std::string(kProductName), {{"open", "Ouvrir ORVELO Mail"}, {"quit", "Quitter"}},
      [&host](std::string_view id) { on_tray_menu_event(host, id); },
      [&host](const platform::TrayIconEvent& event) { on_tray_icon_event(host, event); });

  if (started_minimized(args) && host.window_exists("main")) put_main_away(host);

  start_backend(app);
}

void start_backend(App& app) {
  // What a killed earlier run left half-written goes before anything reads the data folder.
  remove_stale_temporary_files();
  mail::drop_caches_named_the_older_way();
  sync_engine_accounts(app);
  // The Sent copies and draft removals of mail sent before the last end that it left undone.
  message::resume_after_send(app.engine, app.pool, app.host, app.jobs, app.after_send,
                             app.pool.stop_token());
  // Attachments of earlier runs; a folder removal has no place on the main loop.
  app.pool.submit([] { message::remove_old_private_files(); });
}

void start_reminders(App& app) {
  // A job for the life of the process: the program's stop ends it within a second.
  app.jobs.start("reminders", [&app](std::stop_token stop) {
    calendar::SystemReminderClock clock;
    calendar::ReminderServices services;
    services.own_emails = [&app] { return calendar::own_account_emails(app.engine); };
    services.notify = [&app](const calendar::Reminder& reminder) {
      show_notification(
          app, {reminder.title, reminder.body, std::nullopt, settings::load_settings().sound});
    };
    calendar::run_reminders(stop, clock, services);
  });
}

}  // namespace ovmail::app
