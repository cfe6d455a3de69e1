// The HTTP client on a machine whose environment names a proxy: loopback addresses are reached
// directly whatever the proxy variables say, distant ones through the proxy, and the status read
// behind an HTTPS proxy is the server's, not the proxy's "200 Connection established".
#include <gtest/gtest.h>

#include "net/http.h"
#include "support/fake_http_server.h"
#include "support/fake_proxy.h"

namespace ovmail::net {
namespace {

using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpOptions;
using testsupport::FakeHttpServer;
using testsupport::FakeProxy;
using testsupport::RecordedRequest;

// Every proxy variable cleared while a test runs, but for the one it sets.
class ProxyEnvironment : public testing::Test {
 protected:
  // Delegates to ProxyVariables, which sets this one variable after clearing every other proxy
  // variable; the member lives as long as the fixture, which is one test.
  void only(const char* name, const std::string& value) { m_variables.only(name, value); }

 private:
  testsupport::ProxyVariables m_variables;
};

// Folds the outcome into one string, either "error: text" or "status body", so a single EXPECT_EQ
// checks both and shows the error text when there is one.
std::string text_of(const HttpResponse& response) {
  return response.error ? "error: " + response.error->text
                        : std::to_string(response.head.status) + " " + response.body;
}

TEST_F(ProxyEnvironment, LoopbackAddressesNeverGoThroughAProxy) {
  FakeHttpServer plain(FakeHttpAnswer::text(200, "direct"), {.tls = false});
  FakeHttpServer secure(FakeHttpAnswer::text(200, "direct"));
  // The proxy would reach the same servers: only its record tells whether it was used.
  FakeProxy plain_proxy(plain.port());
  FakeProxy secure_proxy(secure.port());
  const std::string plain_port = std::to_string(plain.port());
  const std::string secure_port = std::to_string(secure.port());
  struct Case {
    std::string url;
    const FakeHttpServer& server;
    const FakeProxy& proxy;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + plain_port + "/api/chat", plain, plain_proxy},
      {"http://localhost:" + plain_port + "/api/chat", plain, plain_proxy},
      {"https://127.0.0.1:" + secure_port + "/api/chat", secure, secure_proxy},
      {"https://localhost:" + secure_port + "/api/chat", secure, secure_proxy},
  };
  // Four variables times four addresses must make 16 direct requests; the count catches a loop
  // that runs fewer times.
  int sent = 0;
  // Both lower-case and upper-case names are tried, and every address is tried under every
  // variable, including the http addresses under https_proxy and HTTPS_PROXY.
  for (const char* variable : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    for (const Case& c : cases) {
      only(variable, c.proxy.url());
      const std::string name = std::string(variable) + " " + c.url;
      // Counting before and after shows that this very request reached the server, since each
      // server keeps collecting requests across all the variables.
      const std::size_t before = c.server.requests().size();
      EXPECT_EQ(text_of(http_fetch({"POST", c.url, {}, "draft"}, {})), "200 direct") << name;
      EXPECT_EQ(c.server.requests().size(), before + 1) << name;
      ++sent;
    }
  }
  EXPECT_TRUE(plain_proxy.requests().empty());
  EXPECT_TRUE(secure_proxy.requests().empty());
  EXPECT_EQ(sent, 16);

  // The proxy itself works: a distant address goes through it.
  only("http_proxy", plain_proxy.url());
  // models.example.test is not a loopback address, so the request goes through the proxy, which
  // forwards it to the plain server; that is why the answer is "direct".
  EXPECT_EQ(text_of(http_fetch({"GET", "http://models.example.test/api/tags", {}, {}}, {})),
            "200 direct");
  // A plain HTTP proxy receives the full URL in the request line, not just the path.
  EXPECT_EQ(plain_proxy.requests(),
            std::vector<std::string>{"GET http://models.example.test/api/tags HTTP/1.1"});
}

TEST_F(ProxyEnvironment, BehindAnHttpsProxyTheServersOwnStatusIsRead) {
  FakeHttpOptions distant;
  // The server's certificate names api.example.test, the host the client asks for, while the proxy
  // tunnels every connection to the server's own port.
  distant.certificate_names = {"api.example.test"};
  FakeHttpServer server(
      [](const RecordedRequest& request) {
        if (request.target == "/400") {
          return FakeHttpAnswer::text(400, R"({"error":{"message":"bad key"}})");
        }
        if (request.target == "/500") return FakeHttpAnswer::text(500, "oops", "text/plain");
        if (request.target == "/302") {
          FakeHttpAnswer moved = FakeHttpAnswer::text(302, "moved", "text/plain");
          moved.headers.emplace_back("Location", "/200");
          return moved;
        }
        return FakeHttpAnswer::text(200, "fine", "text/plain");
      },
      distant);
  FakeProxy proxy(server.port());
  struct Case {
    std::string path;
    Redirects redirects;
    std::string answer;
  };
  // The 400, the 500 and the unfollowed 302 come back as the server's statuses, not as the proxy's
  // 200; with SameHost the 302 is followed to /200 through a new tunnel.
  const std::vector<Case> cases = {
      {"/400", Redirects::Answer, R"(400 {"error":{"message":"bad key"}})"},
      {"/500", Redirects::Answer, "500 oops"},
      {"/302", Redirects::Answer, "302 moved"},
      {"/302", Redirects::SameHost, "200 fine"},
      {"/200", Redirects::Answer, "200 fine"},
  };
  for (const char* variable : {"https_proxy", "ALL_PROXY"}) {
    only(variable, proxy.url());
    for (const Case& c : cases) {
      HttpOptions options;
      options.redirects = c.redirects;
      std::vector<int> heads;
      HttpStreamHandlers handlers;
      std::string body;
      handlers.head = [&](const HttpHead& head) {
        heads.push_back(head.status);
        return std::optional<HttpError>();
      };
      handlers.body = [&](std::string_view piece) {
        body.append(piece);
        return std::optional<HttpError>();
      };
      // head is filled with the final head, the one after any redirect, and only that head reaches
      // the head handler.
      HttpHead head;
      const auto failure = http_stream({"GET", "https://api.example.test" + c.path, {}, {}},
                                       options, handlers, {}, &head);
      const std::string name = std::string(variable) + " " + c.path;
      EXPECT_EQ(failure ? "error: " + failure->text : std::to_string(head.status) + " " + body,
                c.answer)
          << name;
      // The reader is handed the server's head once, never the proxy's.
      EXPECT_EQ(heads, std::vector<int>{head.status}) << name;
    }
  }
  for (const std::string& line : proxy.requests()) {
    EXPECT_EQ(line, "CONNECT api.example.test:443 HTTP/1.1");
  }
  // Two variables times six connections (the followed 302 needs two) make 12 CONNECT lines, all
  // for port 443 of the name and not for the server's real port.
  EXPECT_EQ(proxy.requests().size(), 12u);
}

TEST(LoopbackUrl, OnlyAddressesOfThisMachineAsTheClientReadsThem) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:11434", true},
      {"http://LOCALHOST:11434/", true},
      {"https://127.0.0.1", true},
      {"http://127.255.0.9:1/x", true},
      {"http://[::1]:11434", true},
      {"http://0x7f.1:11434", true},  // 127.0.0.1 in another notation
      {"http://2130706433/", true},   // the same as one number
      {"http://192.168.1.20:11434", false},
      {"http://0.0.0.0:11434", false},
      {"http://evil-localhost:1", false},
      {"http://localhost.example.test:1", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://localhost@10.0.0.1:1", false},
      {"http://10.0.0.1#@127.0.0.1/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"ftp://127.0.0.1/", false},
      {" http://127.0.0.1", false},  // not an address the client sends to
      {"", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

}  // namespace
}  // namespace ovmail::net
