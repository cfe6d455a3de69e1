#include "support/test_ca.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "support/process.h"

namespace ovmail::testsupport {
namespace {

// Any nonzero exit throws with the whole command line in the message, so a failing test shows
// exactly what was run.
void openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (run_program(argv, nullptr, true) != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    throw std::runtime_error("openssl failed: " + line);
  }
}

bool is_ip(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms tried.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCa TestCa::create(const std::filesystem::path& dir) {
  TestCa ca;
  ca.m_dir = dir;
  ca.m_certificate = dir / "ca.pem";
  ca.m_key = dir / "ca.key";
  // Critical CA:TRUE and keyCertSign make verifiers accept this certificate as an issuer; -nodes
  // leaves the key unencrypted so the later signing calls need no passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca.m_key.string(), "-out", ca.m_certificate.string(), "-days", "30", "-subj",
           "/CN=ORVELO Mail test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

const TestCa& TestCa::shared() {
  static std::once_flag once;
  static TestCa* ca = nullptr;
  // call_once makes the CA once even when threads race here; the object is reached through a
  // pointer that stays set until exit.
  std::call_once(once, [] {
    // The folder is static so the capture-free atexit lambda can still reach it.
    static std::filesystem::path dir = make_temp_dir("ovmail-ca");
    ca = new TestCa(create(dir));
    ::setenv("SSL_CERT_FILE", ca->certificate().c_str(), 1);
    std::atexit([] { remove_temp_dir(dir); });
  });
  return *ca;
}

CertificateFiles TestCa::issue(const std::filesystem::path& dir, const std::string& stem,
                               const std::vector<std::string>& names) const {
  CertificateFiles files{dir / (stem + ".pem"), dir / (stem + ".key")};
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    san += (i ? "," : "") + std::string(is_ip(names[i]) ? "IP:" : "DNS:") + names[i];
  }
  std::filesystem::path extensions = dir / (stem + ".ext");
  write_file(extensions, san +
                             "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                             "extendedKeyUsage=serverAuth\n");
  std::filesystem::path request = dir / (stem + ".csr");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           files.key.string(), "-out", request.string(), "-subj",
           "/CN=" + (names.empty() ? std::string("test") : names.front())});
  openssl({"x509", "-req", "-in", request.string(), "-CA", m_certificate.string(), "-CAkey",
           m_key.string(), "-CAcreateserial", "-out", files.certificate.string(), "-days", "30",
           "-extfile", extensions.string()});
  std::filesystem::remove(request);
  std::filesystem::remove(extensions);
  return files;
}

const CertificateFiles& TestCa::localhost() const {
  // The mutex is static, so it is shared by all TestCa objects; an empty certificate path in the
  // mutable cache means nothing has been issued yet.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (m_localhost.certificate.empty())
    m_localhost = issue(m_dir, "localhost", {"localhost", "127.0.0.1"});
  return m_localhost;
}

}  // namespace ovmail::testsupport
