/*
 * Implements DelayProxy. An acceptor thread takes connections on a loopback listener; for each one
 * it connects to the target port and starts a link thread that runs two Direction objects, one per
 * way. In each Direction, a reader thread queues every chunk it receives, due at arrival plus the
 * delay, and a writer thread sends each chunk once it is due; an empty chunk carries the end of
 * the stream. State is shared through a shared_ptr and guarded by its mutex, which the acceptor
 * and every public method take before touching flags, links or held connections.
 */
#include "support/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

namespace ovmail::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// One direction of one link: pieces read from `from` wait their time, then go to `to`; the end
// of `from` reaches `to` as a shutdown, after the pieces before it.
class Direction {
 public:
  // Both threads start here and the destructor joins them, so a Direction on the stack holds its
  // scope until both threads have ended.
  Direction(int from, int to, std::chrono::milliseconds delay, std::size_t cut_after = 0)
      : m_from(from), m_to(to), m_delay(delay), m_cut_after(cut_after) {
    m_reader = std::thread([this] { read(); });
    m_writer = std::thread([this] { write(); });
  }
  ~Direction() {
    m_reader.join();
    m_writer.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;  // empty: the end
  };

  void read() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(m_from, chunk, sizeof chunk, 0);
      // m_sent adds up across reads. With cut_after 100, reads of 60 then 50 reach 110, so the
      // second read's bytes are dropped and both sockets shut.
      if (n > 0 && m_cut_after > 0 && (m_sent += static_cast<std::size_t>(n)) > m_cut_after) {
        // The link breaks before these bytes reach the server.
        ::shutdown(m_from, SHUT_RDWR);
        ::shutdown(m_to, SHUT_RDWR);
        // Treated as the end, so the writer shuts its side and both threads finish.
        n = 0;
      }
      std::lock_guard lock(m_lock);
      // The due time is taken on arrival, so every piece waits the full delay from when it was
      // read, not from the previous send.
      m_pieces.push_back({Clock::now() + m_delay, n > 0 ? std::string(chunk, n) : std::string()});
      m_wake.notify_all();
      // The reader stops after queueing the end; the deque keeps order, so earlier pieces are
      // still sent first.
      if (n <= 0) return;
    }
  }

  void write() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(m_lock);
        m_wake.wait(lock, [&] { return !m_pieces.empty(); });
        piece = std::move(m_pieces.front());
        m_pieces.pop_front();
      }
      // Sleeping outside the lock lets the reader keep queueing while this piece waits.
      std::this_thread::sleep_until(piece.due);
      // Only the end is empty: the reader queues data only when recv returned more than 0.
      if (piece.bytes.empty()) {
        ::shutdown(m_to, SHUT_WR);
        return;
      }
      std::string_view rest = piece.bytes;
      // send may take part of the buffer, so it loops; MSG_NOSIGNAL turns a closed peer into an
      // error instead of SIGPIPE.
      while (!rest.empty()) {
        const ssize_t n = ::send(m_to, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          // The other side went: this side ends too.
          ::shutdown(m_from, SHUT_RDWR);
          // Shutting m_from ends the reader's recv, and draining until its end piece keeps the
          // reader from waiting on a full queue, so the destructor's joins return.
          drain();
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  // Waits for the reader's end, dropping what it reads.
  void drain() {
    std::unique_lock lock(m_lock);
    for (;;) {
      m_wake.wait(lock, [&] { return !m_pieces.empty(); });
      // Only the last piece can be the end, since the reader stops right after pushing it.
      const bool end = m_pieces.back().bytes.empty();
      m_pieces.clear();
      if (end) return;
    }
  }

  int m_from;
  int m_to;
  std::chrono::milliseconds m_delay;
  // 0 means no cut, as read() checks m_cut_after > 0.
  std::size_t m_cut_after;
  std::size_t m_sent = 0;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Piece> m_pieces;
  std::thread m_reader;
  std::thread m_writer;
};

struct Link {
  int client = -1;
  int server = -1;
  std::thread thread;
};

}  // namespace

struct DelayProxy::State {
  std::uint16_t target = 0;
  std::chrono::milliseconds delay{0};
  int listener = -1;
  std::uint16_t port = 0;
  std::mutex lock;
  bool cut = false;
  bool silent = false;
  bool stopping = false;
  std::size_t cut_after = 0;
  std::vector<int> held;  // connections taken while silent
  // Counts every accepted connection, including ones closed at once or held.
  int connections = 0;
  std::vector<std::unique_ptr<Link>> links;
  std::thread acceptor;

  void accept_links() {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // the listener was shut: the proxy ends
      std::lock_guard guard(lock);
      ++connections;
      // stopping is checked too, so a connection taken while the destructor runs is closed, not
      // relayed.
      if (cut || stopping) {
        ::close(client);
        continue;
      }
      if (silent) {
        held.push_back(client);
        continue;
      }
      relay(client);
    }
  }

  // Joins a client to the server. Under `lock`.
  void relay(int client) {
    // On a failed connect the client is closed at once, so an absent server looks like a closed
    // link.
    const int server = connect_to_loopback(target);
    if (server < 0) {
      ::close(client);
      return;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    // delay and cut_after are copied now, so cut_after() only affects links taken after it.
    const std::chrono::milliseconds wait = delay;
    // The thread ends only after both Directions' destructors have joined their threads, that is,
    // when both ways are finished.
    link->thread = std::thread([client, server, wait, bytes = cut_after] {
      Direction up(client, server, wait, bytes);
      Direction down(server, client, wait);
    });
    // Links are kept until the destructor, which joins each thread and closes both sockets;
    // nothing else closes them.
    links.push_back(std::move(link));
  }

  // Ends every link's traffic, the silent ones' too; their threads end on their own. Under
  // `lock`.
  void shut_links() {
    for (const auto& link : links) {
      ::shutdown(link->client, SHUT_RDWR);
      ::shutdown(link->server, SHUT_RDWR);
    }
    // Held connections have no threads, so closing them is all that is needed.
    for (const int fd : held) ::close(fd);
    held.clear();
  }
};

DelayProxy::DelayProxy(std::uint16_t target_port, std::chrono::milliseconds delay)
    : m_state(std::make_shared<State>()) {
  m_state->target = target_port;
  m_state->delay = delay;
  m_state->listener = listen_on_loopback(m_state->port, "the delaying proxy");
  // The thread holds its own shared_ptr, so State stays alive while it runs.
  m_state->acceptor = std::thread([state = m_state] { state->accept_links(); });
}

// Order matters. Links are shut with stopping set, so nothing new is relayed. Shutting the
// listener then makes accept4 fail, so the acceptor returns and can be joined. Only after that are
// link threads joined and their sockets closed, so no descriptor is closed while a Direction still
// uses it.
DelayProxy::~DelayProxy() {
  {
    std::lock_guard lock(m_state->lock);
    m_state->stopping = true;
    m_state->shut_links();
  }
  ::shutdown(m_state->listener, SHUT_RDWR);
  m_state->acceptor.join();
  ::close(m_state->listener);
  for (const auto& link : m_state->links) {
    link->thread.join();
    ::close(link->client);
    ::close(link->server);
  }
}

std::uint16_t DelayProxy::port() const { return m_state->port; }

void DelayProxy::cut() {
  std::lock_guard lock(m_state->lock);
  m_state->cut = true;
  m_state->shut_links();
}

void DelayProxy::silence() {
  std::lock_guard lock(m_state->lock);
  m_state->silent = true;
  m_state->shut_links();
}

void DelayProxy::restore() {
  std::lock_guard lock(m_state->lock);
  m_state->cut = false;
  m_state->silent = false;
  // Unlike answer_held(), restore() drops the connections taken while silent.
  for (const int fd : m_state->held) ::close(fd);
  m_state->held.clear();
}

void DelayProxy::answer_held() {
  std::lock_guard lock(m_state->lock);
  m_state->silent = false;
  // relay() is called under the lock, as it requires; what each held client sent meanwhile is
  // still in its socket and passes on now.
  for (const int fd : m_state->held) m_state->relay(fd);
  m_state->held.clear();
}

void DelayProxy::cut_after(std::size_t bytes) {
  std::lock_guard lock(m_state->lock);
  m_state->cut_after = bytes;
}

int DelayProxy::connections() const {
  std::lock_guard lock(m_state->lock);
  return m_state->connections;
}

}  // namespace ovmail::testsupport
