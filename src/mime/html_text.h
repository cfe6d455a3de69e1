#pragma once

#include <string>
#include <string_view>

namespace ovmail::mime {

// Plain text of an HTML text: tags dropped, script, style and head content skipped, block
// elements and <br> turned into line breaks, white space collapsed outside <pre>, character
// references decoded. Meant for reading, not for round trips.
std::string html_to_text(std::string_view html);

}  // namespace ovmail::mime
