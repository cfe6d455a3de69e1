#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace ovmail::testsupport {

// A P-256 signing key made for the tests, in place of the maker's release key.
class TestKey {
 public:
  TestKey();

  // The public half, PEM, as the program keeps its release key.
  std::string public_pem() const;
  // The raw ECDSA-SHA256 signature of `bytes`, as the maker signs an installer.
  std::string sign(const std::string& bytes) const;

 private:
  std::shared_ptr<EVP_PKEY> m_key;
};

}  // namespace ovmail::testsupport
