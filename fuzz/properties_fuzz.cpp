// Any bytes through the properties reader: no crash, no sanitizer report, and UTF-8 text gives
// UTF-8 keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/properties.h"

namespace {

// The JSON writer refuses what is not UTF-8.
bool valid_utf8(const std::string& text) {
  try {
    (void)ovmail::Json(text).dump();
    return true;
  } catch (const ovmail::Json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto properties = ovmail::parse_properties(text);
  if (!properties || !valid_utf8(text)) return 0;
  for (const auto& [key, value] : *properties) {
    if (!valid_utf8(key) || !valid_utf8(value)) std::abort();
  }
  return 0;
}
