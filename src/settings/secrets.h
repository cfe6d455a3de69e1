#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovmail::settings {

// Passwords and keys are stored sealed: base64 of nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖
// tag (16 bytes), under the key kept in base64 in "secret.key" in the data folder. Nothing is
// cached: every call reads the key file again.

std::filesystem::path secret_key_path();

// Whether a file name is one that earlier versions gave the key's temporary file
// (".secret.key-XXXXXX"), left behind when the process was killed while making the key.
bool is_older_key_temporary_name(std::string_view name);

// The key bytes, whatever their number. A missing key file is made (32 random bytes, created
// exclusively, mode 0600); a key file that exists but cannot be read or decoded is left as it
// is, and there is no key.
std::optional<std::string> load_secret_key();

// The token of a non-empty text; the empty text for an empty one. Throws ovmail::Error saying
// why a text cannot be sealed (no usable key, no random source), so that the caller can refuse
// to store it rather than store nothing.
std::string seal_secret(std::string_view text);

// As seal_secret, answering the empty text on failure.
std::string encrypt_secret(std::string_view text);

// The text of a token; the empty text for an empty token and on any failure (no key, bad
// base64, too short, a tag that does not verify, a text that is not UTF-8).
std::string decrypt_secret(std::string_view token);

}  // namespace ovmail::settings
