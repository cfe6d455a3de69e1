#pragma once

#include <string>
#include <string_view>

namespace ovmail::mime {

// Decodes text written in the named character set into UTF-8.
// - A missing, ASCII or unknown charset reads the bytes as UTF-8 when they are valid UTF-8,
//   else as Windows-1252 with its five unassigned bytes mapped to the C1 controls, so that
//   every byte gives one character and nothing is lost.
// - Every label of the WHATWG Encoding Standard reads as the encoding the Standard names for it,
//   as browsers read it: Latin-1 as Windows-1252, Shift_JIS as Windows-31J, EUC-KR as
//   Windows-949, GB2312 as GB18030, Big5 with HKSCS, ISO-2022-JP with the Windows rows. The
//   ASCII labels read as a missing one does. Labels outside the Standard read as iconv has them.
// - A byte order mark names the encoding before the label.
// - Bytes that are invalid in a known charset become U+FFFD, as the Standard counts them;
//   what follows them is read.
// The result is always valid UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view charset);

std::string windows_1252_to_utf8(std::string_view bytes);

// Whether to_utf8 reads the charset as itself rather than by its fallback.
bool is_known_charset(std::string_view charset);

// Whether each encoded word in the charset reads on its own rather than joined to the next one
// of its charset: an ISO-2022-JP word ends back in ASCII, and the escapes that then meet between
// two words would read as an error.
bool reads_each_word_alone(std::string_view charset);

// The charset an HTML page names in its <meta charset> or <meta http-equiv="Content-Type">
// within its first 1024 bytes or further on in its head, as browsers find it before they read
// the page (a byte order mark names it first); empty when it names none they know.
std::string html_meta_charset(std::string_view page);

}  // namespace ovmail::mime
