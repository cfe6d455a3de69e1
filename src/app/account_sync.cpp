#include "app/account_sync.h"

#include <filesystem>
#include <mutex>

#include "app/dispatcher.h"
#include "mail/cache.h"
#include "mail/engine.h"
#include "platform/host.h"
#include "settings/accounts.h"
#include "settings/events.h"

namespace ovmail::app {

void sync_engine_accounts(App& app) {
  // New-mail watchers are not started yet: the slots and accounts are rebuilt alone.
  app.engine.rebuild(settings::load_accounts(), {});
}

void accounts_changed(App& app) {
  sync_engine_accounts(app);
  settings::emit_settings_changed(app.host, "accounts");
}

void remove_account_cache(const std::string& id) {
  // The sanitised name holds no "/", so any other name is a folder directly inside the cache.
  const std::string name = mail::sanitize_file_name(id);
  if (name.empty() || name == "." || name == "..") return;
  std::error_code ignored;
  std::filesystem::remove_all(mail::account_cache_dir(id), ignored);
}

}  // namespace ovmail::app
