#pragma once

// The check of a downloaded installer: an ECDSA P-256 signature over the file's SHA-256,
// verified against the maker's public key fixed in the program. Only a file that passes is ever
// started.

#include <filesystem>
#include <string_view>

namespace ovmail::update {

// The maker's public key (PEM) that installers are signed with.
std::string_view release_public_key();

// Whether `signature` (DER) is a valid signature of the file's bytes by `public_key_pem`. Any
// failure (unreadable file, malformed key or signature) answers false.
bool signature_valid(const std::filesystem::path& file, std::string_view signature,
                     std::string_view public_key_pem);

}  // namespace ovmail::update
