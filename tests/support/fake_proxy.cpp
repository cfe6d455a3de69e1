/*
 * Runs a forward HTTP proxy for tests. An acceptor thread polls the loopback listener every 20 ms
 * and hands each connection to a worker thread. The worker reads the HTTP head, records its
 * request line, connects to the single target port and then relays bytes both ways. Every socket
 * in use sits in open_fds under the mutex so that the destructor can shut them down.
 * ProxyVariables saves and clears the proxy environment variables while it lives.
 */
#include "support/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace ovmail::testsupport {
namespace {

// Caps the request head. A client that sends 64 KiB with no blank line ends the read loop in
// serve, and with no "\r\n\r\n" found its connection is closed without an answer.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "all_proxy",  "no_proxy",    "NO_PROXY"};

// Loops over partial sends until every byte has gone. MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE. Answers false on an error or a zero-byte send.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct FakeProxy::State {
  std::uint16_t target = 0;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::set<int> open_fds;
  std::thread acceptor;
  std::vector<std::thread> workers;

  // Registers or forgets a socket. A socket is closed only here, under the mutex, so the
  // destructor's shutdown loop, which holds the same mutex, never reaches a number that was
  // already closed and perhaps reused.
  void track(int fd, bool open) {
    std::lock_guard lock(mutex);
    if (open) {
      open_fds.insert(fd);
    } else {
      open_fds.erase(fd);
      ::close(fd);
    }
  }

  // Both ways until either side closes or the proxy stops.
  void relay(int a, int b) {
    char chunk[16384];
    while (!stopping.load()) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The 20 ms timeout lets the loop notice stopping even when neither side sends anything.
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A hang-up or an error is read as well, so recv returns 0 or less and the relay ends. The
        // first failed receive or send on either socket ends both directions.
        const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0 || !send_all(fds[1 - i].fd, {chunk, static_cast<std::size_t>(n)})) return;
      }
    }
  }

  void serve(int client) {
    std::string head;
    char chunk[4096];
    // Bytes that arrive after the blank line in the same reads stay in head, and they are
    // forwarded below.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
      pollfd waiting{client, POLLIN, 0};
      if (stopping.load()) break;
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex);
        requests.push_back(line);
      }
      const int server = connect_to_loopback(target);
      if (server < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else {
        track(server, true);
        bool ready = true;
        // For a tunnel the proxy answers by itself and passes on only what followed the head, such
        // as a TLS hello sent without waiting. Any other request is forwarded whole, request line
        // included, to the same target port.
        if (line.starts_with("CONNECT ")) {
          ready = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                  send_all(server, head.substr(end + 4));
        } else {
          ready = send_all(server, head);
        }
        if (ready) relay(client, server);
        track(server, false);
      }
    }
    // The client socket is closed in every case: after a relay, after a 502 when the target
    // refused, or when no complete head arrived.
    track(client, false);
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The socket is tracked before its worker starts, so a shutdown in the destructor reaches it
      // even before serve runs.
      track(fd, true);
      std::lock_guard lock(mutex);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FakeProxy::FakeProxy(std::uint16_t target_port) : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.target = target_port;
  s.listener = listen_on_loopback(s.port, "fake proxy");
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// The acceptor is joined first so that no worker is added while the workers are being joined.
// Shutting the open sockets down makes pending receives return at once, and each worker then
// closes its own sockets through track.
FakeProxy::~FakeProxy() {
  State& s = *m_state;
  s.stopping.store(true);
  s.acceptor.join();
  {
    std::lock_guard lock(s.mutex);
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : s.workers) worker.join();
  ::close(s.listener);
}

std::uint16_t FakeProxy::port() const { return m_state->port; }

std::string FakeProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> FakeProxy::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

ProxyVariables::ProxyVariables() {
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) m_saved.emplace_back(name, value);
    ::unsetenv(name);
  }
}

// Unsetting every name first also removes any variable that only() set in the meantime; then the
// saved values come back.
ProxyVariables::~ProxyVariables() {
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [name, value] : m_saved) ::setenv(name.c_str(), value.c_str(), 1);
}

void ProxyVariables::only(const char* name, const std::string& value) {
  for (const char* other : kProxyVariables) ::unsetenv(other);
  ::setenv(name, value.c_str(), 1);
}

}  // namespace ovmail::testsupport
