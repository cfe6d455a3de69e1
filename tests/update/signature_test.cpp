#include "update/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace ovmail::update {
namespace {

struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};

  std::string public_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  std::string sign(const std::string& bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
    std::size_t size = 0;
    EVP_DigestSign(context.get(), nullptr, &size,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string signature(size, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    signature.resize(size);
    return signature;
  }
};

using InstallerSignature = testsupport::TempHomeTest;

TEST_F(InstallerSignature, OnlyTheSignedBytesByTheKeyPass) {
  const Key key;
  const Key other;
  std::string installer(300'000, '\0');
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 31);
  const auto path = home / "installer";
  std::ofstream(path, std::ios::binary) << installer;
  const std::string signature = key.sign(installer);

  EXPECT_TRUE(signature_valid(path, signature, key.public_pem()));
  EXPECT_FALSE(signature_valid(path, signature, other.public_pem()));
  EXPECT_FALSE(signature_valid(path, other.sign(installer), key.public_pem()));
  EXPECT_FALSE(signature_valid(path, "", key.public_pem()));
  EXPECT_FALSE(signature_valid(path, signature.substr(1), key.public_pem()));
  EXPECT_FALSE(signature_valid(path, signature, "not a key"));
  EXPECT_FALSE(signature_valid(home / "missing", signature, key.public_pem()));
  EXPECT_FALSE(signature_valid(path, signature, release_public_key()));

  // One byte changed anywhere.
  installer[150'000] ^= 1;
  std::ofstream(path, std::ios::binary) << installer;
  EXPECT_FALSE(signature_valid(path, signature, key.public_pem()));
}

}  // namespace
}  // namespace ovmail::update
