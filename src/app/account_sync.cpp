#include "app/account_sync.h"

#include <filesystem>
#include <mutex>

#include "app/dispatcher.h"
#include "app/notifications.h"
#include "mail/cache.h"
#include "mail/engine.h"
#include "mail/watcher.h"
#include "platform/host.h"
#include "settings/accounts.h"
#include "settings/events.h"

namespace ovmail::app {

void sync_engine_accounts(App& app) {
  // account_save on the main loop and account_delete on a worker may both get here; the read
  // and the rebuild go together, so the Engine ends on the newest accounts.
  std::lock_guard lock(app.accounts_sync);
  app.engine.rebuild(settings::load_accounts(), [&app](const settings::Account& account) {
    return app.background.start("watcher " + account.id, [&app, account](const mail::Job& job) {
      mail::watch_inbox(job, account, watcher_services(app));
    });
  });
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
