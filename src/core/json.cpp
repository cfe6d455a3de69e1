/*
 * Parses JSON text into Json values with a SAX handler that keeps repeated keys, and offers
 * JsonPicker, which walks a text without building it and keeps only the strings at the paths it
 * was given. KeepDuplicatesSax holds a stack of pointers into the tree it grows, so each value
 * lands in the innermost open container; parse_json and describe_json_fault both drive it, the
 * second to word a failure in French. JsonPicker::read resets its places, then its Reader walks
 * the text once, pushing a step on the shared path for each container and deciding places as
 * values end. The rest writes strings byte for byte as dump_json does, and reads typed values and
 * record fields, throwing JsonTypeError with a text naming what was found.
 */
#include "core/json.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace ovmail {
namespace {

// Builds the document like nlohmann's DOM parser, except that a repeated key is appended
// instead of replacing the earlier one.
class KeepDuplicatesSax {
 public:
  // The root is filled only by the first value placed while the stack is empty, so it must outlive
  // the parse.
  explicit KeepDuplicatesSax(Json& root) : m_root(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  // Returning false ends sax_parse with a failed result, as any handler callback here may.
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  // The name waits here until the member's value arrives, where place moves it into the object.
  bool key(std::string& k) {
    m_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // Returning false stops the parse; the library's message and position are kept for parse_json
  // and describe_json_fault.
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
    // Pointers on the stack stay valid because a parent only grows after its open child has
    // closed.
    Json& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    // Calling the underlying vector's emplace_back skips ordered_map's lookup of an existing key,
    // so {"a":1,"a":2} keeps both members in order and RecordReader::find can refuse the second.
    members.Container::emplace_back(std::move(m_key), std::move(value));
    return &members.back().second;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    // The stack size counts open containers: 128 nested ones pass, the 129th fails with
    // kJsonTooDeep, which describe_json_fault recognises by its text.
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

// Words for the "invalid type"/"invalid value" messages; a string is quoted through dump_json, so
// "5" shows as string "5" with its escapes.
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
  // The library stores non-negative integers as unsigned and negative ones as signed, so each
  // branch checks only the bounds it can break: 70000 read as u16 fails here with "invalid value:
  // integer `70000`, expected u16".
  if (value.is_number_unsigned()) {
    auto v = value.get<Json::number_unsigned_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<Json::number_integer_t>();
    // Testing v < 0 first keeps a negative value from being cast to unsigned; -1 read as u32 fails
    // on the minimum of 0.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max())) {
      return static_cast<T>(v);
    }
  } else {
    // Floats, strings and every other type stop here, since throw_type_error never returns.
    throw_type_error(value, expected);
  }
  throw JsonTypeError("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

}  // namespace

// A strict reader of one JSON text that builds nothing: it follows the path of each value and
// keeps the strings at the picker's places. It takes what parse_json takes, no more (a test and
// a fuzz target hold it to that), and reads a stream's line several times faster.
class JsonPicker::Reader {
 public:
  Reader(JsonPicker& picker, std::string_view text) : m_picker(picker), m_text(text) {}

  // Accepts one value with optional whitespace around it and nothing after except a NUL byte.
  bool run() {
    skip_space();
    if (!value()) return false;
    skip_space();
    // nlohmann's parser, under parse_json, takes a NUL byte for the end of the text.
    return at_end() || m_text[m_pos] == '\0';
  }

 private:
  // Answers NUL at the end, which value() sends to number(), where it fails for lack of digits.
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
  bool at_end() const { return m_pos >= m_text.size(); }
  void skip_space() {
    while (!at_end()) {
      const char c = m_text[m_pos];
      // Only the four JSON whitespace bytes are skipped; a form feed or any other byte stops here
      // and then fails as an unexpected character.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++m_pos;
    }
  }

  // Whether the value now read lies on the way to `place` (or at it).
  bool on_the_way(const Place& place) const {
    const std::vector<Step>& path = m_picker.m_path;
    // A decided place is never reopened, so in {"a":"x","a":"y"} the place ["a"] keeps "x"; a path
    // longer than the place lies inside a value past it.
    if (place.decided || path.size() > place.steps.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const Step& want = place.steps[i];
      // The kind must match too: a digit step is an index, so it never reaches an object member
      // named "0".
      if (want.index != path[i].index) return false;
      if (want.index ? want.at != path[i].at : want.name != path[i].name) return false;
    }
    return true;
  }
  // Only a string exactly at a place is decoded; elsewhere strings are checked and dropped without
  // being copied.
  bool wanted_here() const {
    for (const Place& place : m_picker.m_places) {
      if (place.steps.size() == m_picker.m_path.size() && on_the_way(place)) return true;
    }
    return false;
  }
  // A value ended: the places it leads to are decided, with the string when it is one there.
  void ended(std::string* text) {
    for (Place& place : m_picker.m_places) {
      if (!on_the_way(place)) continue;
      // A non-string value at the place still decides it, with no string; a container ending on
      // the way, like the object at "a" with no "b" for place ["a","b"], decides it absent.
      if (text && m_picker.m_path.size() == place.steps.size()) place.found = std::move(*text);
      place.decided = true;
    }
    // Moves the enclosing array's index on, so in ["x","y"] the second string is at index 1; an
    // object's step gets its name from the next key instead.
    if (!m_picker.m_path.empty() && m_picker.m_path.back().index) ++m_picker.m_path.back().at;
  }

  // value = object / array / string / number / true / false / null
  bool value() {
    // Dispatches on the first byte; anything else, end of text included, goes to number(), which
    // refuses it.
    switch (peek()) {
      case '{':
        return container(false);
      case '[':
        return container(true);
      case '"': {
        if (!wanted_here()) {
          if (!string(nullptr)) return false;
          ended(nullptr);
          return true;
        }
        std::string text;
        if (!string(&text)) return false;
        ended(&text);
        return true;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    // A short or different word fails here; "trueX" passes this check and then fails on the byte
    // after it in the caller or in run.
    if (m_text.substr(m_pos, word.size()) != word) return false;
    m_pos += word.size();
    ended(nullptr);
    return true;
  }

  // object = "{" [ member *( "," member ) ] "}", member = string ":" value;
  // array = "[" [ value *( "," value ) ] "]"
  bool container(bool array) {
    std::vector<Step>& path = m_picker.m_path;
    // Same limit and count as KeepDuplicatesSax::open, so both refuse the 129th nested container.
    if (path.size() >= kMaxJsonDepth) return false;
    const char close = array ? ']' : '}';
    ++m_pos;
    // The step starts at index 0 or with an empty name, filled by the key read below.
    path.push_back(Step{array, 0, {}});
    skip_space();
    if (peek() == close) {
      ++m_pos;
    } else {
      for (;;) {
        if (!array) {
          if (peek() != '"') return false;
          std::string& name = path.back().name;
          // The step's name buffer is reused from the previous member; string() appends to it.
          name.clear();
          if (!string(&name)) return false;
          skip_space();
          if (peek() != ':') return false;
          ++m_pos;
          skip_space();
        }
        if (!value()) return false;
        skip_space();
        if (peek() == ',') {
          ++m_pos;
          skip_space();
          continue;
        }
        // Anything but a comma or the closing bracket fails; a trailing comma fails too, since the
        // next member needs a quote and the next element a value.
        if (peek() != close) return false;
        ++m_pos;
        break;
      }
    }
    // Popping first makes ended() see the container at its own place in the parent, and move the
    // parent's index on.
    path.pop_back();
    ended(nullptr);
    return true;
  }

  // string = quotation-mark *char quotation-mark, decoded into `out` when given.
  bool string(std::string* out) {
    ++m_pos;
    bool wide = false;  // bytes past ASCII, checked as UTF-8 once the string is read
    const std::size_t begin = m_pos;
    // Each run of plain bytes is appended at once; the run stops at a quote, a backslash or a
    // control byte.
    for (;;) {
      const std::size_t run = m_pos;
      while (!at_end()) {
        const auto byte = static_cast<unsigned char>(m_text[m_pos]);
        if (byte == '"' || byte == '\\' || byte < 0x20) break;
        wide |= byte >= 0x80;
        ++m_pos;
      }
      if (out) out->append(m_text.substr(run, m_pos - run));
      // An unterminated string or a raw byte below 0x20 inside it fails, as JSON requires.
      if (at_end() || static_cast<unsigned char>(m_text[m_pos]) < 0x20) return false;
      if (m_text[m_pos] == '"') break;
      if (!escape(out)) return false;
    }
    // Checks the raw bytes between the quotes; escapes are ASCII, so they cannot change the
    // result, and ASCII-only strings skip the check.
    if (wide && !is_valid_utf8(m_text.substr(begin, m_pos - begin))) return false;
    ++m_pos;
    return true;
  }

  // Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9; fewer than four bytes
  // left or a non-hex byte answers nothing.
  std::optional<char32_t> hex4() {
    if (m_pos + 4 > m_text.size()) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_text[m_pos++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  // escape = "\" ( %x22 / %x5C / %x2F / %x62 / %x66 / %x6E / %x72 / %x74 / %x75 4HEXDIG ),
  // a high surrogate followed by its low one.
  bool escape(std::string* out) {
    ++m_pos;
    if (at_end()) return false;
    const char kind = m_text[m_pos++];
    char plain = 0;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        plain = kind;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::optional<char32_t> code = hex4();
        // A low surrogate with no high one before it is refused.
        if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return false;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
          if (m_text.substr(m_pos, 2) != "\\u") return false;
          m_pos += 2;
          const std::optional<char32_t> low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) append_utf8(*out, *code);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  // number = [ "-" ] int [ frac ] [ exp ]; one too large for a double is refused, as the parser
  // does.
  bool number() {
    const std::size_t begin = m_pos;
    const auto digits = [&] {
      const std::size_t from = m_pos;
      while (!at_end() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
      return m_pos - from;
    };
    if (peek() == '-') ++m_pos;
    // A leading zero takes no more digits, so in [01] the 1 is left and the array then fails on
    // it.
    if (peek() == '0') {
      ++m_pos;
    } else if (digits() == 0) {
      return false;
    }
    // Plain means an integer with no fraction or exponent.
    bool plain = true;
    if (peek() == '.') {
      ++m_pos;
      if (digits() == 0) return false;
      plain = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++m_pos;
      if (peek() == '+' || peek() == '-') ++m_pos;
      if (digits() == 0) return false;
      plain = false;
    }
    // Up to 18 digits always fit an integer; anything else must fit a double.
    if (!plain || m_pos - begin > 18) {
      // The C locale makes "." the decimal point whatever the process locale is; it is created
      // once and kept.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
      const std::string token(m_text.substr(begin, m_pos - begin));
      // An overflowing token like 1e400 makes strtod_l answer infinity and is refused; the length
      // counts the sign, so "-123456789012345678" (19 bytes) is checked and accepted.
      if (!std::isfinite(strtod_l(token.c_str(), nullptr, c_locale))) return false;
    }
    ended(nullptr);
    return true;
  }

  JsonPicker& m_picker;
  std::string_view m_text;
  std::size_t m_pos = 0;
};

JsonPicker::JsonPicker(const std::vector<std::vector<std::string>>& places) {
  for (const auto& steps : places) {
    Place place;
    for (const std::string& step : steps) {
      // A step made only of digits becomes an index, anything else a name, "" included; a digit
      // string too large for unsigned long makes std::stoul throw.
      const bool digits =
          !step.empty() && step.find_first_not_of("0123456789") == std::string::npos;
      place.steps.push_back(digits ? Step{true, std::stoul(step), {}} : Step{false, 0, step});
    }
    m_places.push_back(std::move(place));
  }
}

bool JsonPicker::read(std::string_view text) {
  // Each read starts clean: found strings and decisions from the last text are dropped, and the
  // path, which a failed read can leave half full, is emptied.
  for (Place& place : m_places) {
    place.found.reset();
    place.decided = false;
  }
  m_path.clear();
  const bool ok = Reader(*this, text).run();
  if (!ok) {
    // A place may have been found before the text failed further on; clearing keeps read's promise
    // of no string on failure.
    for (Place& place : m_places) place.found.reset();
  }
  return ok;
}

const std::string* JsonPicker::text(std::size_t which) const {
  // at() throws std::out_of_range past the last place; the pointer stays valid until the next
  // read.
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
    // Strict mode makes trailing text a failure; exceptions the library throws become the error
    // text below.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  if (!ok) {
    // Either the library's parse message or kJsonTooDeep, as set by the handler.
    if (error) *error = sax.error();
    return std::nullopt;
  }
  return root;
}

std::string describe_json_fault(std::string_view text) {
  // Mirrors the check in parse_json, which refuses a byte-order mark before the library sees it.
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
  // The parser ran out of text before the value ended, e.g. "[1,"; its position then lies past the
  // last byte.
  if (sax.position() > text.size())
    return "texte incomplet (il s'arrête avant la fin de la valeur)";
  return "caractère inattendu à la position " + std::to_string(sax.position());
}

std::string dump_json(const Json& value) {
  // Compact (-1 indent), non-ASCII bytes written raw, invalid UTF-8 replaced instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    // Rare; the library's own replacement of broken sequences keeps the two writers equal.
    out += dump_json(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are copied as they are, as dump_json does with UTF-8.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain run before the escaped byte and marks the byte as consumed.
    out.append(text, copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, copied, text.size() - copied);
  out += '"';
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
  // Items are read in order; the first non-string throws and nothing is returned.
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

// Keeps a reference, so the Json value must outlive the reader.
RecordReader::RecordReader(const Json& value, std::string_view record_name) : m_object(value) {
  if (!value.is_object()) throw_type_error(value, "struct " + std::string(record_name));
}

const Json* RecordReader::find(std::string_view key) const {
  const Json* found = nullptr;
  // Scans every member because parse_json keeps repeated keys: {"a":1,"a":2} makes find("a") throw
  // "duplicate field `a`", while repeated unknown keys are never looked at.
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
  // A present field is read strictly: null or a number throws rather than falling back.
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
  // Only here does null count as absent; elsewhere a null field throws a type error.
  if (!value || value->is_null()) return std::nullopt;
  return read_text(*value);
}

}  // namespace ovmail
