#pragma once

// A TCP relay of the tests' own on 127.0.0.1 that holds every piece of data `delay` in each
// direction before passing it on, as a distant server's link would, and that a test can cut:
// the server then looks out of reach (a connection is taken and closed at once) or silent (a
// connection is taken and never answered) until restored.

#include <chrono>
#include <cstdint>
#include <memory>

namespace ovmail::testsupport {

class DelayProxy {
 public:
  DelayProxy(std::uint16_t target_port, std::chrono::milliseconds delay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const;
  // Closes every link under way; new ones are closed as soon as taken, until restore().
  void cut();
  // Closes every link under way; new ones are taken and never get a byte, until restore().
  void silence();
  // Links pass again; the silent ones taken meanwhile are closed.
  void restore();
  // After silence(): links pass again, the ones taken meanwhile too, which reach the server now
  // with what their clients sent.
  void answer_held();
  // Links taken from now on close once their client has sent more than `bytes` (0: never), as
  // a link that breaks under a large upload.
  void cut_after(std::size_t bytes);
  // Links taken since the start, cut ones included.
  int connections() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace ovmail::testsupport
