#include "mime/gmime_setup.h"

#include <iconv.h>

#include <array>

namespace ovmail::mime {
namespace {

constexpr std::array<const char*, 14> kCommonCharsets = {
    "WINDOWS-1252", "ISO-8859-1", "ISO-8859-15", "ISO-8859-2", "CP1250", "CP1251",   "KOI8-R",
    "CP932",        "EUC-JP-MS",  "GB18030",     "BIG5-HKSCS", "CP949",  "UTF-16LE", "UTF-16BE"};

// Never closed: they live as long as the process.
std::array<iconv_t, kCommonCharsets.size()> kept_converters;

}  // namespace

GMimeParserOptions* parser_options() {
  static GMimeParserOptions* const options = [] {
    g_mime_init();
    GMimeParserOptions* made = g_mime_parser_options_new();
    // Raw 8-bit header text: UTF-8 when it is valid, else Windows-1252, and Latin-1 last,
    // which maps every byte, so that no header byte is ever lost.
    const char* fallbacks[] = {"utf-8", "windows-1252", "iso-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(made, fallbacks);
    g_mime_parser_options_set_allow_addresses_without_domain(made, TRUE);
    // GMime opens and closes a converter for every encoded header; when the last converter of
    // a charset closes, its module is unloaded, and loading it again costs more than parsing
    // a small message. One converter for each common mail charset stays open for good.
    for (std::size_t i = 0; i < kCommonCharsets.size(); ++i) {
      kept_converters[i] = iconv_open("UTF-8", kCommonCharsets[i]);
    }
    return made;
  }();
  return options;
}

}  // namespace ovmail::mime
