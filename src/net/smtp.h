#pragma once

// The SMTP client: one connection per call, on libcurl. Sends one message to its envelope, or
// checks that a server can be reached and logged in to. Texts of failures are French, with the
// server's own answer in brackets when it gave one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::net {

enum class SmtpSecurity {
  None,      // plain from start to end
  StartTls,  // plain, then STARTTLS, which the server must offer
  Tls,       // encrypted from the first byte
};

struct SmtpServer {
  std::string host;
  std::uint16_t port = 0;
  SmtpSecurity security = SmtpSecurity::Tls;
  // Always given: a server that offers neither PLAIN nor LOGIN cannot be used.
  std::string username;
  std::string password;
  // Connecting and the greeting, each command's whole answer, and any stall while sending.
  std::chrono::milliseconds timeout{60'000};
  // The whole answer to the end of the data, from its last byte: servers scan a message before
  // they take it, and RFC 5321 gives them 10 minutes.
  std::chrono::milliseconds data_end_timeout{600'000};
};

// Why a host cannot be used (a name that would change the connection's address, or that
// certificates cannot name); nothing when it can.
std::optional<std::string> smtp_host_problem(std::string_view host);

// The envelope and the message's text (CRLF line ends; dots are stuffed here).
struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> recipients;
};

// Sends the message: nothing on success, else the failure's text. The message is never sent in
// clear when the security asks for TLS, and never without a login. A stop request ends the
// conversation within a second. A 250 to the end of the data is a success whatever follows, and
// the answer to the goodbye after it is waited a second at most; a refusal names the server's
// answer, its lines joined (and the recipient it refused); a failure after the end of the data
// says that the message may have left. An address that is not ASCII goes only to a
// server that offers SMTPUTF8.
std::optional<std::string> smtp_transfer(const SmtpServer& server, const SmtpEnvelope& envelope,
                                         std::string_view message, std::stop_token stop = {});

// Connects, secures, logs in, sends NOOP and QUIT.
struct SmtpCheck {
  enum class Verdict { Ok, NoopRefused, Failed };
  Verdict verdict = Verdict::Failed;
  std::string error;  // for Failed
};
SmtpCheck smtp_check(const SmtpServer& server, std::stop_token stop = {});

}  // namespace ovmail::net
