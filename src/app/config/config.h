#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovmail::app {

inline constexpr std::string_view kProductName = "ORVELO Mail";
inline constexpr std::string_view kVersion = "2.0.9";
inline constexpr std::string_view kIdentifier = "fr.orvelo.mail2";

// One file of the built page, stored Brotli-compressed in the program.
struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
  const unsigned char* data;
  std::size_t size;
  std::size_t served_size;
};

// The bytes of the embedded file at `path` (a key such as "/index.html"), decompressed, or
// nothing when the page has no such file.
std::optional<std::string> embedded_file(std::string_view path);

// The content type served for a file, by its extension.
std::string_view content_type_for(std::string_view path);

// "'sha256-<base64>'" of the served script bundle (empty when the page has no script).
std::string_view script_hash();

}  // namespace ovmail::app
