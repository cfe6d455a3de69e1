/*
 * Verifies a downloaded file against a PEM public key with OpenSSL. The key is read from a memory
 * BIO and must be an elliptic-curve key. The file is streamed in 64 KiB blocks into a SHA-256
 * digest-verify context, and the final step compares the result with the DER signature bytes.
 * Every OpenSSL object and the file are held through Owned, so each early return frees them.
 */
#include "update/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace ovmail::update {
namespace {

// The release key's private half stays with whoever builds the installers.
constexpr std::string_view kReleaseKey = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6zhfhBCTnuhegxc8FSJt4LGt7u7p
0agbVChOFpdysGhTUYnfovx7thYFOClZ+IzkKxYfATRTiXQtM+ujOIqb0g==
-----END PUBLIC KEY-----
)";

// A single functor with one overload per type, so Owned<T> calls the matching free function.
struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(std::FILE* file) const { std::fclose(file); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

}  // namespace

std::string_view release_public_key() { return kReleaseKey; }

bool signature_valid(const std::filesystem::path& file, std::string_view signature,
                     std::string_view public_key_pem) {
  Owned<BIO> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return false;
  Owned<EVP_PKEY> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // Any key type other than EC answers false.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  // The "e" in the mode is the glibc flag for close-on-exec.
  Owned<std::FILE> in(std::fopen(file.c_str(), "rbe"));
  if (!in) return false;
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0 && EVP_DigestVerifyUpdate(context.get(), buffer.data(), got) != 1) return false;
    // A short read is either the end of the file or an error; ferror tells the two apart.
    if (got < buffer.size()) {
      if (std::ferror(in.get())) return false;
      break;
    }
  }
  // Only 1 means a valid signature. A mismatch or a malformed signature gives another value, and
  // both answer false.
  return EVP_DigestVerifyFinal(context.get(),
                               reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size()) == 1;
}

}  // namespace ovmail::update
