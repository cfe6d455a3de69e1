#include "app/account_sync.h"

#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "app/dispatcher.h"
#include "app/notifications.h"
#include "mail/cache.h"
#include "mail/engine.h"
#include "mail/job.h"
#include "mail/watcher.h"
#include "platform/host.h"
#include "settings/account_commands.h"
#include "settings/accounts.h"
#include "settings/events.h"

namespace ovmail::app {

void sync_engine_accounts(App& app) {
  // account_save on the main loop and account_delete on a worker may both get here; the read
  // and the rebuild go together, so the Engine ends on the newest accounts.
  std::lock_guard lock(app.accounts_sync);
  std::vector<settings::Account> accounts = settings::load_accounts();
  std::unordered_set<std::string> kept;
  for (const settings::Account& account : accounts) kept.insert(account.id);
  const std::vector<settings::Account> before = app.engine.accounts();
  app.engine.rebuild(std::move(accounts), [&app](const settings::Account& account) {
    return app.job_starter.start("watcher " + account.id,
                                 [&app, account](const mail::JobContext& job) {
                                   mail::watch_inbox(job, account, watcher_services(app));
                                 });
  });
  // The rebuild stopped a removed account's watcher and commands; its other jobs end too.
  for (const settings::Account& account : before) {
    if (!kept.contains(account.id)) app.job_starter.stop_group(mail::account_group(account.id));
  }
}

void accounts_changed(App& app) {
  sync_engine_accounts(app);
  settings::emit_settings_changed(app.host, "accounts");
}

void account_delete(App& app, std::string id, Completion done) {
  app.pool.submit([&app, id = std::move(id), done] {
    done.answer([&] {
      if (settings::account_delete(id)) remove_account_cache(id);
      accounts_changed(app);
      return Json();
    });
  });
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
