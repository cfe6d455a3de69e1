#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1, over TLS with a certificate of TestCa::shared() (or
// in clear), for the tests of everything that speaks HTTP. Each request is answered by the
// test's function, on a thread of the connection's own; every request is recorded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovmail::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // the path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  // The first value of a header, its name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Bytes of a body, sent after a pause.
struct HttpPiece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

struct FakeHttpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent in these pieces, each written on its own (and flushed) after its pause.
  std::vector<HttpPiece> body;
  enum class Framing {
    Length,   // Content-Length (the sum of the pieces)
    Chunked,  // one chunk per piece
    Close,    // the body ends when the connection does
  };
  Framing framing = Framing::Close;
  // After the pieces, this one again and again until the client goes away.
  std::optional<HttpPiece> endless;
  // Reads the request and answers nothing until the client goes away.
  bool silent = false;
  // Drops the connection after the pieces, before the body's announced end.
  bool cut_short = false;

  // A whole answer in one piece.
  static FakeHttpAnswer text(int status, std::string body,
                             std::string content_type = "application/json");
};

struct FakeHttpOptions {
  bool tls = true;
  // Names in the server's certificate; others than localhost and 127.0.0.1 make a certificate
  // that does not fit the address the client dials.
  std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
  // A certificate from an authority the clients do not trust.
  bool untrusted = false;
  // Accepts connections but never reads nor writes a byte (not even the TLS handshake).
  bool mute = false;
};

class FakeHttpServer {
 public:
  using Responder = std::function<FakeHttpAnswer(const RecordedRequest&)>;
  explicit FakeHttpServer(Responder responder, FakeHttpOptions options = {});
  // The same answer to every request.
  explicit FakeHttpServer(FakeHttpAnswer answer, FakeHttpOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" + path (http:// without TLS).
  std::string url(std::string_view path = "/") const;
  std::vector<RecordedRequest> requests() const;
  int connections() const;
  // Waits until `count` connections have ended (their client gone or dropped); false when that
  // takes longer than `limit`.
  bool wait_until_closed(int count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace ovmail::testsupport
