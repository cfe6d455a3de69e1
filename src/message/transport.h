#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "message/outgoing.h"
#include "net/smtp.h"
#include "settings/account.h"

namespace ovmail::mail {
struct AccountSlot;
}

// How a message leaves: to the account's SMTP server, and into one of its IMAP folders.
namespace ovmail::message {

inline constexpr std::chrono::milliseconds kSendTimeout{60'000};

// The waits of one send, each for a whole answer: every command's, and the answer to the end of
// the data, which RFC 5321 bounds at 10 minutes (servers scan what they take before they answer).
struct SendLimits {
  std::chrono::milliseconds answer = kSendTimeout;
  std::chrono::milliseconds data_end{600'000};
};

// "NONE" plain, "STARTTLS" upgraded, anything else TLS from the first byte; compared after
// upper-casing.
net::SmtpSecurity smtp_security(std::string_view text);

// The account's SMTP server with its login; the port is used as stored in every mode.
net::SmtpServer smtp_server(const settings::Account& account, std::chrono::milliseconds timeout);

// Sends the message over the account's SMTP server; takes no lock. The envelope's domains go
// in A-labels, as the headers name them. Throws ovmail::Error: "Envoi impossible : {}", or the
// client's text alone for a host that cannot be used.
void smtp_send(const settings::Account& account, const OutgoingMessage& message,
               std::stop_token stop = {}, const SendLimits& limits = {});

// Stores the bytes in `folder` with `flags` ("(\Seen)") on the slot's live session (inside
// with_session).
// The caller holds the slot. Throws ovmail::Error: the connection's texts, or
// "Dépôt dans « {} » : {}"; on any failure the session is dropped.
void imap_append(mail::AccountSlot& slot, const std::string& folder, std::string_view flags,
                 std::string_view bytes);

}  // namespace ovmail::message
