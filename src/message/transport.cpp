/*
 * Sends an outgoing message through the account's SMTP server and stores message bytes in one of
 * its IMAP folders. smtp_server builds the connection settings from the account, using
 * smtp_security to turn the stored security text into a mode. smtp_send checks the host first,
 * then converts the sender and each recipient with idn_address for the envelope. It applies both
 * limits and turns a reported failure into an Error. imap_append works on the slot's live session
 * and puts one prefix on each of its errors.
 */
#include "message/transport.h"

#include "core/error.h"
#include "core/pool.h"
#include "imap/command.h"
#include "mail/session.h"
#include "mime/idn.h"
#include "mime/unicode.h"

namespace ovmail::message {

net::SmtpSecurity smtp_security(std::string_view text) {
  const std::string upper = mime::upper_case(text);
  if (upper == "NONE") return net::SmtpSecurity::None;
  if (upper == "STARTTLS") return net::SmtpSecurity::StartTls;
  // Any other text falls here, including an empty one; for example "starttls" upper-cases to
  // "STARTTLS" and takes the branch above.
  return net::SmtpSecurity::Tls;
}

net::SmtpServer smtp_server(const settings::Account& account, std::chrono::milliseconds timeout) {
  net::SmtpServer server;
  server.host = account.smtpHost;
  server.port = account.smtpPort;
  server.security = smtp_security(account.smtpSecurity);
  server.username = account.username;
  server.password = account.password;
  server.timeout = timeout;
  return server;
}

void smtp_send(const settings::Account& account, const OutgoingMessage& message,
               std::stop_token stop, const SendLimits& limits) {
  // The host is checked before any address is converted, and its text is thrown without the "Envoi
  // impossible" prefix.
  if (auto problem = net::smtp_host_problem(account.smtpHost)) throw Error(*problem);
  net::SmtpEnvelope envelope{mime::idn_address(message.from), {}};
  for (const std::string& recipient : message.recipients) {
    envelope.recipients.push_back(mime::idn_address(recipient));
  }
  net::SmtpServer server = smtp_server(account, limits.answer);
  server.data_end_timeout = limits.data_end;
  WorkerPool::PeerWait waiting;
  // An empty result means the server accepted the message; otherwise it holds the text that goes
  // after the prefix.
  const auto failure = net::smtp_transfer(server, envelope, message.text, std::move(stop));
  if (failure) throw Error("Envoi impossible : " + *failure);
}

void imap_append(mail::AccountSlot& slot, const std::string& folder, std::string_view flags,
                 std::string_view bytes) {
  imap::Client& session = mail::live_session(slot);
  const std::string prefix = "Dépôt dans « " + folder + " » : ";
  // The folder name must be quotable, or it fails with the prefix before any APPEND is sent.
  if (auto quoted = imap::quote(folder); !quoted) {
    throw Error(prefix + quoted.error().text());
  }
  auto appended = session.append(folder, flags, bytes);
  if (!appended) {
    throw Error(prefix + appended.error().text());
  }
}

}  // namespace ovmail::message
