#pragma once

#include <string>
#include <string_view>

namespace ovmail::mime {

// ISO-2022-JP as the WHATWG Encoding Standard's decoder reads it (ESC ( B, ESC ( J, ESC ( I,
// ESC $ @, ESC $ B), its JIS X 0208 pairs read as Windows-31J reads their Shift_JIS form: the
// NEC row 13 and the IBM rows that Windows mailers write included. Each byte it cannot read
// gives one U+FFFD, and reading goes on after it. Always valid UTF-8.
std::string iso_2022_jp_to_utf8(std::string_view bytes);

}  // namespace ovmail::mime
