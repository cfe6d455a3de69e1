/*
 * Tests the secret store: encrypt_secret seals text under a 32-byte key kept base64-encoded in
 * secret.key, and decrypt_secret opens it, returning an empty string on any failure. Decoded, a
 * token is 12 bytes longer before and 16 after the text's length, so every valid token decodes to
 * at least 28 bytes. The key file is made on first need with mode 0600, shared by threads racing
 * to make it, and left untouched when it cannot give a key; seal_secret throws the reason.
 */
#include "settings/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/base64.h"
#include "core/error.h"
#include "support/wait_limit.h"
#include "temp_home.h"

namespace ovmail::settings {
namespace {

namespace fs = std::filesystem;

using SecretStore = TempHome;

TEST_F(SecretStore, SealedTextOpensHereWithAFreshNonceEachTime) {
  // Texts include multibyte UTF-8, a long string and an embedded zero byte.
  const std::string texts[] = {"hunter2", "mot de passe é€😀", std::string(5000, 'x'),
                               std::string("a\0b", 3)};
  for (const std::string& text : texts) {
    std::string first = encrypt_secret(text);
    std::string second = encrypt_secret(text);
    // Two seals of the same text differ, and the text never shows through.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find(text), std::string::npos);
    EXPECT_EQ(base64_decode(first)->size(), 12 + text.size() + 16);
    EXPECT_EQ(decrypt_secret(first), text);
    EXPECT_EQ(decrypt_secret(second), text);
  }
}

TEST_F(SecretStore, FirstUseMakesAPrivateKeyFile) {
  // Sealing an empty string returns empty without making the key, while decrypting one does make
  // it.
  EXPECT_EQ(encrypt_secret(""), "");
  EXPECT_FALSE(fs::exists(secret_key_path()));
  EXPECT_EQ(decrypt_secret(""), "");
  ASSERT_TRUE(fs::exists(secret_key_path()));
  struct stat st {};
  ASSERT_EQ(::stat(secret_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = content(secret_key_path());
  // 44 characters are the padded base64 of 32 bytes.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(base64_decode(key)->size(), 32u);
}

TEST_F(SecretStore, FirstUsesAtOnceShareOneKey) {
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  // Eight threads seal at once with no key yet; every token must open afterwards, so all of them
  // used the same key.
  for (auto& token : tokens) threads.emplace_back([&token] { token = encrypt_secret("s"); });
  testsupport::join_within("the threads that encrypt", threads);
  for (const auto& token : tokens) EXPECT_EQ(decrypt_secret(token), "s") << token;
}

TEST_F(SecretStore, DamagedTokensOpenToNothing) {
  const std::string token = encrypt_secret("secret");
  std::string tampered = *base64_decode(token);
  // A flipped bit in the sealed bytes or in the last byte must fail to open.
  tampered[14] ^= 1;
  std::string tag_changed = *base64_decode(token);
  tag_changed.back() ^= 0x80;
  const std::pair<const char*, std::string> cases[] = {
      {"trimmed", " \n" + token + "\r\n\t"},
      {"one byte changed", base64_encode(tampered)},
      {"tag changed", base64_encode(tag_changed)},
      {"padding missing", token.substr(0, token.size() - 1)},
      {"too short", base64_encode(std::string(27, 'a'))},
      {"not base64", "not a token!"},
      {"sealed elsewhere", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(decrypt_secret(text), std::string(name) == "trimmed" ? "secret" : "") << name;
  }
}

TEST_F(SecretStore, PlaintextThatIsNotUtf8OpensToNothing) {
  // The opened bytes must also be valid UTF-8.
  EXPECT_EQ(decrypt_secret(encrypt_secret("\xFF\xFE")), "");
}

struct KeyFileCase {
  const char* name;
  std::string content;
  const char* reason;  // why nothing can be sealed; "" when the key works
};

class KeyFile : public TempHome, public ::testing::WithParamInterface<KeyFileCase> {};

// A key file that does not give a key is left in place: replacing it would lose every
// password sealed under it.
TEST_P(KeyFile, IsUsedOrLeftAlone) {
  put(secret_key_path(), GetParam().content);
  const std::string expected_reason = GetParam().reason;
  if (expected_reason.empty()) {
    EXPECT_EQ(decrypt_secret(encrypt_secret("p")), "p");
  } else {
    EXPECT_EQ(error_of([&] { seal_secret("p"); }), expected_reason);
    // With a bad key, encrypt_secret returns empty instead of throwing.
    EXPECT_EQ(encrypt_secret("p"), "");
    EXPECT_EQ(decrypt_secret("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), "");
  }
  // Either way the key file's bytes are unchanged.
  EXPECT_EQ(content(secret_key_path()), GetParam().content);
}

// Whitespace around the key is tolerated, but a wrong decoded length, unpadded base64, stray bits
// as in AB== or non-UTF-8 content is refused.
const KeyFileCase kKeyFiles[] = {
    {"line_break_after", base64_encode(std::string(32, '\x07')) + "\r\n", ""},
    {"spaces_around", "  " + base64_encode(std::string(32, '\x07')) + " ", ""},
    {"empty", "", "secret.key : clé de 0 octets au lieu de 32"},
    {"sixteen_bytes", base64_encode(std::string(16, 'k')),
     "secret.key : clé de 16 octets au lieu de 32"},
    {"not_base64", "this is no key", "secret.key : contenu illisible"},
    {"padding_missing", base64_encode(std::string(32, 'k')).substr(0, 43),
     "secret.key : contenu illisible"},
    {"stray_bits", "AB==", "secret.key : contenu illisible"},
    {"not_utf8", "\xFF\xFE", "secret.key : contenu illisible"},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyFile, ::testing::ValuesIn(kKeyFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecretStore, UnreadableKeyFileIsLeftAlone) {
  // A directory at the key path gives the system's message and stays a directory.
  fs::create_directories(secret_key_path());
  EXPECT_EQ(error_of([&] { seal_secret("p"); }), "secret.key : Is a directory");
  EXPECT_TRUE(fs::is_directory(secret_key_path()));
}

TEST_F(SecretStore, KeyCannotBeMadeWhenTheDataFolderCannot) {
  // A file where the .ovmail data folder should be stops key creation with Not a directory.
  put(home / ".ovmail", "a file");
  EXPECT_EQ(error_of([&] { seal_secret("p"); }), "Not a directory");
  EXPECT_EQ(decrypt_secret("x"), "");
}

TEST(Base64, StrictRoundTrip) {
  // Written as strings, so that the binary row keeps its zero byte.
  for (const std::string& bytes : std::initializer_list<std::string>{
           "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xFF\x00\x80", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode(std::string("\xFF\x00\x80", 3)), "/wCA");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // Decoding is strict: missing, misplaced or excess padding, nonzero leftover bits, a '-' and a
  // trailing newline all fail.
  for (const char* bad : {"Zm8", "Zm9=", "Zm==", "Z===", "====", "Zm8=Zm8=", "Zm-v", "Zm9v\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovmail::settings
