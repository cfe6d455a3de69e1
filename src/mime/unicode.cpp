/*
 * Unicode case mapping: each function first turns the text into valid UTF-8, has GLib map it into
 * a new buffer, and copies that into a string.
 */
#include "mime/unicode.h"

#include <glib.h>

#include "core/utf8.h"

namespace ovmail::mime {

std::string lower_case(std::string_view text) {
  const std::string valid = make_valid_utf8(text);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string result(lowered);
  // The buffer belongs to the caller and must be freed once copied.
  g_free(lowered);
  return result;
}

std::string upper_case(std::string_view text) {
  const std::string valid = make_valid_utf8(text);
  gchar* raised = g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()));
  std::string result(raised);
  g_free(raised);
  return result;
}

}  // namespace ovmail::mime
