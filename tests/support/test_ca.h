#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ovmail::testsupport {

struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A certification authority made at test time with the openssl tool (EC keys: fast).
class TestCa {
 public:
  // Makes ca.pem and ca.key in `dir`.
  static TestCa create(const std::filesystem::path& dir);
  // The process-wide CA of the tests, made once in a temporary folder; SSL_CERT_FILE is set
  // to it, so that TLS clients of this process trust it (and nothing else).
  static const TestCa& shared();

  // A server certificate for the given names (DNS names, or IP addresses when they parse as
  // such), written as <stem>.pem and <stem>.key in `dir`.
  CertificateFiles issue(const std::filesystem::path& dir, const std::string& stem,
                         const std::vector<std::string>& names) const;
  // A certificate for localhost and 127.0.0.1, made once per CA.
  const CertificateFiles& localhost() const;

  const std::filesystem::path& certificate() const { return m_certificate; }
  const std::filesystem::path& dir() const { return m_dir; }

 private:
  std::filesystem::path m_dir;
  std::filesystem::path m_certificate;
  std::filesystem::path m_key;
  mutable CertificateFiles m_localhost;
};

}  // namespace ovmail::testsupport
