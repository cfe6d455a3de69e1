#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// Headers see JSON only through the forward declarations; the sources that build or read values
// include <nlohmann/json.hpp> themselves, so that the big header stays out of every record.
namespace ovmail {

// Objects keep their keys in insertion order; written JSON follows that order.
using Json = nlohmann::ordered_json;

// Arrays and objects nest at most this deep in any JSON we read. Copying and writing a value
// recurse once per level, so untrusted input must stay far below what a thread's stack takes;
// our own files and commands nest a few levels.
inline constexpr std::size_t kMaxJsonDepth = 128;
// parse_json's error for deeper input.
inline constexpr std::string_view kJsonTooDeep = "JSON nested deeper than 128 levels";

// Parses one JSON text. Repeated keys are all kept, in order, so that record readers can
// refuse them; trailing text fails, and so does nesting past kMaxJsonDepth. Answers nothing
// and sets `error` on failure.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// Reads the strings at a few places of JSON texts without building their values, for the lines
// of a stream read by the thousand. A place is a list of steps from the top value: member names,
// or the index of an array's element written in digits ("choices", "0", "delta"). A member given
// twice counts once, the first time, as the value that parse_json builds reads it.
class JsonPicker {
 public:
  explicit JsonPicker(const std::vector<std::vector<std::string>>& places);

  // Reads one JSON text; false, and no string, when parse_json would refuse it.
  bool read(std::string_view text);
  // The string at the place `which` in the last text read, when there is one there.
  const std::string* text(std::size_t which) const;

 private:
  struct Step {
    bool index = false;  // an array's element, else an object's member
    std::size_t at = 0;
    std::string name;
  };
  struct Place {
    std::vector<Step> steps;
    std::optional<std::string> found;
    bool decided = false;  // found, or known to be absent
  };
  class Reader;
  std::vector<Place> m_places;
  std::vector<Step> m_path;  // where the reader is
};

// What makes `text` unreadable as JSON, in French for the user ("texte incomplet...",
// "caractère inattendu à la position 7").
std::string describe_json_fault(std::string_view text);

// Compact JSON, UTF-8 kept as is; invalid UTF-8 is replaced by U+FFFD rather than failing.
std::string dump_json(const Json& value);

// Appends `text` as a JSON string, byte for byte as dump_json writes it, for answers written as
// text without a Json value per item.
void append_json_string(std::string& out, std::string_view text);

// A value of the wrong JSON type or out of range. The text says what was found and what was
// expected, e.g. "invalid type: string \"5\", expected u32".
class JsonTypeError : public Error {
 public:
  using Error::Error;
};

// "invalid type: <what value is>, expected <expected>"
[[noreturn]] void throw_type_error(const Json& value, std::string_view expected);

// Readers of one value; each throws JsonTypeError.
std::string read_text(const Json& value);
bool read_bool(const Json& value);
std::uint16_t read_u16(const Json& value);
std::uint32_t read_u32(const Json& value);
std::uint64_t read_u64(const Json& value);
std::int64_t read_i64(const Json& value);
std::vector<std::string> read_text_list(const Json& value);
std::vector<std::uint32_t> read_u32_list(const Json& value);

// Reads the fields of one record from a JSON object, strictly: keys in any order, unknown keys
// ignored, a known key given twice fails "duplicate field `k`", a missing key without a default
// fails "missing field `k`", `null` is refused where the field is not optional.
class RecordReader {
 public:
  // Throws JsonTypeError when `value` is not an object ("expected struct <name>").
  RecordReader(const Json& value, std::string_view record_name);

  // The field's value, or nullptr when absent; throws on a repeated key.
  const Json* find(std::string_view key) const;
  // The field's value; throws "missing field `k`" when absent.
  const Json& require(std::string_view key) const;

  std::string text(std::string_view key) const { return read_text(require(key)); }
  bool boolean(std::string_view key) const { return read_bool(require(key)); }
  std::uint16_t u16(std::string_view key) const { return read_u16(require(key)); }
  std::uint32_t u32(std::string_view key) const { return read_u32(require(key)); }
  std::int64_t i64(std::string_view key) const { return read_i64(require(key)); }

  std::string text_or(std::string_view key, std::string fallback) const;
  bool boolean_or(std::string_view key, bool fallback) const;
  std::uint16_t u16_or(std::string_view key, std::uint16_t fallback) const;
  std::uint32_t u32_or(std::string_view key, std::uint32_t fallback) const;
  std::int64_t i64_or(std::string_view key, std::int64_t fallback) const;
  // Absent or null: nothing.
  std::optional<std::string> optional_text(std::string_view key) const;

 private:
  const Json& m_object;
};

}  // namespace ovmail
