#pragma once

#include <string>
#include <string_view>

// Unicode case mapping, through GLib (which comes with GMime). The helpers that need no
// library are in core/utf8.h.
namespace ovmail::mime {

// Unicode lower-case mapping (full mapping, so the length may change).
std::string lower_case(std::string_view text);
// Unicode upper-case mapping (full mapping: "ß" gives "SS").
std::string upper_case(std::string_view text);

}  // namespace ovmail::mime
