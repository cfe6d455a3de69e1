// Any bytes as a settings file, as the forms of the settings window and as base64: no crash,
// only the declared errors, and what reads is written back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "settings/account_commands.h"
#include "settings/commands.h"
#include "settings/records.h"

using namespace ovmail::settings;

namespace {

template <class Read>
void read_form(const ovmail::Json& value, Read read) {
  try {
    read(value);
  } catch (const ovmail::JsonTypeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Settings settings = read_settings(text);
    if (read_settings(write_settings(settings)) != settings) std::abort();
  } catch (const ovmail::Error&) {
  }
  if (auto value = ovmail::parse_json(text)) {
    read_form(*value, read_prefs);
    read_form(*value, read_rules_form);
    read_form(*value, read_ai_form);
    read_form(*value, account_form);
  }
  // Strict base64 has one text for each byte string.
  if (auto bytes = ovmail::base64_decode(text); bytes && ovmail::base64_encode(*bytes) != text) {
    std::abort();
  }
  return 0;
}
