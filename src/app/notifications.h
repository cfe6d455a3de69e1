#pragma once

#include <optional>

#include "mail/watcher.h"

namespace ovmail::platform {
class Host;
}

namespace ovmail::app {

struct App;

// Shows one desktop notification through the host; activating it calls
// on_notification_activated with its target. Failures are the host's to swallow.
void show_notification(App& app, mail::Notice notice);

// On the main thread, when the user activates a notification: the main window comes to the
// front and, when the notification names a message, the main window hears "open-message".
void on_notification_activated(platform::Host& host,
                               const std::optional<mail::OpenMessageTarget>& target);

// What the watchers are handed: the written-to senders and the notifications.
mail::WatcherServices watcher_services(App& app);

}  // namespace ovmail::app
