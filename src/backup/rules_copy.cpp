#include "backup/rules_copy.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "backup/naming.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "settings/store.h"

namespace ovmail::backup {
namespace {

constexpr const char* kDataFolder = "ORVELO-Mail-donnees";
// Far above the rules of any user; a pipe or a device in the copy's place is not waited on.
constexpr std::size_t kRulesCopyLimit = 16 * 1024 * 1024;

struct RulesCopy {
  std::vector<std::pair<std::string, std::string>> accounts;  // identifier, folder name
  std::vector<settings::Rule> rules;
};

// The copy of the backup that holds `dir`: the account folder's parent holds the data folder,
// or `dir` itself when the account had no address and wrote its files there. The folder name
// of the account is answered in `folder`.
std::optional<RulesCopy> read_copy(const std::filesystem::path& dir, std::string& folder) {
  std::optional<std::string> text;
  std::string error;
  if (auto own = read_small_file(dir / kDataFolder / kRulesCopy, kRulesCopyLimit, &error)) {
    text = std::move(own);
    folder.clear();
  } else {
    const std::filesystem::path account_folder = dir.has_filename() ? dir : dir.parent_path();
    text = read_small_file(account_folder.parent_path() / kDataFolder / kRulesCopy, kRulesCopyLimit,
                           &error);
    folder = account_folder.filename().string();
  }
  if (!text) return std::nullopt;
  try {
    auto value = parse_json(*text, &error);
    if (!value) throw Error(error);
    RulesCopy copy;
    for (const Json& account : value->at("accounts")) {
      copy.accounts.emplace_back(read_text(account.at("id")), read_text(account.at("folder")));
    }
    for (const Json& rule : value->at("rules"))
      copy.rules.push_back(settings::rule_from_json(rule));
    return copy;
  } catch (const std::exception& e) {
    log_warning("backup rules not read: " + std::string(e.what()));
    return std::nullopt;
  }
}

}  // namespace

void write_rules_copy(const std::filesystem::path& data_folder,
                      const settings::Settings& settings) {
  Json copy = Json::object();
  Json accounts = Json::array();
  for (const settings::AccountCfg& account : settings.accounts) {
    Json entry = Json::object();
    entry["id"] = account.id;
    entry["folder"] = account_folder_name(account.email);
    accounts.push_back(std::move(entry));
  }
  copy["accounts"] = std::move(accounts);
  Json rules = Json::array();
  for (const settings::Rule& rule : settings.rules) rules.push_back(settings::to_json(rule));
  copy["rules"] = std::move(rules);
  write_file_atomic(data_folder / kRulesCopy,
                    copy.dump(2, ' ', false, Json::error_handler_t::replace), 0600);
}

std::size_t restore_rules(const std::filesystem::path& dir, const std::string& account_id) {
  std::string folder;
  const auto copy = read_copy(dir, folder);
  if (!copy || copy->rules.empty()) return 0;
  std::set<std::string> owners;
  for (const auto& [id, name] : copy->accounts) {
    if (name == folder) owners.insert(id);
  }
  std::vector<settings::Rule> wanted;
  for (settings::Rule rule : copy->rules) {
    if (!rule.accountId.empty()) {
      if (!owners.contains(rule.accountId)) continue;
      rule.accountId = account_id;
    }
    wanted.push_back(std::move(rule));
  }
  auto add_missing = [&wanted](settings::Settings& settings) {
    std::size_t added = 0;
    for (const settings::Rule& rule : wanted) {
      const bool known = std::any_of(settings.rules.begin(), settings.rules.end(),
                                     [&](const settings::Rule& r) { return r.id == rule.id; });
      if (known) continue;
      settings.rules.push_back(rule);
      ++added;
    }
    return added;
  };
  // Nothing is saved when every rule is there already.
  if (settings::Settings current = settings::load_settings(); add_missing(current) == 0) return 0;
  std::size_t added = 0;
  try {
    settings::update_settings([&](settings::Settings& settings) { added = add_missing(settings); });
  } catch (const Error& e) {
    log_warning("backup rules not restored: " + std::string(e.what()));
    return 0;
  }
  return added;
}

}  // namespace ovmail::backup
