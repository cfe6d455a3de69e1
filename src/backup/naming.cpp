/*
 * Maps names to file names and back: an account's email to a directory name, a folder name to a
 * percent-encoded ".mbox" file name and back again, text to backslash-escaped form in the style of
 * Java .properties files, and counts the ".mbox" files in a directory. The functions share only
 * the small hex helpers; each stands alone.
 */
#include "backup/naming.h"

#include <system_error>

#include "core/utf8.h"

namespace ovmail::backup {
namespace {

// ASCII only, independent of the locale.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr std::string_view kMbox = ".mbox";

void append_unicode_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(unit >> shift) & 0xF];
}

}  // namespace

std::string account_folder_name(std::string_view email) {
  std::string name;
  for (std::size_t pos = 0; pos < email.size();) {
    const char32_t c = next_code_point(email, pos);
    const bool kept = c < 0x80 && (is_ascii_alnum(static_cast<unsigned char>(c)) || c == '@' ||
                                   c == '.' || c == '_' || c == '-');
    name += kept ? static_cast<char>(c) : '_';
  }
  return name;
}

// Works on bytes: "Sent Items/A" gives "Sent+Items%2FA.mbox". A literal '+' becomes "%2B", so '+'
// on decoding means only a space.
std::string mbox_file_name(std::string_view folder) {
  std::string name;
  for (const char ch : folder) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      name += ch;
    } else if (c == ' ') {
      name += '+';
    } else {
      name += '%';
      name += kHexUpper[c >> 4];
      name += kHexUpper[c & 0xF];
    }
  }
  name += kMbox;
  return name;
}

std::string folder_of_file_name(std::string_view file_name) {
  while (file_name.ends_with(kMbox)) file_name.remove_suffix(kMbox.size());
  std::string bytes;
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    const char c = file_name[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < file_name.size() && hex_value(file_name[i + 1]) >= 0 &&
               hex_value(file_name[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(file_name[i + 1]) * 16 + hex_value(file_name[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Decoded bytes may not be UTF-8, so they are made valid.
  return make_valid_utf8(bytes);
}

std::string escape_property(std::string_view text, bool value) {
  std::string out;
  // Only for values are leading spaces escaped.
  bool leading = value;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (c != ' ') leading = false;
    if (c == ' ' && leading) {
      out += "\\ ";
    } else if (c == '!' || c == '#' || c == ':' || c == '=' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c <= 0xFFFF) {
      append_unicode_escape(out, static_cast<unsigned>(c));
    } else {
      const char32_t v = c - 0x10000;
      append_unicode_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_unicode_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    }
  }
  return out;
}

bool has_mbox_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // dot > 0 keeps ".mbox" itself out; the comparison is case-sensitive, so "x.MBOX" does not
  // count.
  return dot != std::string_view::npos && dot > 0 && file_name.substr(dot + 1) == "mbox";
}

// An unreadable directory counts 0; an error while iterating stops with the count so far. Entries
// are judged by name only, whatever their kind.
std::uint32_t count_mbox_files(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return 0;
  std::uint32_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (has_mbox_extension(it->path().filename().string())) ++count;
  }
  return count;
}

}  // namespace ovmail::backup
