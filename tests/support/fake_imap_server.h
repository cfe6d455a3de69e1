#pragma once

// A scripted IMAP server over TLS (a certificate of TestCa::shared()) on 127.0.0.1, running on
// a thread of its own. Each accepted connection follows the next conversation of the script;
// everything the clients send is recorded.
//
// Script lines:
//   "S: text"   send text and CRLF
//   "R: text"   send text without CRLF (a partial or broken answer)
//   "C: text"   read one line from the client and check it equals text; a text ending in "*"
//               only has to begin with what comes before the "*"
//   "W: ms"     wait that many milliseconds
//   "X"         drop the connection
//   "STALL"     send nothing more and wait until the client goes away
//   "HOLD"      wait until release() is called
//   "FLOOD: ms text"  send text and CRLF every ms milliseconds until the client goes away
//   "DRIP: ms text"   send text and CRLF one byte every ms milliseconds, over and over, until
//                     the client goes away
//   "BULK: n"   send n bytes of "x" as fast as the client takes them
//   "FETCHES: first count size"  send `count` FETCH responses, message numbers and UIDs from
//               `first` on, each a header field of `size` bytes of "x" as a literal, as fast
//               as the client takes them
// After the last line the server reads and records until the client closes; bytes the client
// sent without a final CRLF are recorded as a last line.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ovmail::testsupport {

using Conversation = std::vector<std::string>;

// The greeting of a fake server that offers the given capabilities.
std::string greeting(const std::string& capabilities = "IMAP4rev1 LITERAL+ UIDPLUS MOVE IDLE");

struct FakeServerOptions {
  bool tls = true;
  // Names written into the server's certificate; others than localhost and 127.0.0.1 make a
  // certificate that does not fit the address the client dials.
  std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
};

class FakeImapServer {
 public:
  explicit FakeImapServer(std::vector<Conversation> conversations, FakeServerOptions options = {});
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  std::uint16_t port() const;
  // Lines received from the clients, in order, without their CRLF.
  std::vector<std::string> received() const;
  // Received lines that begin with a tag and then `command ` (e.g. "SELECT").
  int count_commands(const std::string& command) const;
  // When each of those lines arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> command_times(
      const std::string& command) const;
  // How many connections were accepted.
  int connections() const;
  // Waits until `count` connections have ended (the client gone, everything it sent recorded);
  // false when that takes longer than `limit`.
  bool wait_until_ended(int count,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Script lines that did not match what the client sent ("expected ... got ...").
  std::vector<std::string> mismatches() const;
  // Lets every "HOLD" line, past and to come, go on.
  void release();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// A TLS proxy on 127.0.0.1 in front of an IMAP server over TLS (a private Dovecot) that makes
// it a server without the MOVE and UIDPLUS extensions: both leave every capability list, and
// UID MOVE and UID EXPUNGE are answered "BAD" by the proxy without reaching the server.
// Commands are filtered line by line: a UID MOVE whose target needs a literal is not.
class NoMoveProxy {
 public:
  explicit NoMoveProxy(std::uint16_t server_port);
  ~NoMoveProxy();
  NoMoveProxy(const NoMoveProxy&) = delete;
  NoMoveProxy& operator=(const NoMoveProxy&) = delete;
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// A port on 127.0.0.1 whose accept queue is full, so that a new connection gets no answer at
// all: a server that does not respond, without leaving the loopback.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return m_port; }

 private:
  int m_listener = -1;
  std::vector<int> m_fillers;
  std::uint16_t m_port = 0;
};

// A port on 127.0.0.1 where nothing listens: connecting is refused at once.
std::uint16_t refused_port();

// A TCP relay on 127.0.0.1 in front of a server on this machine that passes the first
// `freeze_after` bytes of the server's answers and then freezes: it reads nothing more from
// the server and sends nothing more to the client, which waits at that very byte however fast
// or slow the machine. Commands still reach the server. The bytes count over every connection.
class FreezingRelay {
 public:
  explicit FreezingRelay(std::uint16_t server_port,
                         std::uint64_t freeze_after = std::numeric_limits<std::uint64_t>::max());
  ~FreezingRelay();
  FreezingRelay(const FreezingRelay&) = delete;
  FreezingRelay& operator=(const FreezingRelay&) = delete;

  std::uint16_t port() const;
  // The server's bytes passed to the client so far.
  std::uint64_t passed() const;
  // Waits at most `limit` for the freeze; true once frozen.
  bool wait_frozen(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace ovmail::testsupport
