#include "core/json.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace ovmail {
namespace {

// Builds the document like nlohmann's DOM parser, except that a repeated key is appended
// instead of replacing the earlier one.
class KeepDuplicatesSax {
 public:
  explicit KeepDuplicatesSax(Json& root) : m_root(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    m_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    m_error = e.what();
    m_position = position;
    return false;
  }

  const std::string& error() const { return m_error; }
  // The count of bytes read when the parse failed (the failing one included).
  std::size_t position() const { return m_position; }

 private:
  // Places a value in the innermost open container (or as the root) and answers where it went.
  Json* place(Json&& value) {
    if (m_stack.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(m_key), std::move(value));
    return &members.back().second;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    if (m_stack.size() >= kMaxJsonDepth) {
      m_error = kJsonTooDeep;
      return false;
    }
    m_stack.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    m_stack.pop_back();
    return true;
  }

  Json& m_root;
  std::vector<Json*> m_stack;
  std::string m_key;
  std::string m_error;
  std::size_t m_position = 0;
};

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + dump_json(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

template <class T>
T read_integer(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<Json::number_unsigned_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<Json::number_integer_t>();
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max())) {
      return static_cast<T>(v);
    }
  } else {
    throw_type_error(value, expected);
  }
  throw JsonTypeError("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

}  // namespace

// Follows the path of each value as the parser meets it, and keeps the strings at the places.
class JsonPicker::Reader {
 public:
  explicit Reader(JsonPicker& picker) : m_picker(picker) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(nullptr); }
  bool string(std::string& v) { return scalar(&v); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool key(std::string& k) {
    m_picker.m_path.back().name.swap(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Whether the value now read lies on the way to `place` (or at it).
  bool on_the_way(const Place& place) const {
    const std::vector<Step>& path = m_picker.m_path;
    if (place.decided || path.size() > place.steps.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const Step& want = place.steps[i];
      if (want.index != path[i].index) return false;
      if (want.index ? want.at != path[i].at : want.name != path[i].name) return false;
    }
    return true;
  }
  // A value ended: the places it leads to are decided, with the string when it is one there.
  void ended(std::string* text) {
    for (Place& place : m_picker.m_places) {
      if (!on_the_way(place)) continue;
      if (text && m_picker.m_path.size() == place.steps.size()) place.found = std::move(*text);
      place.decided = true;
    }
    if (!m_picker.m_path.empty() && m_picker.m_path.back().index) ++m_picker.m_path.back().at;
  }
  bool scalar(std::string* text) {
    ended(text);
    return true;
  }
  bool open(bool array) {
    if (m_picker.m_path.size() >= kMaxJsonDepth) return false;
    m_picker.m_path.push_back(Step{array, 0, {}});
    return true;
  }
  bool close() {
    m_picker.m_path.pop_back();
    ended(nullptr);
    return true;
  }

  JsonPicker& m_picker;
};

JsonPicker::JsonPicker(const std::vector<std::vector<std::string>>& places) {
  for (const auto& steps : places) {
    Place place;
    for (const std::string& step : steps) {
      const bool digits =
          !step.empty() && step.find_first_not_of("0123456789") == std::string::npos;
      place.steps.push_back(digits ? Step{true, std::stoul(step), {}} : Step{false, 0, step});
    }
    m_places.push_back(std::move(place));
  }
}

bool JsonPicker::read(std::string_view text) {
  for (Place& place : m_places) {
    place.found.reset();
    place.decided = false;
  }
  m_path.clear();
  bool ok = false;
  // A byte-order mark is text before the value, as parse_json reads it.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    Reader reader(*this);
    try {
      ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    for (Place& place : m_places) place.found.reset();
  }
  return ok;
}

const std::string* JsonPicker::text(std::size_t which) const {
  const std::optional<std::string>& found = m_places.at(which).found;
  return found ? &*found : nullptr;
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  // The parser would skip a byte-order mark; a strict reader refuses it as text before the value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (error) *error = "expected value at line 1 column 1";
    return std::nullopt;
  }
  Json root;
  KeepDuplicatesSax sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  if (!ok) {
    if (error) *error = sax.error();
    return std::nullopt;
  }
  return root;
}

std::string describe_json_fault(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "marque d'ordre des octets avant la valeur";
  Json root;
  KeepDuplicatesSax sax(root);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false)) {
      return "aucune erreur";
    }
  } catch (const std::exception&) {
    return "texte illisible";
  }
  if (sax.error() == kJsonTooDeep) return "plus de 128 niveaux imbriqués";
  if (sax.position() > text.size())
    return "texte incomplet (il s'arrête avant la fin de la valeur)";
  return "caractère inattendu à la position " + std::to_string(sax.position());
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void throw_type_error(const Json& value, std::string_view expected) {
  throw JsonTypeError("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::string read_text(const Json& value) {
  if (!value.is_string()) throw_type_error(value, "a string");
  return value.get<std::string>();
}

bool read_bool(const Json& value) {
  if (!value.is_boolean()) throw_type_error(value, "a boolean");
  return value.get<bool>();
}

std::uint16_t read_u16(const Json& value) { return read_integer<std::uint16_t>(value, "u16"); }
std::uint32_t read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
std::uint64_t read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
std::int64_t read_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }

std::vector<std::string> read_text_list(const Json& value) {
  if (!value.is_array()) throw_type_error(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(read_text(item));
  return out;
}

std::vector<std::uint32_t> read_u32_list(const Json& value) {
  if (!value.is_array()) throw_type_error(value, "a sequence");
  std::vector<std::uint32_t> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(read_u32(item));
  return out;
}

RecordReader::RecordReader(const Json& value, std::string_view record_name) : m_object(value) {
  if (!value.is_object()) throw_type_error(value, "struct " + std::string(record_name));
}

const Json* RecordReader::find(std::string_view key) const {
  const Json* found = nullptr;
  for (const auto& [name, value] : m_object.items()) {
    if (name != key) continue;
    if (found) throw JsonTypeError("duplicate field `" + std::string(key) + "`");
    found = &value;
  }
  return found;
}

const Json& RecordReader::require(std::string_view key) const {
  const Json* value = find(key);
  if (!value) throw JsonTypeError("missing field `" + std::string(key) + "`");
  return *value;
}

std::string RecordReader::text_or(std::string_view key, std::string fallback) const {
  const Json* value = find(key);
  return value ? read_text(*value) : std::move(fallback);
}

bool RecordReader::boolean_or(std::string_view key, bool fallback) const {
  const Json* value = find(key);
  return value ? read_bool(*value) : fallback;
}

std::uint16_t RecordReader::u16_or(std::string_view key, std::uint16_t fallback) const {
  const Json* value = find(key);
  return value ? read_u16(*value) : fallback;
}

std::uint32_t RecordReader::u32_or(std::string_view key, std::uint32_t fallback) const {
  const Json* value = find(key);
  return value ? read_u32(*value) : fallback;
}

std::int64_t RecordReader::i64_or(std::string_view key, std::int64_t fallback) const {
  const Json* value = find(key);
  return value ? read_i64(*value) : fallback;
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  return read_text(*value);
}

}  // namespace ovmail
