// The host-name set-up of TLS failing, which only exhausted memory does in practice: this
// program stands in for OpenSSL's set-up functions (its own definitions win over the shared
// library's), so that the failure can be shown to end the connection before any handshake.
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <atomic>

#include "imap/printing.h"
#include "imap/tls.h"
#include "support/fake_imap_server.h"

namespace {

std::atomic<bool> refuse_names = false;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int SSL_set1_host(SSL* ssl, const char* name) {
  static const auto next = real<int (*)(SSL*, const char*)>("SSL_set1_host");
  return refuse_names ? 0 : next(ssl, name);
}

extern "C" int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* address) {
  static const auto next =
      real<int (*)(X509_VERIFY_PARAM*, const char*)>("X509_VERIFY_PARAM_set1_ip_asc");
  return refuse_names ? 0 : next(param, address);
}

namespace ovmail::imap {
namespace {

TEST(ConnectTls, FailsClosedWhenTheNameToVerifyCannotBeSet) {
  testsupport::FakeImapServer server({{"S: * OK hi"}, {"S: * OK hi"}, {"S: * OK hi"}});
  refuse_names = true;
  const auto by_name = connect_tls("localhost", server.port());
  const auto by_address = connect_tls("127.0.0.1", server.port());
  refuse_names = false;
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(),
            (ConnectFailure{ConnectFailure::Kind::Tls, "cannot set the host name to verify"}));
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error(),
            (ConnectFailure{ConnectFailure::Kind::Tls, "cannot set the address to verify"}));
  // The stand-ins pass everything through otherwise.
  EXPECT_TRUE(connect_tls("localhost", server.port()));
}

}  // namespace
}  // namespace ovmail::imap
