/*
 * Scripted IMAP test servers and network misbehaviours, all on 127.0.0.1. FakeImapServer serves
 * one connection at a time on a background thread: the n-th accepted connection plays the n-th
 * conversation, a list of step strings. It records every line the client sends, with its arrival
 * time, and notes each step that fails. NoMoveProxy relays TLS between clients and a server,
 * hiding MOVE and UIDPLUS and refusing UID MOVE and UID EXPUNGE. SilentPort, refused_port and
 * FreezingRelay make connections that hang, get reset, or stall partway. Each background loop
 * polls with a 50 ms timeout so that the destructor's stop flag ends it promptly.
 */
#include "support/fake_imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/process.h"
#include "support/test_ca.h"

namespace ovmail::testsupport {
namespace {

// Port 0 leaves the choice of a free port to bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Binds a socket to 127.0.0.1 on a free port; answers the socket and its port.
int bound_socket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // A failed socket() short-circuits past bind; getsockname reads back the port the kernel picked
  // for port 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// Builds a ready-made "S: " script step. For example, greeting("IMAP4rev1 IDLE") is sent as "* OK
// [CAPABILITY IMAP4rev1 IDLE] fake server ready" plus CRLF.
std::string greeting(const std::string& capabilities) {
  return "S: * OK [CAPABILITY " + capabilities + "] fake server ready";
}

// Shared by the test's thread and the server thread. The mutex guards the recorded lines, their
// times, the mismatches and both counters; the flags and the client descriptor are atomics.
struct FakeImapServer::State {
  std::vector<Conversation> conversations;
  FakeServerOptions options;
  int listener = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<bool> released{false};
  // Descriptor of the connection being served, or -1 between connections, so that the destructor
  // can shut it down and wake a blocked read or handshake.
  std::atomic<int> client_fd{-1};
  mutable std::mutex mutex;
  mutable std::condition_variable ended_changed;
  // Connections fully closed so far, announced through ended_changed.
  int ended = 0;
  std::vector<std::string> received;
  // Parallel to received: entry i is the arrival time of line i.
  std::vector<std::chrono::steady_clock::time_point> received_at;
  std::vector<std::string> mismatches;
  int connections = 0;
  std::thread thread;

  // One accepted connection and its line buffer.
  struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;
  };

  void run();
  void converse(Peer& peer, const Conversation& script);
  bool wait_readable(Peer& peer);
  // Reads one line (without CRLF); false at the end of the connection or on stop.
  bool read_line(Peer& peer, std::string& line);
  bool send(Peer& peer, const std::string& bytes);
  void drain(Peer& peer);
  // Waits `ms` milliseconds; false when the server stops or the client went away meanwhile.
  bool pause(Peer& peer, int ms);
  void record(const std::string& line) {
    std::lock_guard lock(mutex);
    received.push_back(line);
    received_at.push_back(std::chrono::steady_clock::now());
  }
};

// OpenSSL may already hold decrypted bytes that poll cannot see, so those count as readable first.
// Otherwise it polls in 50 ms slices to notice stopping, retries after EINTR, and gives up on
// other poll errors.
bool FakeImapServer::State::wait_readable(Peer& peer) {
  if (peer.ssl && SSL_pending(peer.ssl) > 0) return true;
  while (!stopping.load()) {
    pollfd waiting{peer.fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, 50);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

bool FakeImapServer::State::read_line(Peer& peer, std::string& line) {
  for (;;) {
    std::size_t end = peer.buffer.find("\r\n");
    if (end != std::string::npos) {
      line = peer.buffer.substr(0, end);
      peer.buffer.erase(0, end + 2);
      record(line);
      return true;
    }
    char chunk[16384];
    // Stays -1 when nothing became readable, so stopping is treated like the end of the
    // connection.
    int n = -1;
    if (wait_readable(peer)) {
      n = peer.ssl ? SSL_read(peer.ssl, chunk, sizeof chunk)
                   : static_cast<int>(::recv(peer.fd, chunk, sizeof chunk, 0));
    }
    if (n <= 0) {
      // A trailing fragment without CRLF is still recorded, but the caller only sees the end of
      // the connection.
      if (!peer.buffer.empty()) record(std::exchange(peer.buffer, {}));
      return false;
    }
    peer.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A plain send must take every byte in one call; MSG_NOSIGNAL keeps a vanished client from raising
// SIGPIPE.
bool FakeImapServer::State::send(Peer& peer, const std::string& bytes) {
  if (peer.ssl) return SSL_write(peer.ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  return ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Keeps reading, and recording, until the client leaves or the server stops, so late client lines
// still appear in received().
void FakeImapServer::State::drain(Peer& peer) {
  std::string line;
  while (read_line(peer, line)) {
  }
}

// POLLRDHUP reports a client that closed its side even while unread data is pending. It is checked
// every 5 ms, so pause(peer, 20) polls about four times.
bool FakeImapServer::State::pause(Peer& peer, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping.load() && std::chrono::steady_clock::now() < until) {
    pollfd waiting{peer.fd, POLLRDHUP, 0};
    if (::poll(&waiting, 1, 5) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      return false;
    }
  }
  return !stopping.load();
}

// Runs the script steps in order. Any failed send, unexpected line or bad step ends the
// conversation, and the caller then closes the connection.
void FakeImapServer::State::converse(Peer& peer, const Conversation& script) {
  for (const std::string& step : script) {
    if (step.starts_with("S: ")) {
      // "S: " sends a whole line and adds the CRLF.
      if (!send(peer, step.substr(3) + "\r\n")) return;
    } else if (step.starts_with("R: ")) {
      // "R: " sends its text raw, without CRLF, for partial lines and literal data.
      if (!send(peer, step.substr(3))) return;
    } else if (step.starts_with("C: ")) {
      std::string expected = step.substr(3);
      std::string line;
      if (!read_line(peer, line)) {
        std::lock_guard lock(mutex);
        mismatches.push_back("expected " + expected + " got the end of the connection");
        return;
      }
      // A trailing '*' makes the expectation a prefix. For example, "C: a1 LOGIN*" matches "a1
      // LOGIN joe secret", while anything else must match exactly.
      bool matches = expected.ends_with('*')
                         ? line.starts_with(expected.substr(0, expected.size() - 1))
                         : line == expected;
      if (!matches) {
        std::lock_guard lock(mutex);
        mismatches.push_back("expected " + expected + " got " + line);
        return;
      }
    } else if (step.starts_with("W: ")) {
      // "W: N" waits N milliseconds without reading, in 5 ms steps so that stopping cuts it short.
      auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(step.substr(3)));
      while (!stopping.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step.starts_with("FLOOD: ") || step.starts_with("DRIP: ")) {
      // "FLOOD: 10 * OK x" sends the line "* OK x" every 10 ms. "DRIP: 5 ab" sends 'a', 'b', CR,
      // LF, 'a', … one byte every 5 ms. Either one goes on until a send fails, the client hangs up
      // or the server stops.
      bool drip = step.starts_with("DRIP: ");
      std::string rest = step.substr(drip ? 6 : 7);
      int ms = std::stoi(rest);
      std::string text = rest.substr(rest.find(' ') + 1) + "\r\n";
      for (std::size_t i = 0;; ++i) {
        std::string piece = drip ? text.substr(i % text.size(), 1) : text;
        if (!send(peer, piece) || !pause(peer, ms)) return;
      }
    } else if (step.starts_with("BULK: ")) {
      // "BULK: N" sends N bytes of 'x' in 64 KiB writes; for example, 100000 goes out as 65536
      // then 34464.
      std::size_t left = std::stoull(step.substr(6));
      const std::string chunk(1 << 16, 'x');
      while (left > 0 && !stopping.load()) {
        std::size_t n = std::min(left, chunk.size());
        if (!send(peer, chunk.substr(0, n))) return;
        left -= n;
      }
    } else if (step.starts_with("FETCHES: ")) {
      // "FETCHES: first count size" emits one untagged FETCH for each number in [first,
      // first+count). For example, "FETCHES: 1 2 3" sends "* 1 FETCH (UID 1 BODY[HEADER.FIELDS
      // (FROM)] {3}" CRLF "xxx)" CRLF, then the same for 2.
      std::istringstream numbers(step.substr(9));
      std::uint64_t first = 0, count = 0, size = 0;
      numbers >> first >> count >> size;
      const std::string literal(size, 'x');
      std::string response;
      for (std::uint64_t n = first; n < first + count && !stopping.load(); ++n) {
        response = "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) +
                   " BODY[HEADER.FIELDS (FROM)] {" + std::to_string(size) + "}\r\n";
        response += literal;
        response += ")\r\n";
        if (!send(peer, response)) return;
      }
    } else if (step == "X") {
      return;
    } else if (step == "HOLD") {
      while (!stopping.load() && !released.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step == "STALL") {
      drain(peer);
      return;
    } else {
      std::lock_guard lock(mutex);
      mismatches.push_back("bad script line: " + step);
      return;
    }
  }
  // After the last step the server waits for the client to close, so only an "X" step makes the
  // server close first.
  drain(peer);
}

// Clients are served strictly one after another; a second client waits in the listen queue until
// the current one ends. Connections beyond the scripts are accepted and closed at once, without a
// TLS handshake.
void FakeImapServer::State::run() {
  std::size_t index = 0;
  while (!stopping.load()) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    Peer peer;
    peer.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer.fd < 0) continue;
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    client_fd.store(peer.fd);
    if (index < conversations.size()) {
      bool ready_to_talk = true;
      if (options.tls) {
        peer.ssl = SSL_new(ctx);
        SSL_set_fd(peer.ssl, peer.fd);
        ready_to_talk = SSL_accept(peer.ssl) == 1;
        // Empties this thread's OpenSSL error queue so that a failed handshake leaves nothing
        // behind for later calls.
        ERR_clear_error();
      }
      if (ready_to_talk) converse(peer, conversations[index]);
    }
    // Advances even after a failed handshake, so that connection uses up its script.
    ++index;
    // Cleared before the close, so the destructor cannot shut down a descriptor number after it
    // has been released for reuse.
    client_fd.store(-1);
    if (peer.ssl) SSL_free(peer.ssl);
    ::shutdown(peer.fd, SHUT_RDWR);
    ::close(peer.fd);
    {
      std::lock_guard lock(mutex);
      ++ended;
    }
    // Wakes wait_until_ended after each closed connection.
    ended_changed.notify_all();
  }
}

FakeImapServer::FakeImapServer(std::vector<Conversation> conversations, FakeServerOptions options)
    : m_state(std::make_unique<State>()) {
  // The server writes with OpenSSL on a plain socket: a client that went away must not end
  // the test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  State& s = *m_state;
  s.conversations = std::move(conversations);
  s.options = std::move(options);
  if (s.options.tls) {
    const TestCa& ca = TestCa::shared();
    CertificateFiles files;
    // Only the default names reuse the shared localhost certificate. Other lists get a new
    // certificate, named fake1, fake2, … by a counter that is unique across the whole process.
    if (s.options.certificate_names == std::vector<std::string>{"localhost", "127.0.0.1"}) {
      files = ca.localhost();
    } else {
      static std::atomic<int> counter{0};
      files = ca.issue(ca.dir(), "fake" + std::to_string(++counter), s.options.certificate_names);
    }
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(s.ctx, files.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake server: cannot load its certificate");
    }
  }
  s.listener = bound_socket(s.port);
  if (::listen(s.listener, 16) != 0) throw std::runtime_error("fake server: listen failed");
  // Started last, once every field is set. The lambda holds a reference to the heap-held State,
  // which lives until the destructor has joined the thread.
  s.thread = std::thread([&s] { s.run(); });
}

// Order matters: the flag stops the loops, and the shutdown wakes a read or handshake blocked on
// the current client. Only after the join are the listener and context released.
FakeImapServer::~FakeImapServer() {
  State& s = *m_state;
  s.stopping.store(true);
  int fd = s.client_fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  s.thread.join();
  ::close(s.listener);
  if (s.ctx) SSL_CTX_free(s.ctx);
}

std::uint16_t FakeImapServer::port() const { return m_state->port; }

std::vector<std::string> FakeImapServer::received() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->received;
}

namespace {

// Skips the tag and compares the words after it, case-sensitively. "a3 SELECT INBOX" and "a3
// SELECT" match "SELECT", "a3 SELECTED" does not, and "a4 UID FETCH 1 (FLAGS)" matches "UID
// FETCH".
bool is_command(const std::string& line, const std::string& command) {
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  return line.compare(space + 1, command.size() + 1, command + " ") == 0 ||
         line.substr(space + 1) == command;
}

}  // namespace

int FakeImapServer::count_commands(const std::string& command) const {
  int count = 0;
  for (const std::string& line : received()) {
    if (is_command(line, command)) ++count;
  }
  return count;
}

// Holds the lock across the scan because received and received_at are indexed together.
std::vector<std::chrono::steady_clock::time_point> FakeImapServer::command_times(
    const std::string& command) const {
  std::lock_guard lock(m_state->mutex);
  std::vector<std::chrono::steady_clock::time_point> times;
  for (std::size_t i = 0; i < m_state->received.size(); ++i) {
    if (is_command(m_state->received[i], command)) times.push_back(m_state->received_at[i]);
  }
  return times;
}

// The flag is never reset, so every later HOLD passes at once as well.
void FakeImapServer::release() { m_state->released.store(true); }

int FakeImapServer::connections() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->connections;
}

// Counts closed connections since the server started, not only those after the call; false when
// the limit passes first.
bool FakeImapServer::wait_until_ended(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->ended_changed.wait_for(lock, limit, [&] { return m_state->ended >= count; });
}

std::vector<std::string> FakeImapServer::mismatches() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->mismatches;
}

// The accept thread gives each client a relay thread of its own, and those threads are joined only
// when the proxy stops.
struct NoMoveProxy::State {
  std::uint16_t server_port = 0;
  int listener = -1;
  std::uint16_t port = 0;
  SSL_CTX* server_side = nullptr;  // towards the clients
  SSL_CTX* client_side = nullptr;  // towards the server
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::vector<std::thread> connections;

  void run();
  void relay(int client_fd);
};

namespace {

// One TLS end of a relayed connection.
struct End {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;
  bool write(const std::string& bytes) {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }
  // False at the end of the connection.
  bool read_into_buffer() {
    char chunk[16384];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Takes the complete lines of the buffer, each with its CRLF.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::size_t end;
    while ((end = buffer.find("\r\n")) != std::string::npos) {
      out.push_back(buffer.substr(0, end + 2));
      buffer.erase(0, end + 2);
    }
    return out;
  }
};

// Changes only capability lists: an untagged CAPABILITY, a greeting "* OK [CAPABILITY", or a
// tagged OK with that code. Example: "* CAPABILITY IMAP4rev1 MOVE IDLE" becomes "* CAPABILITY
// IMAP4rev1 IDLE"; the lookahead leaves words such as "MOVEX" alone.
std::string without_extensions(const std::string& line) {
  static const std::regex capability_line(R"(^(\* |\* OK \[|[A-Za-z0-9]+ OK \[)CAPABILITY )",
                                          std::regex::icase);
  if (!std::regex_search(line, capability_line)) return line;
  static const std::regex extensions(R"( (MOVE|UIDPLUS)(?=[ \]\r]))", std::regex::icase);
  return std::regex_replace(line, extensions, "");
}

// The tag of a UID MOVE or UID EXPUNGE command, or nothing.
std::optional<std::string> refused_tag(const std::string& line) {
  static const std::regex refused(R"(^([^ ]+) UID (MOVE|EXPUNGE) )", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(line, match, refused)) return std::nullopt;
  return match[1].str();
}

}  // namespace

// The TLS handshake with the client comes first, then the TCP and TLS connection to the server; if
// either fails, the loop is skipped and both ends are closed.
void NoMoveProxy::State::relay(int client_fd) {
  End client{client_fd, SSL_new(server_side), {}};
  SSL_set_fd(client.ssl, client.fd);
  End server{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), SSL_new(client_side), {}};
  sockaddr_in address = loopback(server_port);
  bool ready = SSL_accept(client.ssl) == 1 &&
               ::connect(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ready) {
    SSL_set_fd(server.ssl, server.fd);
    ready = SSL_connect(server.ssl) == 1;
  }
  ERR_clear_error();
  while (ready && !stopping.load()) {
    // Bytes already decrypted inside OpenSSL are invisible to poll, so they are served before
    // polling.
    bool from_client = SSL_pending(client.ssl) > 0;
    bool from_server = SSL_pending(server.ssl) > 0;
    if (!from_client && !from_server) {
      pollfd waiting[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
      if (::poll(waiting, 2, 50) <= 0) continue;
      // Any event counts, including a hangup, whose read then fails and ends the relay.
      from_client = waiting[0].revents != 0;
      from_server = waiting[1].revents != 0;
    }
    if (from_client) {
      if (!client.read_into_buffer()) break;
      for (const std::string& line : client.lines()) {
        auto tag = refused_tag(line);
        // Refused commands never reach the server: "a5 UID MOVE 1:3 Trash" gets "a5 BAD Unknown
        // command" back under the client's own tag.
        ready = tag ? client.write(*tag + " BAD Unknown command\r\n") : server.write(line);
      }
    }
    if (from_server && ready) {
      if (!server.read_into_buffer()) break;
      for (const std::string& line : server.lines())
        ready = ready && client.write(without_extensions(line));
      // A continuation or a literal's tail may end without a line end.
      if (!server.buffer.empty() && server.buffer.starts_with("+")) {
        ready = client.write(server.buffer);
        server.buffer.clear();
      }
    }
  }
  for (End* end : {&client, &server}) {
    SSL_free(end->ssl);
    ::shutdown(end->fd, SHUT_RDWR);
    ::close(end->fd);
  }
}

// Relay threads pile up until the proxy stops; each one notices stopping within one 50 ms poll.
void NoMoveProxy::State::run() {
  while (!stopping.load()) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections.emplace_back([this, fd] { relay(fd); });
  }
  for (auto& connection : connections) connection.join();
}

NoMoveProxy::NoMoveProxy(std::uint16_t server_port) : m_state(std::make_unique<State>()) {
  ::signal(SIGPIPE, SIG_IGN);
  State& s = *m_state;
  s.server_port = server_port;
  const CertificateFiles& files = TestCa::shared().localhost();
  s.server_side = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(s.server_side, files.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.server_side, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("proxy: cannot load its certificate");
  }
  // The server behind is the tests' own, on the loopback.
  s.client_side = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(s.client_side, SSL_VERIFY_NONE, nullptr);
  s.listener = bound_socket(s.port);
  if (::listen(s.listener, 16) != 0) throw std::runtime_error("proxy: listen failed");
  s.thread = std::thread([&s] { s.run(); });
}

// The run thread joins every relay before the contexts they use are freed.
NoMoveProxy::~NoMoveProxy() {
  State& s = *m_state;
  s.stopping.store(true);
  s.thread.join();
  ::close(s.listener);
  SSL_CTX_free(s.server_side);
  SSL_CTX_free(s.client_side);
}

std::uint16_t NoMoveProxy::port() const { return m_state->port; }

// Opens non-blocking connections until one gets no answer within 200 ms, which shows the accept
// queue is full; from then on, a client's connect neither succeeds nor is refused. It makes up to
// 8 attempts.
SilentPort::SilentPort() {
  m_listener = bound_socket(m_port);
  // A backlog of 0 keeps one connection waiting; once it is taken, further SYNs are dropped.
  if (::listen(m_listener, 0) != 0) throw std::runtime_error("silent port: listen failed");
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(m_port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    m_fillers.push_back(fd);
    pollfd waiting{fd, POLLOUT, 0};
    // The unanswered filler is kept too, and closed with the others by the destructor.
    if (::poll(&waiting, 1, 200) == 0) return;  // this one got no answer: the queue is full
  }
  throw std::runtime_error("silent port: the accept queue never filled");
}

SilentPort::~SilentPort() {
  for (int fd : m_fillers) ::close(fd);
  ::close(m_listener);
}

std::uint16_t refused_port() {
  // A socket bound but never listening answers every connection with a reset; it stays
  // open for the life of the process so that nobody else takes the port.
  static std::mutex mutex;
  static std::vector<int> kept;
  std::lock_guard lock(mutex);
  std::uint16_t port = 0;
  kept.push_back(bound_socket(port));
  return port;
}

namespace {

// Repeats send until every byte has gone, since one call may take only part; an error or a zero
// return gives false.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

// A plain TCP relay whose server-to-client bytes are counted in one total shared by all its
// connections. Once freeze_after bytes have passed it stops reading from the server, while the
// client's bytes still go through.
struct FreezingRelay::State {
  std::uint16_t server_port = 0;
  std::uint64_t freeze_after = 0;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::uint64_t passed = 0;
  bool frozen = false;
  std::thread thread;
  std::vector<std::thread> connections;

  // How many of the server's bytes may still pass, at most `wanted`.
  std::size_t room(std::size_t wanted) const {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, freeze_after - passed));
  }
  // Counts bytes passed; freezes once no more may.
  void count(std::size_t bytes) {
    std::lock_guard guard(lock);
    passed += bytes;
    // The freeze happens on reaching exactly freeze_after, which room() keeps reads from
    // overshooting within one connection.
    if (passed == freeze_after && !frozen) {
      frozen = true;
      changed.notify_all();
    }
  }
  bool is_frozen() const {
    std::lock_guard guard(lock);
    return frozen;
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(server_port);
    bool open = ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    char buffer[16384];
    while (open && !stopping.load()) {
      // Frozen: the server's answers stay unread, what the client sends still goes through.
      pollfd waiting[2] = {{client, POLLIN, 0},
                           {server, is_frozen() ? short(0) : short(POLLIN), 0}};
      if (::poll(waiting, 2, 50) <= 0) continue;
      if (waiting[0].revents != 0) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        open = got > 0 && send_all(server, buffer, static_cast<std::size_t>(got));
      }
      if (open && waiting[1].revents != 0) {
        const std::size_t allowed = room(sizeof buffer);
        // No room left: the data stays unread.
        if (allowed == 0) continue;
        const ssize_t got = ::recv(server, buffer, allowed, 0);
        if (got > 0) count(static_cast<std::size_t>(got));
        open = got > 0 && send_all(client, buffer, static_cast<std::size_t>(got));
      }
    }
    for (int fd : {client, server}) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  void run() {
    while (!stopping.load()) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.emplace_back([this, fd] { relay(fd); });
    }
    for (auto& connection : connections) connection.join();
  }
};

// Binds, listens and reads back the port itself, and closes the socket before throwing.
FreezingRelay::FreezingRelay(std::uint16_t server_port, std::uint64_t freeze_after)
    : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.server_port = server_port;
  s.freeze_after = freeze_after;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 16) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(s.listener);
    throw std::runtime_error("relay: cannot listen on the loopback");
  }
  s.port = ntohs(address.sin_port);
  s.thread = std::thread([&s] { s.run(); });
}

FreezingRelay::~FreezingRelay() {
  m_state->stopping.store(true);
  m_state->thread.join();
  ::close(m_state->listener);
}

std::uint16_t FreezingRelay::port() const { return m_state->port; }

// The total across every connection, read under the same lock that count() takes.
std::uint64_t FreezingRelay::passed() const {
  std::lock_guard guard(m_state->lock);
  return m_state->passed;
}

// True once the relay has frozen, even if that happened before the call; false when the limit
// passes first.
bool FreezingRelay::wait_frozen(std::chrono::milliseconds limit) const {
  std::unique_lock guard(m_state->lock);
  return m_state->changed.wait_for(guard, limit, [&] { return m_state->frozen; });
}

}  // namespace ovmail::testsupport
