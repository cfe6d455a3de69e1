/*
 * Serializes and strictly parses the settings records through one field list per record. Each
 * fields overload walks a record's members in file order and hands each name and member to a
 * visitor. record_json uses it with a const record to write, and read_record uses it with a
 * mutable one to fill. Adding a member to one list therefore changes both directions at once.
 * Nested lists recurse through to_json and read_element, and check_record and form_object provide
 * the shape checks shared with the form readers.
 */
#include "settings/records.h"

#include <concepts>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

namespace ovmail::settings {
namespace {

// The fields of each record, in file order, for both the writer and the reader.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <RecordOf<Condition> R, class Visit>
void fields(R& c, Visit&& v) {
  v("kind", c.kind);
  v("op", c.op);
  v("value", c.value);
}

template <RecordOf<Rule> R, class Visit>
void fields(R& r, Visit&& v) {
  v("id", r.id);
  v("name", r.name);
  v("enabled", r.enabled);
  v("accountId", r.accountId);
  v("scope", r.scope);
  v("matchAll", r.matchAll);
  v("conditions", r.conditions);
  v("action", r.action);
  v("targetFolder", r.targetFolder);
}

template <RecordOf<AccountCfg> R, class Visit>
void fields(R& a, Visit&& v) {
  v("id", a.id);
  v("name", a.name);
  v("email", a.email);
  v("displayName", a.displayName);
  v("username", a.username);
  v("password", a.password);
  v("imapHost", a.imapHost);
  v("imapPort", a.imapPort);
  v("imapSsl", a.imapSsl);
  v("smtpHost", a.smtpHost);
  v("smtpPort", a.smtpPort);
  v("smtpSecurity", a.smtpSecurity);
  v("signature", a.signature);
  v("colorIndex", a.colorIndex);
}

template <RecordOf<Settings> R, class Visit>
void fields(R& s, Visit&& v) {
  v("accounts", s.accounts);
  v("theme", s.theme);
  v("notifications", s.notifications);
  v("sound", s.sound);
  v("closeToTray", s.closeToTray);
  v("aiProvider", s.aiProvider);
  v("aiClaudeKey", s.aiClaudeKey);
  v("aiClaudeModel", s.aiClaudeModel);
  v("aiOpenaiKey", s.aiOpenaiKey);
  v("aiOpenaiModel", s.aiOpenaiModel);
  v("aiOllamaUrl", s.aiOllamaUrl);
  v("aiOllamaModel", s.aiOllamaModel);
  v("aiStyle", s.aiStyle);
  v("aiConsent", s.aiConsent);
  v("rules", s.rules);
  v("protectFlagged", s.protectFlagged);
  v("protectWritten", s.protectWritten);
  v("imported", s.imported);
}

template <class Record>
Json record_json(const Record& record) {
  Json out = Json::object();
  fields(record, [&](std::string_view key, const auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    Json& slot = out[std::string(key)];
    // Any iterable other than std::string is a list of records, written element by element through
    // the matching to_json. Strings, flags and numbers are assigned directly.
    if constexpr (requires { field.begin(); } && !std::same_as<Field, std::string>) {
      slot = Json::array();
      for (const auto& element : field) slot.push_back(to_json(element));
    } else {
      slot = field;
    }
  });
  return out;
}

template <class Record>
Record read_record(const Json& value, std::string_view name);

template <class T>
T read_element(const Json& value);
// Each element type maps to its record name for error messages. A list of any other type would
// find no definition of read_element.
template <>
Condition read_element(const Json& value) {
  return read_record<Condition>(value, "Condition");
}
template <>
Rule read_element(const Json& value) {
  return read_record<Rule>(value, "Rule");
}
template <>
AccountCfg read_element(const Json& value) {
  return read_record<AccountCfg>(value, "AccountCfg");
}

// Fills the fields whose keys occur; the others keep their missing-key values.
template <class Record>
Record read_record(const Json& value, std::string_view name) {
  // Shape checks run before any field, so a non-object or a repeated key fails before the first
  // value is read.
  check_record(value, name);
  RecordReader reader(value, name);
  Record record;
  fields(record, [&](std::string_view key, auto& field) {
    const Json* found = reader.find(key);
    // When the key is absent, the member keeps its initializer, e.g. a Rule without scope keeps
    // "INBOX". Keys not in the field list are never looked up, so they are ignored.
    if (!found) return;
    using Field = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::same_as<Field, std::string>) {
      field = read_text(*found);
    } else if constexpr (std::same_as<Field, bool>) {
      field = read_bool(*found);
    } else if constexpr (std::same_as<Field, std::uint16_t>) {
      field = read_u16(*found);
    } else if constexpr (std::same_as<Field, std::uint32_t>) {
      field = read_u32(*found);
    } else if constexpr (std::same_as<Field, std::int64_t>) {
      field = read_i64(*found);
    } else {
      // The remaining case is a vector. It is cleared before filling, so the result holds only the
      // JSON elements, in their order.
      if (!found->is_array()) throw_type_error(*found, "a sequence");
      field.clear();
      field.reserve(found->size());
      for (const auto& element : *found) {
        field.push_back(read_element<typename Field::value_type>(element));
      }
    }
  });
  return record;
}

}  // namespace

Settings new_settings() {
  Settings settings;
  // Stamping the defaults with IMPORT_VERSION makes them count as current under the rule for
  // imported.
  settings.imported = IMPORT_VERSION;
  return settings;
}

Json to_json(const Condition& condition) { return record_json(condition); }
Json to_json(const Rule& rule) { return record_json(rule); }
Json to_json(const AccountCfg& account) { return record_json(account); }
Json to_json(const Settings& settings) { return record_json(settings); }

Condition condition_from_json(const Json& value) { return read_element<Condition>(value); }
Rule rule_from_json(const Json& value) { return read_element<Rule>(value); }
AccountCfg account_cfg_from_json(const Json& value) { return read_element<AccountCfg>(value); }
Settings settings_from_json(const Json& value) { return read_record<Settings>(value, "Settings"); }

std::string write_settings(const Settings& settings) {
  // Indents by 2, keeps non-ASCII as UTF-8, and replaces invalid UTF-8 in any string with U+FFFD
  // instead of throwing.
  return to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

Settings read_settings(std::string_view text) {
  std::string error;
  auto value = parse_json(text, &error);
  // A parse failure throws with the parser's own message. A well-formed document then goes through
  // the strict record reader.
  if (!value) throw Error(error);
  return settings_from_json(*value);
}

void check_record(const Json& value, std::string_view record_name) {
  if (!value.is_object()) throw_type_error(value, "struct " + std::string(record_name));
  std::set<std::string_view> seen;
  // Each key is inserted into a set of keys already met, and a second insertion of the same key
  // throws.
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (!seen.insert(key).second) throw JsonTypeError("duplicate field `" + key + "`");
  }
}

Json form_object(const Json& value, std::string_view record_name,
                 std::initializer_list<std::string_view> fields) {
  if (!value.is_array()) {
    check_record(value, record_name);
    return value;
  }
  if (value.size() != fields.size()) {
    // For example, a three-value array for the four-field Prefs form gives "invalid length 3,
    // expected struct Prefs with 4 elements".
    throw JsonTypeError("invalid length " + std::to_string(value.size()) + ", expected struct " +
                        std::string(record_name) + " with " + std::to_string(fields.size()) +
                        " elements");
  }
  Json object = Json::object();
  auto element = value.begin();
  // On the array path, keys come from the field list, so the result never holds a repeated key and
  // needs no check_record.
  for (std::string_view key : fields) object[std::string(key)] = *element++;
  return object;
}

}  // namespace ovmail::settings
