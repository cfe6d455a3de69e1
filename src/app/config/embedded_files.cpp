/*
 * Serves the page files compiled into the program. A binary search finds an entry by its exact
 * path in the generated table, and Brotli decompresses it into a buffer of the size the entry
 * declares. Content types are picked by file extension, and the script hash is returned as stored.
 */
#include <algorithm>
#include <span>

#include <brotli/decode.h>

#include "app/config/config.h"

namespace ovmail::app {

// Written by embed_gen at build time, sorted by path.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
extern const char kScriptHash[];

std::optional<std::string> embedded_file(std::string_view path) {
  std::span<const EmbeddedFile> files(kEmbeddedFiles, kEmbeddedFileCount);
  // lower_bound needs the table sorted by path. A path that is absent lands on a neighbour or on
  // the end, and the equality check below refuses it.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  std::string out(it->served_size, '\0');
  std::size_t decoded = out.size();
  // A failed decode, or one whose length differs from served_size, answers nothing rather than a
  // partial file.
  if (BrotliDecoderDecompress(it->size, it->data, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::string_view script_hash() { return kScriptHash; }

}  // namespace ovmail::app
