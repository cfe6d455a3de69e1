/*
 * Writes a 300,000-byte installer into the temporary home and checks that signature_valid accepts
 * it only with the signing key's public PEM and the untouched signature, refusing another key,
 * another signer, an empty or shortened signature, a non-key PEM, a missing file, the release key
 * and a one-byte change.
 */
#include "update/signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_home.h"
#include "support/test_key.h"

namespace ovmail::update {
namespace {

using testsupport::TestKey;
using InstallerSignature = testsupport::TempHomeTest;

TEST_F(InstallerSignature, OnlyTheSignedBytesByTheKeyPass) {
  const TestKey key;
  const TestKey other;
  std::string installer(300'000, '\0');
  // Byte i takes the low bits of i*31, so the content varies along the file instead of being all
  // zeros.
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
