/*
 * Runs a loopback HTTP/1.1 server for tests, in clear or over TLS with a certificate from a test
 * CA. The constructor loads the certificate, starts listening and starts an acceptor thread. That
 * thread gives each accepted connection its own worker, which runs serve: first the TLS handshake,
 * then converse. converse reads one request head and body, records the request and asks the
 * responder for a FakeHttpAnswer. It then writes the answer piece by piece, with pauses, chunked
 * or length framing, an endless tail, a short body or silence. The workers share State under its
 * mutex: the recorded requests, the open sockets and the counts of connections made and closed.
 * The destructor stops everything and joins every thread.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/test_ca.h"

namespace ovmail::testsupport {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A request head that grows past 1 MiB without its blank line ends the conversation with no
// answer.
constexpr std::size_t kMaxRequestHead = 1 << 20;

}  // namespace

// Matches names without regard to case and returns the first match, so "content-length" finds
// "Content-Length".
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

FakeHttpAnswer FakeHttpAnswer::text(int status, std::string body, std::string content_type) {
  FakeHttpAnswer answer;
  answer.status = status;
  // Only 200 gets the reason "OK"; every other status gets "Status". The body is a single piece
  // with no pause.
  answer.reason = status == 200 ? "OK" : "Status";
  answer.headers = {{"Content-Type", std::move(content_type)}};
  answer.body = {{std::move(body), {}}};
  answer.framing = Framing::Length;
  return answer;
}

// Is shared by the acceptor and the worker threads; it lives behind m_state, so its address stays
// fixed while the threads refer to it.
struct FakeHttpServer::State {
  Responder responder;
  FakeHttpOptions options;
  int listener = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  // Is read by every polling loop without the mutex, so setting it ends each loop within one 20 ms
  // slice.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable closed_changed;
  std::vector<RecordedRequest> requests;
  // Holds the sockets still being served, so the destructor can shut them down and unblock their
  // workers.
  std::set<int> open_fds;
  int connections = 0;
  int closed = 0;
  std::thread acceptor;
  std::vector<std::thread> workers;

  struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    // Holds the bytes read so far; converse erases the request head and its blank line once they
    // are parsed.
    std::string buffer;
  };

  void accept_loop();
  void serve(int fd);
  void converse(Peer& peer);
  bool read_more(Peer& peer);
  bool send(Peer& peer, std::string_view bytes);
  // Waits `pause`; false when the server stops or the client went away meanwhile.
  bool wait(Peer& peer, std::chrono::milliseconds pause);
  void wait_for_client_to_go(Peer& peer, std::chrono::milliseconds limit);
};

// Polls in 20 ms slices so that a stop is noticed. Bytes that OpenSSL has already decrypted do not
// show on the socket, so the poll is skipped when SSL_pending reports some. Returns true after one
// read of up to 16 KiB; it returns false on close, on error or on stop.
bool FakeHttpServer::State::read_more(Peer& peer) {
  while (!stopping.load()) {
    if (!(peer.ssl && SSL_pending(peer.ssl) > 0)) {
      pollfd waiting{peer.fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, 20);
      if (ready == 0) continue;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
    }
    char chunk[16384];
    const int n = peer.ssl ? SSL_read(peer.ssl, chunk, sizeof chunk)
                           : static_cast<int>(::recv(peer.fd, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    peer.buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

bool FakeHttpServer::State::send(Peer& peer, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (peer.ssl) return SSL_write(peer.ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  // Plain sockets can accept only part of the bytes, so the loop resends the rest; MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE.
  while (!bytes.empty()) {
    const ssize_t n = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sleeps in slices of at most 20 ms while watching for the peer to hang up. For example, a 50 ms
// pause polls for 20, 20 and then 10 ms.
bool FakeHttpServer::State::wait(Peer& peer, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  do {
    if (stopping.load()) return false;
    pollfd waiting{peer.fd, POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int slice = static_cast<int>(std::clamp<long long>(left.count(), 0, 20));
    if (::poll(&waiting, 1, slice) > 0 &&
        (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return false;
    }
  } while (std::chrono::steady_clock::now() < until);
  return !stopping.load();
}

// Reads and discards whatever the client sends. It returns when the client closes, on an error, at
// the limit or on stop, which keeps the connection open until then.
void FakeHttpServer::State::wait_for_client_to_go(Peer& peer, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < until) {
    pollfd waiting{peer.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    if (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
    char chunk[4096];
    const int n = peer.ssl ? SSL_read(peer.ssl, chunk, sizeof chunk)
                           : static_cast<int>(::recv(peer.fd, chunk, sizeof chunk, 0));
    if (n <= 0) return;
  }
}

// Handles exactly one request per connection; every answer says Connection: close.
void FakeHttpServer::State::converse(Peer& peer) {
  std::size_t end;
  while ((end = peer.buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!peer.buffer.empty() && !std::isupper(static_cast<unsigned char>(peer.buffer[0]))) {
      // Not HTTP (a TLS handshake, say): refused in clear, as web servers do.
      send(peer, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (peer.buffer.size() > kMaxRequestHead || !read_more(peer)) return;
  }
  RecordedRequest request;
  const std::string head = peer.buffer.substr(0, end);
  // Erases the head and the four bytes of the blank line, so the buffer now starts at the body.
  peer.buffer.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // "GET /a HTTP/1.1" splits at its two spaces into the method "GET" and the target "/a".
  const std::size_t first = request_line.find(' ');
  const std::size_t second = request_line.find(' ', first + 1);
  request.method = request_line.substr(0, first);
  request.target = request_line.substr(first + 1, second - first - 1);
  // Reads each line after the request line; the last one runs to the end of the head. Lines
  // without a colon are skipped, and only leading spaces are trimmed from the value.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  // Answers 100 Continue before reading the body, so that a client waiting for it goes on to send
  // the body.
  if (lower(request.header("expect").value_or("")) == "100-continue") {
    if (!send(peer, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  // A missing Content-Length counts as an empty body.
  const std::size_t length = std::stoull(request.header("content-length").value_or("0"));
  while (peer.buffer.size() < length) {
    if (!read_more(peer)) return;
  }
  request.body = peer.buffer.substr(0, length);
  {
    // The request is recorded before the responder runs, so requests() lists it even when the
    // answer fails or stays silent.
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  FakeHttpAnswer answer;
  try {
    answer = responder(request);
  } catch (const std::exception& e) {
    // An exception from the responder becomes a 500 with the exception's message as a plain-text
    // body.
    answer = FakeHttpAnswer::text(500, e.what(), "text/plain");
  }
  if (answer.silent) {
    // A silent answer sends no bytes at all and holds the connection until the client leaves, the
    // hour runs out or the server stops.
    wait_for_client_to_go(peer, std::chrono::hours(1));
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  using Framing = FakeHttpAnswer::Framing;
  if (answer.framing == Framing::Length) {
    std::size_t total = 0;
    for (const HttpPiece& piece : answer.body) total += piece.bytes.size();
    // Announces 1000 bytes more than are sent, so the client sees a short body: pieces of 3 and 4
    // bytes give Content-Length 1007.
    if (answer.cut_short) total += 1000;
    out += "Content-Length: " + std::to_string(total) + "\r\n";
  } else if (answer.framing == Framing::Chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!send(peer, out)) return;
  const auto send_piece = [&](const HttpPiece& piece) {
    // Each piece waits for its own pause first and is dropped if the client left or the server is
    // stopping.
    if (piece.pause.count() > 0 && !wait(peer, piece.pause)) return false;
    if (stopping.load()) return false;
    if (answer.framing == Framing::Chunked) {
      if (piece.bytes.empty()) return true;  // an empty chunk would end the body
      char size[32];
      // The chunk size is written in hex: a 26-byte piece is sent as "1a\r\n", then the bytes,
      // then CRLF.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes.size());
      return send(peer, size + piece.bytes + "\r\n");
    }
    return send(peer, piece.bytes);
  };
  for (const HttpPiece& piece : answer.body) {
    if (!send_piece(piece)) return;
  }
  if (answer.endless) {
    // Repeats the piece until sending fails, the client leaves or the server stops; no final chunk
    // is ever sent.
    while (send_piece(*answer.endless)) {
    }
    return;
  }
  // A short body also ends without a final chunk, a TLS close or a half-close.
  if (answer.cut_short) return;
  if (answer.framing == Framing::Chunked && !send(peer, "0\r\n\r\n")) return;
  // Sends the TLS close alert and then closes only the write side. The client can still read to
  // the end while the server waits up to 5 s for it to close first.
  if (peer.ssl) SSL_shutdown(peer.ssl);
  ::shutdown(peer.fd, SHUT_WR);
  wait_for_client_to_go(peer, std::chrono::seconds(5));
}

void FakeHttpServer::State::serve(int fd) {
  Peer peer;
  peer.fd = fd;
  // A mute server does no TLS handshake and reads no request; it only holds the connection.
  if (options.mute) {
    wait_for_client_to_go(peer, std::chrono::hours(1));
  } else {
    bool ready = true;
    if (ctx) {
      peer.ssl = SSL_new(ctx);
      SSL_set_fd(peer.ssl, fd);
      ready = SSL_accept(peer.ssl) == 1;
      // Clears this thread's OpenSSL error queue, so a failed handshake leaves nothing behind for
      // later calls on the same thread.
      ERR_clear_error();
    }
    if (ready) converse(peer);
  }
  if (peer.ssl) SSL_free(peer.ssl);
  {
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    ::close(fd);
    ++closed;
  }
  closed_changed.notify_all();
}

void FakeHttpServer::State::accept_loop() {
  while (!stopping.load()) {
    pollfd waiting{listener, POLLIN, 0};
    // The 20 ms poll lets the loop notice a stop without a blocking accept.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex);
    ++connections;
    open_fds.insert(fd);
    // The worker is added under the lock, so the destructor, which joins workers only after the
    // acceptor has ended, sees every worker.
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

// The untrusted case uses a second CA, made once per process in its own temporary folder, so
// clients that trust only the shared CA reject it. The default names reuse the shared localhost
// certificate. Any other names get a fresh certificate whose stem "httpN" comes from a
// process-wide counter, so that no two servers share file names.
FakeHttpServer::FakeHttpServer(Responder responder, FakeHttpOptions options)
    : m_state(std::make_unique<State>()) {
  // Writes go through OpenSSL on a plain socket: a client that went away must not end the test
  // process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  State& s = *m_state;
  s.responder = std::move(responder);
  s.options = std::move(options);
  if (s.options.tls) {
    const TestCa& ca = TestCa::shared();
    CertificateFiles files;
    static std::atomic<int> counter{0};
    const std::string stem = "http" + std::to_string(++counter);
    if (s.options.untrusted) {
      static const std::filesystem::path dir = make_temp_dir("ovmail-untrusted-ca");
      static const TestCa other = TestCa::create(dir);
      files = other.issue(dir, stem, s.options.certificate_names);
    } else if (s.options.certificate_names == std::vector<std::string>{"localhost", "127.0.0.1"}) {
      files = ca.localhost();
    } else {
      files = ca.issue(ca.dir(), stem, s.options.certificate_names);
    }
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(s.ctx, files.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake HTTP server: cannot load its certificate");
    }
  }
  s.listener = listen_on_loopback(s.port, "fake HTTP server");
  // The lambda captures the heap State by reference, which stays valid until the destructor has
  // joined this thread.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// Every request gets a copy of the same fixed answer.
FakeHttpServer::FakeHttpServer(FakeHttpAnswer answer, FakeHttpOptions options)
    : FakeHttpServer([answer = std::move(answer)](const RecordedRequest&) { return answer; },
                     std::move(options)) {}

FakeHttpServer::~FakeHttpServer() {
  State& s = *m_state;
  // The order matters. The acceptor is joined first, so that no worker is added afterwards.
  // Shutting down the open sockets wakes workers waiting on their clients. Only after all workers
  // are joined are the listener and the TLS context released, since no thread uses them then.
  s.stopping.store(true);
  s.acceptor.join();
  {
    std::lock_guard lock(s.mutex);
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : s.workers) worker.join();
  ::close(s.listener);
  if (s.ctx) SSL_CTX_free(s.ctx);
}

std::uint16_t FakeHttpServer::port() const { return m_state->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(m_state->ctx ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(m_state->port) + std::string(path);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

int FakeHttpServer::connections() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->connections;
}

// Counts every connection closed since construction, not only those closed after the call; returns
// false when the limit passes first.
bool FakeHttpServer::wait_until_closed(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->closed_changed.wait_for(lock, limit, [&] { return m_state->closed >= count; });
}

}  // namespace ovmail::testsupport
