/*
 * Bridges the watchers and reminders to the host's desktop notifications. Activation brings up the
 * main window and, for a message, sends "open-message" to that window alone.
 */
#include "app/notifications.h"

#include "app/dispatcher.h"
#include "app/window_events.h"
#include "message/address_lists.h"
#include "platform/host.h"

namespace ovmail::app {

void show_notification(App& app, mail::Notice notice) {
  platform::Notification shown;
  shown.title = std::move(notice.title);
  shown.body = std::move(notice.body);
  shown.sound = notice.sound;
  // The host is captured by reference, so it must outlive any notification still shown. The target
  // is moved into the callback.
  shown.on_activate = [&host = app.host, target = std::move(notice.target)] {
    on_notification_activated(host, target);
  };
  app.host.notify(std::move(shown));
}

void on_notification_activated(platform::Host& host,
                               const std::optional<mail::OpenMessageTarget>& target) {
  show_main_window(host);
  // Without a target only the window is shown; with one, the main window alone hears
  // "open-message".
  if (target) host.emit_to("main", "open-message", dump_json(mail::open_message_json(*target)));
}

mail::WatcherServices watcher_services(App& app) {
  return {message::load_written_set,
          [&app](mail::Notice notice) { show_notification(app, std::move(notice)); }};
}

}  // namespace ovmail::app
