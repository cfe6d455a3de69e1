/*
 * Seals and opens short secrets with AES-256-GCM under a 32-byte key, kept base64-encoded in a
 * file in the data folder. The key is read on each call and made the first time it is needed. A
 * new key is linked into place, so concurrent callers end up using one file. A sealed token is the
 * base64 of nonce, ciphertext and tag. seal_secret throws on failure, while encrypt_secret and
 * decrypt_secret turn an Error into the empty text.
 */
#include "settings/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base64.h"
#include "core/error.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace ovmail::settings {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The most that GCM may encrypt under one nonce.
constexpr std::uint64_t kGcmTextLimit = std::uint64_t{1} << 36;
// EVP takes lengths as int.
constexpr std::size_t kChunk = std::size_t{1} << 30;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw Error("chiffrement impossible");
  return context;
}

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes returns 1 only on success, and anything else throws, so the zero-filled buffer is
  // never returned as a key or nonce.
  if (RAND_bytes(bytes_of(bytes), static_cast<int>(count)) != 1) {
    throw Error("source aléatoire indisponible");
  }
  return bytes;
}

// Writes a new key under a temporary name and links it in as the key file, so that the key
// file appears whole or not at all and never replaces one that exists. Answers nothing when
// another caller made the key file first. The temporary copy of the key goes on every path.
std::optional<std::string> make_key(const std::filesystem::path& path) {
  std::string key = random_bytes(kKeySize);
  const std::string text = base64_encode(key);
  create_private_dirs(path.parent_path());
  std::string temporary;
  // The temporary's name is written back into `temporary`. The guard below unlinks it on every
  // exit, including after a successful link, when the key file keeps its own link.
  int fd = create_temporary_beside(path, temporary);
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_temporary{temporary};
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  // A short write may leave errno at 0, in which case EIO is reported.
  int err = written ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  // link, unlike rename, fails with EEXIST when the key file already exists, so a key made
  // concurrently is never overwritten.
  if (written && ::link(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    err = errno;
  }
  if (written) return key;
  // EEXIST means another caller made the key first. Answering nothing sends read_or_make_key back
  // to read that key.
  if (err == EEXIST) return std::nullopt;
  throw Error(system_text(err));
}

// The key bytes, or Error with why there are none. Another caller may make the key file
// between a failed read and the test for the file, hence a second try.
std::string read_or_make_key() {
  const auto path = secret_key_path();
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto text = read_file(path, &error)) {
      // White space around the text is ignored. Text that is not strict base64 fails rather than
      // being replaced with a new key.
      auto key = base64_decode(trim_white_space(*text));
      if (!key) throw Error("secret.key : contenu illisible");
      return *key;
    }
    std::error_code ec;
    // With symlink_status, a dangling link counts as present, so no key is written through it.
    // Only an absent path leads to making a key.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      if (auto key = make_key(path)) return *key;
    }
  }
  // After two rounds, the error reported is the last read failure, e.g. for a key file that exists
  // but cannot be read.
  throw Error("secret.key : " + error);
}

std::string cipher_key() {
  std::string key = read_or_make_key();
  // load_secret_key returns keys of any length. The size is checked here for sealing and in
  // decrypt_secret for opening.
  if (key.size() != kKeySize) {
    throw Error("secret.key : clé de " + std::to_string(key.size()) + " octets au lieu de 32");
  }
  return key;
}

}  // namespace

std::filesystem::path secret_key_path() { return data_dir() / "secret.key"; }

bool is_older_key_temporary_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".secret.key-";
  // For example, the prefix followed by exactly six characters matches, while five or seven do
  // not.
  return name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix);
}

std::optional<std::string> load_secret_key() {
  try {
    return read_or_make_key();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string seal_secret(std::string_view text) {
  // The empty secret seals to the empty token without touching the key file.
  if (text.empty()) return {};
  const std::string key = cipher_key();
  if (text.size() > kGcmTextLimit) throw Error("texte trop long");
  std::string sealed = random_bytes(kNonceSize);
  // Layout: a 12-byte nonce, a ciphertext as long as the text, then a 16-byte tag. A 5-byte secret
  // makes 33 bytes, which is 44 base64 characters.
  sealed.resize(kNonceSize + text.size() + kTagSize);
  auto context = new_context();
  bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key),
                               bytes_of(std::string_view(sealed).substr(0, kNonceSize))) == 1;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    // Chunks of at most 2^30 bytes keep the int length that EVP takes in range.
    std::size_t chunk = std::min(kChunk, text.size() - done);
    int written = 0;
    ok = EVP_EncryptUpdate(context.get(), bytes_of(sealed) + kNonceSize + done, &written,
                           bytes_of(text) + done, static_cast<int>(chunk)) == 1;
    done += static_cast<std::size_t>(written);
  }
  int tail = 0;
  // GCM gives one output byte per input byte, so Final must add nothing. The tag is written right
  // after the ciphertext.
  ok = ok && done == text.size() &&
       EVP_EncryptFinal_ex(context.get(), bytes_of(sealed) + kNonceSize + done, &tail) == 1 &&
       tail == 0 &&
       EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           bytes_of(sealed) + kNonceSize + done) == 1;
  if (!ok) throw Error("chiffrement impossible");
  return base64_encode(sealed);
}

std::string encrypt_secret(std::string_view text) {
  try {
    return seal_secret(text);
  } catch (const Error&) {
    return {};
  }
}

std::string decrypt_secret(std::string_view token) {
  // The key comes first, so that opening even an empty token makes a missing key file.
  auto key = load_secret_key();
  // A missing key, a wrong key size or an empty token answers the same empty text as an empty
  // secret.
  if (!key || token.empty() || key->size() != kKeySize) return {};
  auto sealed = base64_decode(trim_white_space(token));
  // 28 bytes is a nonce and a tag around an empty ciphertext. The upper bound mirrors the sealing
  // limit, and bad base64 also answers empty.
  if (!sealed || sealed->size() < kNonceSize + kTagSize ||
      sealed->size() > kGcmTextLimit + kNonceSize + kTagSize) {
    return {};
  }
  const std::size_t length = sealed->size() - kNonceSize - kTagSize;
  std::string_view nonce = std::string_view(*sealed).substr(0, kNonceSize);
  std::string tag = sealed->substr(kNonceSize + length);
  std::string text(length, '\0');
  try {
    auto context = new_context();
    bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(*key),
                                 bytes_of(nonce)) == 1;
    std::size_t done = 0;
    while (ok && done < length) {
      std::size_t chunk = std::min(kChunk, length - done);
      int written = 0;
      ok = EVP_DecryptUpdate(context.get(), bytes_of(text) + done, &written,
                             bytes_of(*sealed) + kNonceSize + done, static_cast<int>(chunk)) == 1;
      done += static_cast<std::size_t>(written);
    }
    int tail = 0;
    ok = ok && done == length &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(context.get(), bytes_of(text) + done, &tail) == 1;
    // Decrypted bytes that are not UTF-8 are discarded as well.
    if (!ok || !is_valid_utf8(text)) return {};
  } catch (const Error&) {
    return {};
  }
  return text;
}

}  // namespace ovmail::settings
