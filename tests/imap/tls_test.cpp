// Connecting: time limit, refusals, and certificate checks that cannot be turned off.
#include "imap/tls.h"

#include <gtest/gtest.h>

#include "imap/printing.h"
#include "support/case_name.h"
#include "support/fake_imap_server.h"

namespace ovmail::imap {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeImapServer;
using testsupport::FakeServerOptions;
using Kind = ConnectFailure::Kind;

TEST(ConnectTls, TrustsTheTestCaForNameAndAddress) {
  FakeImapServer server({{"S: * OK hi"}, {"S: * OK hi"}});
  EXPECT_TRUE(connect_tls("localhost", server.port()));
  EXPECT_TRUE(connect_tls("127.0.0.1", server.port()));
}

// One refused connection: the names the fake server's certificate carries, the host given to
// connect_tls, whether the server speaks TLS at all, and the failure kind and text expected back.
struct RefusalCase {
  const char* name;
  std::vector<std::string> certificate_names;
  std::string host;
  bool tls;
  Kind kind;
  std::string text;
};

class ConnectRefusal : public testing::TestWithParam<RefusalCase> {};

// Each case gets a fresh one-greeting server; the failure is compared whole, kind and text, so the
// text must match the TLS layer's wording exactly.
TEST_P(ConnectRefusal, FailsWithTheTlsLayersReason) {
  FakeServerOptions options;
  options.certificate_names = GetParam().certificate_names;
  options.tls = GetParam().tls;
  FakeImapServer server({{"S: * OK hi"}}, options);
  auto stream = connect_tls(GetParam().host, server.port());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (ConnectFailure{GetParam().kind, GetParam().text}));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ConnectRefusal,
    testing::Values(
        RefusalCase{"other host name",
                    {"mail.example.org"},
                    "localhost",
                    true,
                    Kind::Tls,
                    "invalid peer certificate: hostname mismatch"},
        RefusalCase{"name but no address",
                    {"localhost"},
                    "127.0.0.1",
                    true,
                    Kind::Tls,
                    "invalid peer certificate: IP address mismatch"},
        RefusalCase{
            "no TLS at all", {"localhost"}, "localhost", false, Kind::Tls, "wrong version number"},
        // "127.1" reaches 127.0.0.1 but is neither a DNS name nor an address literal.
        RefusalCase{"not a server name",
                    {"localhost"},
                    "127.1",
                    true,
                    Kind::InvalidName,
                    "invalid dns name"}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
      // The readable case name goes through case_name to form the test's name suffix.
      return testsupport::case_name(info.param.name);
    });

TEST(ConnectTls, RefusedPortFailsAtOnceWithTheSystemsText) {
  auto stream = connect_tls("127.0.0.1", testsupport::refused_port());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (ConnectFailure{Kind::Failed, "Connection refused"}));
}

// With a 300 ms connect limit, a port that never answers must end in TimedOut rather than hang;
// only the kind is checked, not the text.
TEST(ConnectTls, SilentServerFailsByTheConnectLimit) {
  testsupport::SilentPort silent;
  ConnectOptions options;
  options.connect_timeout = milliseconds(300);
  auto stream = connect_tls("127.0.0.1", silent.port(), options);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, Kind::TimedOut);
}

// The ".invalid" top-level domain never resolves, so the failure comes from the resolver; only the
// fixed prefix is compared, since the rest is the system's own message.
TEST(ConnectTls, UnknownHostCannotBeResolved) {
  auto stream = connect_tls("no-such-host.invalid", 993);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, Kind::Failed);
  EXPECT_TRUE(stream.error().text.starts_with("failed to lookup address information: "))
      << stream.error().text;
}

// A trailing dot, an underscore and an IPv6 literal are accepted; the empty name, "127.1", a
// space, a leading hyphen, an empty label, a three-part dotted number and non-ASCII bytes are
// refused.
TEST(ServerName, AcceptsDnsNamesAndAddressLiterals) {
  for (const char* good :
       {"localhost", "imap.example.com", "mail-1.example.fr.", "127.0.0.1", "::1", "a_b.example"}) {
    EXPECT_TRUE(is_tls_server_name(good)) << good;
  }
  for (const char* bad :
       {"", "127.1", "exa mple.com", "-a.example", "a..b", "1.2.3", "\xC3\xA9.fr"}) {
    EXPECT_FALSE(is_tls_server_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovmail::imap
