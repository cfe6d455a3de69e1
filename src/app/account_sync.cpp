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
  // account_save on the main loop and account_delete on a worker may both get here; the read
  // and the rebuild go together, so the Engine ends on the newest accounts.
  std::lock_guard lock(app.accounts_sync);
  // New-mail watchers are not started yet: the slots and accounts are rebuilt alone.
  app.engine.rebuild(settings::load_accounts(), {});
}

void accounts_changed(App& app) {
  sync_engine_accounts(app);
  settings::emit_settings_changed(app.host, "accounts");
}

void remove_account_cache(const std::string& id) {
  // The folder name is never "", "." or ".." and holds no "/": checked again here, because
  // a mistake would remove the whole cache or the settings beside it.
  const std::string name = mail::account_cache_name(id);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
  std::error_code ignored;
  std::filesystem::remove_all(mail::account_cache_dir(id), ignored);
}

}  // namespace ovmail::app
