#pragma once

#include <string>
#include <string_view>

namespace ovmail::mime {

// Where line breaks come from: block elements and <br> (reading), or the same with every </p> a
// line of its own and each line of a blockquote marked "> " (the plain-text alternative of a
// message we write, which text-only readers and other programs' quoting read).
enum class HtmlBreaks { Blocks, Alternative };

// Plain text of an HTML text: tags dropped, script, style and head content skipped, block
// elements and <br> turned into line breaks, white space collapsed outside <pre>, character
// references decoded. Meant for reading, not for round trips.
std::string html_to_text(std::string_view html, HtmlBreaks breaks = HtmlBreaks::Blocks);

}  // namespace ovmail::mime
