#pragma once

// A forward HTTP proxy of the tests' own on 127.0.0.1, for the clients that read the proxy
// variables of the environment. "CONNECT host:port" opens a tunnel to one port of this machine
// whatever the host named (so that a test server stands for a distant one); a request for an
// absolute address in clear is forwarded to that same port. Every request line is recorded.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovmail::testsupport {

class FakeProxy {
 public:
  explicit FakeProxy(std::uint16_t target_port);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", as the proxy variables name it.
  std::string url() const;
  // The request lines received, in order ("CONNECT api.example.test:443 HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The proxy variables that libcurl reads, cleared while this lives and restored after it.
class ProxyVariables {
 public:
  ProxyVariables();
  ~ProxyVariables();
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;

  // Sets this one variable, clearing the others.
  void only(const char* name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::string>> m_saved;
};

}  // namespace ovmail::testsupport
