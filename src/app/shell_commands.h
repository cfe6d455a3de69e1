#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/host.h"

namespace ovmail::mail {
class Engine;
}

namespace ovmail::app {

// The accounts as the interface lists them: id, name, email, displayName, signature, color.
Json accounts(const mail::Engine& engine);

// The settings window at `tab` ("accounts" when none): shown and focused when it exists, and
// told the tab through "settings-tab"; else created, the tab in its address. Main thread.
// Fails with the host's text when the window cannot be created.
Json open_settings(platform::Host& host, const platform::Caller& caller,
                   const std::optional<std::string>& tab);
platform::WindowSpec settings_window_spec(std::string_view tab);

// The native folder dialog "Choisir un dossier", opened in `start` when that is an existing
// folder; the chosen folder's path, or null when cancelled. Runs on a dialog thread.
Json pick_folder(platform::Desktop& host, const std::optional<std::string>& start);

// Shows a folder in the file manager. Only an existing folder is handed to the system: any
// other path (a file would be run or opened by its default program) fails with the system's
// text for it.
Json open_folder(platform::Desktop& host, const std::string& path);

// Whether the program starts with the session; false also when that cannot be told.
bool autostart_get(platform::Session& session);

// Prints the page of the calling window.
Json print_window(platform::Windows& host, std::string_view caller);

}  // namespace ovmail::app
