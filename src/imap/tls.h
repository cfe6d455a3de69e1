#pragma once

// TCP with a time limit, then implicit TLS (OpenSSL 3) with the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and host-name or IP verification always on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "imap/result.h"
#include "imap/stream.h"

namespace ovmail::imap {

struct ConnectOptions {
  // Resolution and TCP connect together.
  std::chrono::milliseconds connect_timeout{20'000};
  // The TLS handshake; reads and writes afterwards take their limit from the client.
  std::chrono::milliseconds handshake_timeout{60'000};
  // A stop request shuts the socket, which ends the connect or the handshake at once.
  std::stop_token stop;
};

struct ConnectFailure {
  enum class Kind {
    TimedOut,     // the connect limit passed during resolution or connect, or the handshake
                  // limit while the server kept silent
    Failed,       // resolution or connect failed; text is the system's
    InvalidName,  // the host is neither a DNS name nor an IP address literal
    Tls           // the handshake failed; text is the TLS layer's
  };
  Kind kind = Kind::Failed;
  std::string text;
  bool operator==(const ConnectFailure&) const = default;
};

// Whether the host can name a TLS server: a DNS name or an IP address literal.
bool is_tls_server_name(std::string_view host);

Result<std::unique_ptr<Stream>, ConnectFailure> connect_tls(const std::string& host,
                                                            std::uint16_t port,
                                                            const ConnectOptions& options = {});

}  // namespace ovmail::imap
