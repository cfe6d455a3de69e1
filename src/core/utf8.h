#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Small Unicode helpers over UTF-8 text, without any library: shared by every layer.
namespace ovmail {

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t c);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The code point that starts at `pos`, moving `pos` past it. Bytes that do not form a valid
// sequence come out one at a time as U+FFFD, so that any input can be walked.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The text without White_Space characters at its start, at its end, or both.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Lower-cases the letters A to Z only, so that byte positions stay those of the input.
std::string ascii_lower(std::string_view text);
// Equal but for the case of the letters A to Z (protocol words, schemes, addresses' domains).
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether every byte is below 0x80.
bool is_ascii(std::string_view text);

// The double-quoted string that starts at text[pos] (a '"'), a backslash escaping the next
// character (as IMAP and mail headers write them): its content, pos moved past the closing
// quote. Nothing when text[pos] is no '"' or the string never closes.
std::optional<std::string> read_quoted_string(std::string_view text, std::size_t& pos);

// The text cut to at most `bytes` bytes without splitting a character.
std::string_view cut_utf8(std::string_view text, std::size_t bytes);

// A UTF-8 text cut at a byte count without care, such as a peer's bound: without the start of
// a character that the cut left at its end, where the rest is valid. Any other text as it is.
std::string_view without_cut_character(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string make_valid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Text from a peer made fit to show on one line: valid UTF-8, each control character (C0, DEL,
// C1) and each line or paragraph separator a space, trimmed, and past `limit` bytes cut at a
// character boundary with "…" after it.
std::string shown_text(std::string_view text, std::size_t limit);

}  // namespace ovmail
