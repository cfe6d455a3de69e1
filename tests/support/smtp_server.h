#pragma once

// A real SMTP server for tests: Debian's aiosmtpd (tests/support/smtp_server.py) on 127.0.0.1,
// with a certificate of TestCa::shared() for STARTTLS and implicit TLS. It records every message
// it accepts and every login attempt.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovmail::testsupport {

struct SmtpServerOptions {
  enum class Mode { Plain, StartTls, Tls };
  Mode mode = Mode::Tls;
  std::string user = "me";
  std::string password = "secret";
  bool auth = true;          // false: the server offers no login at all
  bool refuse_noop = false;  // NOOP answered 502
  bool hold = false;         // a message is answered only after release()
  // The answer to the end of the data comes this long after it (servers that scan mail).
  std::chrono::milliseconds answer_after{0};
  bool drop_after_data = false;        // the message is kept, the connection closed unanswered
  std::string refuse_recipient{};      // RCPT TO this address: "550 5.1.1 <address> unknown user"
  bool refuse_data = false;            // DATA: "554 5.7.1 Message refused by policy"
  std::vector<std::string> refusal{};  // DATA refused with these lines, each after "554"
  std::size_t size = 0;                // the SIZE offered and enforced; 0: aiosmtpd's 32 MiB
  bool smtputf8 = true;                // SMTPUTF8 offered
  std::string silent_at{};             // "MAIL", "RCPT", "DATA" or "QUIT": never answered
  // The first answer to "MAIL", or to the end of the data ("."), is held as long as the client
  // stays: a "250-" line, or one byte of one, every `trickle_every`.
  std::string trickle_at{};
  std::chrono::milliseconds trickle_every{1'000};
  bool trickle_bytes = false;
  // A message's data is read 64 KiB every quarter of a second for this long from DATA, through
  // a small receive buffer, then at full speed.
  std::chrono::milliseconds read_slowly{0};
};

struct ReceivedMail {
  std::string from;
  std::vector<std::string> to;
  std::string data;  // the DATA bytes as received
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpServerOptions options = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  std::uint16_t port() const { return m_port; }
  // The messages accepted so far, in order.
  std::vector<ReceivedMail> received() const;
  // Waits until at least `count` messages were accepted; false when `limit` passed first.
  bool wait_for(std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // With `hold`: waits until a message's data has come (false when `limit` passed first), then
  // lets the server accept it.
  bool wait_holding(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void release() const;
  // With `read_slowly`: whether its time ended while the data still came.
  bool outlasted_slow_read() const;
  // "ok NAME" or "refused NAME" per login attempt.
  std::vector<std::string> logins() const;

 private:
  std::filesystem::path m_dir;
  pid_t m_pid = -1;
  int m_stdin = -1;
  std::uint16_t m_port = 0;
};

}  // namespace ovmail::testsupport
