#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The HTML and text helpers that the message view, the reply quote and the draft share.
namespace ovmail::message {

// Escapes "&", "<" and ">" (in that order) for element content.
std::string escape_html(std::string_view text);

// Escapes "&", "<", ">" and the double quotation mark, for content and for a double-quoted
// attribute value. The apostrophe stays.
std::string escape_html_attr(std::string_view text);

// A plain text as the reader shows it: one styled block keeping its line breaks, every run of
// non-white-space text that begins with "http://" or "https://" made a link.
std::string text_to_html(std::string_view text);

// The inside of the HTML's body element, or the whole HTML when it has none (or it is empty).
std::string extract_body_html(std::string_view html);

// True when the HTML would load something from a remote server (http, https or a scheme-relative
// address) that the reader's frame blocks until remote images are allowed: the sources,
// backgrounds and posters of its elements, style sheets it links, and the url(), image-set() and
// @import of its styles; attribute values quoted or not, with white space about them, in any
// case.
bool refers_to_remote_images(std::string_view html);

// The text without the "<" and ">" characters at its two ends.
std::string_view trim_angle_brackets(std::string_view text);

// A message identifier as headers write it: in one pair of angle brackets.
std::string bracket_id(std::string_view id);

// The identifiers, each in angle brackets, joined with single spaces; nothing for none.
std::optional<std::string> join_ids(const std::vector<std::string>& ids);

}  // namespace ovmail::message
