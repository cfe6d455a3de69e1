#include "mime/gmime_setup.h"

namespace ovmail::mime {

GMimeParserOptions* parser_options() {
  static GMimeParserOptions* const options = [] {
    g_mime_init();
    GMimeParserOptions* made = g_mime_parser_options_new();
    // Raw 8-bit header text: UTF-8 when it is valid, else Windows-1252, and Latin-1 last,
    // which maps every byte, so that no header byte is ever lost.
    const char* fallbacks[] = {"utf-8", "windows-1252", "iso-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(made, fallbacks);
    g_mime_parser_options_set_allow_addresses_without_domain(made, TRUE);
    return made;
  }();
  return options;
}

}  // namespace ovmail::mime
