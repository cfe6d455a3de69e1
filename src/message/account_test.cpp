/*
 * Checks an unsaved account form in order: validation, an IMAP login and logout, then an SMTP host
 * check and SMTP check. The first failure ends it with an Error whose prefix names the failing
 * side.
 */
#include "message/account_test.h"

#include "core/error.h"
#include "core/pool.h"
#include "imap/client.h"
#include "mail/session.h"
#include "message/transport.h"
#include "settings/account_commands.h"
#include "settings/accounts.h"

namespace ovmail::message {

std::string account_test(const settings::AccountCfg& form, const std::stop_token& stop,
                         const AccountTestLimits& limits) {
  settings::validate_account_form(form);
  // Both servers may keep silent up to their deadlines.
  WorkerPool::PeerWait waiting;
  // Sealed and opened again, as a saved account would be.
  const settings::Account account =
      settings::account_from_cfg(settings::account_cfg_from_form(form), 0);

  auto imap = mail::imap_connect(account, limits.imap, stop);
  if (!imap) throw Error("Réception (IMAP) : " + imap.error());
  (void)(*imap)->logout();
  imap->reset();

  if (auto problem = net::smtp_host_problem(account.smtpHost)) throw Error(*problem);
  const net::SmtpCheck check = net::smtp_check(smtp_server(account, limits.smtp), stop);
  switch (check.verdict) {
    case net::SmtpCheck::Verdict::Ok:
      return std::string(kAccountTestPassed);
    case net::SmtpCheck::Verdict::NoopRefused:
      throw Error("Envoi (SMTP) : le serveur ne répond pas correctement.");
    // Leaves the switch for the throw below, which carries the check's own error text.
    case net::SmtpCheck::Verdict::Failed:
      break;
  }
  throw Error("Envoi (SMTP) : " + check.error);
}

}  // namespace ovmail::message
