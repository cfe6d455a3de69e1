#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovmail::mime {

// Where line breaks come from: block elements and <br> (reading), or the same with every </p> a
// line of its own, each line of a blockquote marked at its depth ("> > text", an empty one
// "> >"), and every line, empty ones too, of an element that keeps its line ends by its tag or
// its white-space style (the plain-text alternative of a message we write, which text-only
// readers and other programs' quoting read).
enum class HtmlBreaks { Blocks, Alternative };

// Plain text of an HTML text: tags dropped, script, style and head content skipped, block
// elements and <br> turned into line breaks, white space collapsed outside <pre>, character
// references decoded. Meant for reading, not for round trips.
std::string html_to_text(std::string_view html, HtmlBreaks breaks = HtmlBreaks::Blocks);

// The white space of HTML's syntax, between a tag's attributes and in URL lists.
inline bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// One attribute of a tag as a browser reads it: its name, and its value without the quotes
// (empty when none is written).
struct HtmlAttribute {
  std::string_view name;
  std::string_view value;
};

// The attribute at `pos` (after a tag's name or an attribute), `pos` moved past it; nothing at
// the tag's '>' or the text's end, where `pos` stays.
std::optional<HtmlAttribute> next_html_attribute(std::string_view html, std::size_t& pos);

}  // namespace ovmail::mime
