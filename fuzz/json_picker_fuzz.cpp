// The picker that reads a stream's lines without building their values takes exactly what
// parse_json takes, and finds at each place the string that the built value holds there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::vector<std::string>> kPlaces = {
    {"a"}, {"a", "b"}, {"a", "1"}, {"0", "a"}, {"", "a"}};

// The string at `steps` of the built value: the first of a repeated member, an array's element
// by its digits.
const std::string* at(const ovmail::Json& value, const std::vector<std::string>& steps) {
  const ovmail::Json* here = &value;
  for (const std::string& step : steps) {
    const bool digits = !step.empty() && step.find_first_not_of("0123456789") == std::string::npos;
    const ovmail::Json* next = nullptr;
    if (digits && here->is_array()) {
      const std::size_t index = std::stoul(step);
      if (index < here->size()) next = &(*here)[index];
    } else if (!digits && here->is_object()) {
      for (const auto& member : here->get_ref<const ovmail::Json::object_t&>()) {
        if (member.first == step) {
          next = &member.second;
          break;
        }
      }
    }
    if (!next) return nullptr;
    here = next;
  }
  return here->is_string() ? &here->get_ref<const std::string&>() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ovmail::Json> value = ovmail::parse_json(text);
  ovmail::JsonPicker picker(kPlaces);
  check(picker.read(text) == value.has_value());
  for (std::size_t i = 0; i < kPlaces.size(); ++i) {
    const std::string* want = value ? at(*value, kPlaces[i]) : nullptr;
    const std::string* got = picker.text(i);
    check((want == nullptr) == (got == nullptr));
    if (want && got) check(*want == *got);
  }
  return 0;
}
