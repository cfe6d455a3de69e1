#pragma once

#include <string>
#include <string_view>

namespace ovmail::mime {

// Where line breaks come from: block elements and <br> (reading), or only <br> and </p> (the
// plain-text alternative of a message we write).
enum class HtmlBreaks { Blocks, Paragraphs };

// Plain text of an HTML text: tags dropped, script, style and head content skipped, block
// elements and <br> turned into line breaks, white space collapsed outside <pre>, character
// references decoded. Meant for reading, not for round trips.
std::string html_to_text(std::string_view html, HtmlBreaks breaks = HtmlBreaks::Blocks);

}  // namespace ovmail::mime
