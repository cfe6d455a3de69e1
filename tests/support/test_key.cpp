/*
 * Wraps an OpenSSL P-256 key generated fresh for each object and gives its public half as PEM and
 * ECDSA-SHA256 signatures made with it. Two TestKey objects never share a key, so one key's
 * signature does not match another key's public half.
 */
#include "support/test_key.h"

// EVP_EC_gen is a macro of <openssl/ec.h>, which <openssl/evp.h> does not bring in.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>

namespace ovmail::testsupport {

TestKey::TestKey() : m_key(EVP_EC_gen("P-256"), EVP_PKEY_free) {
  // EVP_EC_gen answers null on failure; the tests cannot go on without a key.
  if (!m_key) std::abort();
}

std::string TestKey::public_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), m_key.get());
  char* data = nullptr;
  // A memory BIO's data is not NUL-terminated, so the length it reports bounds the copy.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string TestKey::sign(const std::string& bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key.get());
  std::size_t size = 0;
  // A null output buffer only asks for the largest possible size; the second call signs.
  EVP_DigestSign(context.get(), nullptr, &size,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string signature(size, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // A DER ECDSA signature varies in length and can be shorter than that largest size.
  signature.resize(size);
  return signature;
}

}  // namespace ovmail::testsupport
