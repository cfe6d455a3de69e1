/*
 * Evaluates the user's sorting rules against message summaries and carries out the matching
 * actions over IMAP. match_rules compiles each usable rule's conditions once per call and folds
 * each message's texts lazily through FoldedSummary. It then groups the matched UIDs per rule, and
 * each message goes only to the first rule that takes it. run_rule_batches performs each batch on
 * the account's session, updates the cache and changed folders, and writes a log line. apply_rules
 * joins these for one folder, and rules_apply_now runs them over the inbox, junk and trash of
 * every account.
 */
#include "mail/rules.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/async.h"
#include "core/error.h"
#include "core/utf8.h"
#include "mail/cache.h"
#include "mail/changes.h"
#include "mail/events.h"
#include "mail/folder_commands.h"
#include "mail/folders.h"
#include "mail/job.h"
#include "mail/list_commands.h"
#include "mail/rules_log.h"
#include "mail/session.h"
#include "mime/unicode.h"
#include "settings/store.h"

namespace ovmail::mail {
namespace {

// 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t kDayMillis = 86'400'000;

enum class Kind { Ad, Notification, Attachment, OlderThan, From, To, Subject, Any };
enum class Op { Equals, Domain, NotContains, Contains };

// Any unknown kind string falls to Any, which tests the name, address and subject together.
Kind kind_of(const std::string& kind) {
  if (kind == "IS_AD") return Kind::Ad;
  if (kind == "IS_NOTIFICATION") return Kind::Notification;
  if (kind == "HAS_ATTACHMENT") return Kind::Attachment;
  if (kind == "OLDER_THAN") return Kind::OlderThan;
  if (kind == "FROM") return Kind::From;
  if (kind == "TO") return Kind::To;
  if (kind == "SUBJECT") return Kind::Subject;
  return Kind::Any;
}

// Any unknown operator string falls to Contains.
Op op_of(const std::string& op) {
  if (op == "EQUALS") return Op::Equals;
  if (op == "DOMAIN") return Op::Domain;
  if (op == "NOT_CONTAINS") return Op::NotContains;
  return Op::Contains;
}

// A whole number of days: an optional sign, then decimal digits only, within 64 bits.
std::optional<std::int64_t> whole_days(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The running value is an __int128, so the bound can be checked after each digit without
  // overflow. Only a negative value may reach INT64_MAX + 1: "-9223372036854775808" gives
  // INT64_MIN, while "9223372036854775808" gives nothing.
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<__int128>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  }
  return static_cast<std::int64_t>(negative ? -value : value);
}

// The texts of one message that the conditions test, folded once, on first use.
class FoldedSummary {
 public:
  // Only a reference is kept, so the Summary must outlive this object.
  explicit FoldedSummary(const Summary& summary) : m_summary(summary) {}
  const Summary& summary() const { return m_summary; }
  const std::string& address() {
    return get(m_address, [&] { return m_summary.fromAddress; });
  }
  const std::string& from() {
    // The display name and the address are joined with a space, so Contains on FROM can hit
    // either.
    return get(m_from, [&] { return m_summary.fromName + " " + m_summary.fromAddress; });
  }
  const std::string& to() {
    return get(m_to, [&] { return m_summary.to; });
  }
  const std::string& subject() {
    return get(m_subject, [&] { return m_summary.subject; });
  }
  const std::string& any() {
    return get(m_any, [&] {
      return m_summary.fromName + " " + m_summary.fromAddress + " " + m_summary.subject;
    });
  }

 private:
  // Each text is built and folded at most once per message, however many conditions ask for it.
  template <class Make>
  const std::string& get(std::optional<std::string>& slot, Make make) {
    if (!slot) slot = fold_lower(make());
    return *slot;
  }
  const Summary& m_summary;
  std::optional<std::string> m_address, m_from, m_to, m_subject, m_any;
};

// One condition, read once per call: its kind, operator and folded pieces.
class CompiledCondition {
 public:
  explicit CompiledCondition(const settings::Condition& condition)
      : m_kind(kind_of(condition.kind)), m_op(op_of(condition.op)) {
    // An unreadable day count leaves m_days empty, and the condition then never matches.
    if (m_kind == Kind::OlderThan) {
      m_days = whole_days(condition.value);
      return;
    }
    // Splits the value on commas, trims and folds each piece, and drops empty ones: " Foo, ,bar "
    // gives "foo" and "bar".
    std::string_view rest = condition.value;
    for (;;) {
      const auto comma = rest.find(',');
      std::string piece = fold_lower(trim_white_space(rest.substr(0, comma)));
      if (!piece.empty()) m_pieces.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  bool matches(FoldedSummary& message, std::int64_t now_ms) const {
    const Summary& summary = message.summary();
    switch (m_kind) {
      case Kind::Ad:
        // These three kinds read fields of the summary and ignore both the operator and the
        // pieces.
        return summary.category == kBulk;
      case Kind::Notification:
        return summary.category == kNotification;
      case Kind::Attachment:
        return summary.hasAttachment;
      case Kind::OlderThan:
        // A negative number of days would reach into the future: it never holds.
        if (!m_days || *m_days < 0 || summary.date < 1) return false;
        // For 30 days the date must fall before now − 2,592,000,000 ms. __int128 keeps the product
        // safe even for the largest day count whole_days accepts.
        return static_cast<__int128>(summary.date) <
               static_cast<__int128>(now_ms) - static_cast<__int128>(*m_days) * kDayMillis;
      default:
        break;
    }
    // No piece to test: no message matches, whatever the operator.
    if (m_pieces.empty()) return false;
    // The pieces are alternatives, and one passing is enough. NOT_CONTAINS tests pieces as
    // Contains does and then inverts the result, so it holds only when no piece appears.
    bool passed = false;
    for (const auto& piece : m_pieces) {
      if (piece_passes(message, piece)) {
        passed = true;
        break;
      }
    }
    return m_op == Op::NotContains ? !passed : passed;
  }

 private:
  const std::string& tested(FoldedSummary& message) const {
    switch (m_kind) {
      case Kind::From:
        // FROM with EQUALS compares the bare address; the other operators search the name and
        // address together.
        return m_op == Op::Equals ? message.address() : message.from();
      case Kind::To:
        return message.to();
      case Kind::Subject:
        return message.subject();
      default:
        return message.any();
    }
  }

  bool piece_passes(FoldedSummary& message, const std::string& piece) const {
    switch (m_op) {
      case Op::Equals:
        return trim_white_space(tested(message)) == piece;
      case Op::Domain: {
        std::string_view domain = piece;
        while (domain.starts_with('@')) domain.remove_prefix(1);
        const std::string& address = message.address();
        return address.ends_with("@" + std::string(domain)) ||
               address.ends_with("." + std::string(domain));
      }
      default:
        return tested(message).find(piece) != std::string::npos;
    }
  }

  Kind m_kind;
  Op m_op;
  std::vector<std::string> m_pieces;
  std::optional<std::int64_t> m_days;
};

bool known_action(const std::string& action) {
  return action == "MOVE" || action == "DELETE" || action == "FLAG" || action == "MARK_READ";
}

// A disabled rule, a rule without conditions, or a rule with an unknown action is left out of
// every match.
bool usable_rule(const settings::Rule& rule) {
  return rule.enabled && !rule.conditions.empty() && known_action(rule.action);
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string action_word(const std::string& action) {
  if (action == "MOVE") return "déplacé";
  if (action == "FLAG") return "marqué d'un drapeau";
  if (action == "MARK_READ") return "marqué comme lu";
  // Reached for DELETE, since usable_rule lets through only the four known actions.
  return "mis à la corbeille";
}

std::string rule_label(const settings::Rule& rule) {
  return trim_white_space(rule.name).empty() ? "règle sans nom" : rule.name;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

}  // namespace

bool condition_matches(const settings::Condition& condition, const Summary& summary,
                       std::int64_t now_ms) {
  FoldedSummary message(summary);
  return CompiledCondition(condition).matches(message, now_ms);
}

bool condition_matches(const settings::Condition& condition, const Summary& summary) {
  return condition_matches(condition, summary, now_millis());
}

bool any_rule_applies(const settings::Settings& settings) {
  return std::any_of(settings.rules.begin(), settings.rules.end(), usable_rule);
}

std::vector<RuleBatch> match_rules(const settings::Settings& settings, const WrittenSet& written,
                                   const std::string& account, const std::string& scope,
                                   const std::vector<Summary>& summaries, std::int64_t now_ms) {
  // Each usable rule's conditions are compiled once per call here, not once per message.
  struct Candidate {
    const settings::Rule* rule;
    std::vector<CompiledCondition> conditions;
  };
  std::vector<Candidate> candidates;
  for (const auto& rule : settings.rules) {
    // The scope must be equal. An empty accountId makes the rule hold for every account.
    if (!usable_rule(rule) || rule.scope != scope) continue;
    if (!rule.accountId.empty() && rule.accountId != account) continue;
    Candidate candidate{&rule, {}};
    for (const auto& condition : rule.conditions) candidate.conditions.emplace_back(condition);
    candidates.push_back(std::move(candidate));
  }
  std::vector<RuleBatch> batches;
  if (candidates.empty()) return batches;
  for (const auto& summary : summaries) {
    // Flagged messages, when protected, and messages whose lower-cased sender is in the written
    // set are never touched by any rule.
    if (settings.protectFlagged && summary.flagged) continue;
    if (!written.empty() && written.contains(mime::lower_case(summary.fromAddress))) continue;
    FoldedSummary message(summary);
    for (const auto& candidate : candidates) {
      const auto holds = [&](const CompiledCondition& c) { return c.matches(message, now_ms); };
      // usable_rule guarantees at least one condition, so all_of never passes merely because the
      // list is empty.
      const bool taken =
          candidate.rule->matchAll
              ? std::all_of(candidate.conditions.begin(), candidate.conditions.end(), holds)
              : std::any_of(candidate.conditions.begin(), candidate.conditions.end(), holds);
      if (!taken) continue;
      auto batch = std::find_if(batches.begin(), batches.end(), [&](const RuleBatch& b) {
        return b.rule.id == candidate.rule->id;
      });
      // Batches keep the order in which their rules first matched. A new batch copies the rule, so
      // the batch outlives the loaded settings.
      if (batch == batches.end()) batch = batches.insert(batches.end(), {*candidate.rule, {}, {}});
      batch->uids.push_back(summary.uid);
      // At most three subjects are kept, for the log line only.
      if (batch->subjects.size() < 3) batch->subjects.push_back(summary.subject);
      // The first rule that takes a message wins, and later rules never see it.
      break;
    }
  }
  return batches;
}

std::vector<std::uint32_t> run_rule_batches(AccountSlot& slot, const std::string& account_name,
                                            const std::string& folder,
                                            const std::vector<RuleBatch>& batches,
                                            const std::stop_token& stop, ChangedFolders* changed) {
  std::vector<std::uint32_t> handled;
  // `changed` may be null; a path already listed is not added twice.
  const auto note_changed = [changed](const std::string& path) {
    if (changed && std::find(changed->begin(), changed->end(), path) == changed->end()) {
      changed->push_back(path);
    }
  };
  for (const auto& batch : batches) {
    const settings::Rule& rule = batch.rule;
    std::string reached = folder;  // where the messages are once the action is done
    try {
      with_session(slot, stop, [&](AccountSlot& s) {
        if (rule.action == "MOVE") {
          // The path that ensure_folder_exists returns is where the messages land, and it may
          // differ from targetFolder.
          reached = ensure_folder_exists(s, rule.targetFolder);
          move_uids(s, folder, batch.uids, reached);
        } else if (rule.action == "FLAG") {
          store_flag(s, folder, batch.uids, "\\Flagged", true);
        } else if (rule.action == "MARK_READ") {
          store_flag(s, folder, batch.uids, "\\Seen", true);
        } else {
          // The trash is known by the folder list, which a fresh session has not read yet.
          if (s.folders.empty()) list_folders(s);
          move_to_trash(s, folder, batch.uids);
          reached = folder_path_by_role(s, "trash").value_or(folder);
        }
        return true;
      });
    } catch (const Stopped&) {
      throw;
    } catch (const std::exception& e) {
      // A failure that the stop caused (its session shut) is no failure of the rule's.
      throw_if_stopped(stop);
      append_rules_log("« " + rule_label(rule) + " » · " + account_name + " · échec : " + e.what());
      continue;
    }
    // The cache changes only after the server action succeeded, so a failed batch leaves it as it
    // was.
    if (rule.action == "MOVE" || rule.action == "DELETE") {
      remove_cached_uids(slot.account.id, folder, batch.uids);
    } else if (rule.action == "FLAG" || rule.action == "MARK_READ") {
      flag_cached_uids(slot.account.id, folder, batch.uids,
                       rule.action == "FLAG" ? "\\Flagged" : "\\Seen");
    }
    note_changed(folder);
    // A deletion from the trash itself leaves the messages nowhere.
    if (reached != folder) note_changed(reached);
    // Holds only the UIDs of batches that succeeded.
    handled.insert(handled.end(), batch.uids.begin(), batch.uids.end());
    const std::string target = rule.action == "MOVE" ? " « " + rule.targetFolder + " »" : "";
    append_rules_log("« " + rule_label(rule) + " » · " + account_name + " · " +
                     std::to_string(batch.uids.size()) + " message(s) : " +
                     action_word(rule.action) + target + " · " + joined(batch.subjects, " | "));
  }
  return handled;
}

std::vector<std::uint32_t> apply_rules(const JobContext& job, const std::string& account,
                                       const std::string& folder, const std::string& scope,
                                       const std::vector<Summary>& summaries,
                                       const LoadWritten& load_written, ChangedFolders* changed) {
  std::vector<RuleBatch> batches;
  {
    // Settings are read fresh on each call, and the block ends them before the account's queue is
    // waited for.
    const settings::Settings settings = settings::load_settings();
    if (!any_rule_applies(settings)) return {};
    // Written senders are loaded only when protection is on and a loader was given.
    const WrittenSet written =
        settings.protectWritten && load_written ? load_written() : WrittenSet{};
    batches = match_rules(settings, written, account, scope, summaries, now_millis());
  }
  if (batches.empty()) return {};
  std::string account_name;
  // An account that cannot be found leaves the name empty; its removal is handled by the catch
  // below.
  try {
    account_name = job.engine.account(account).name;
  } catch (const Error&) {
  }
  try {
    // The batches run in the account's own turn, so they never overlap another command on its
    // session.
    return job.on_account<std::vector<std::uint32_t>>(
        account, [account_name = std::move(account_name), folder, batches = std::move(batches),
                  changed](AccountSlot& slot, std::stop_token stop) {
          // `changed` is the caller's: it waits for this work once it has begun.
          return run_rule_batches(slot, account_name, folder, batches, stop, changed);
        });
  } catch (const Stopped&) {
    throw;
  } catch (const Error&) {
    return {};  // the account went meanwhile
  }
}

std::string rules_apply_now(const JobContext& job, const LoadWritten& load_written) {
  struct Row {
    const char* scope;
    const char* role;   // none for the INBOX, taken by name
    const char* shown;  // the folder's name in the tree
  };
  // The scope matches rule.scope. A row with a role finds its folder by that role, and shown names
  // the folder to the user when it could not be read.
  static constexpr Row kRows[] = {{"INBOX", nullptr, "Boîte de réception"},
                                  {"SPAM", "junk", "Indésirables"},
                                  {"TRASH", "trash", "Corbeille"}};
  struct Read {
    std::string folder;
    std::vector<Summary> summaries;
    bool read = true;  // false: the folder, or the account, could not be read
  };
  std::size_t total = 0;
  std::vector<std::string> unread;  // the folders not read, as the user names them
  for (const auto& account : job.engine.accounts()) {
    // An account gone meanwhile ends the command, also where its read was skipped as failed
    // or its rules were cut short.
    const std::stop_token removed = job.engine.slot(account.id)->removed.get_token();
    const auto unless_removed = [&removed] {
      if (removed.stop_requested()) throw Error("Compte inconnu");
    };
    for (const Row& row : kRows) {
      // The account's turn only to read; the rules take it again for their own work.
      const auto read_folder = [row](AccountSlot& slot,
                                     std::stop_token stop) -> std::optional<Read> {
        try {
          return with_session(slot, stop, [&row](AccountSlot& s) -> std::optional<Read> {
            std::string folder = "INBOX";
            if (row.role) {
              auto path = folder_path_by_role(s, row.role);
              if (!path) return std::nullopt;
              folder = *path;
            }
            // At most the 500 newest messages of each folder are sorted.
            return Read{folder, fetch_recent_summaries(s, folder, 500)};
          });
        } catch (const Stopped&) {
          throw;
        } catch (const std::exception&) {
          // An unreachable account or folder is skipped, and named in the answer.
          return Read{{}, {}, false};
        }
      };
      // The read gives the turn back at once; apply_rules then queues its own work for the same
      // account.
      const std::optional<Read> read = job.on_account<std::optional<Read>>(account.id, read_folder);
      unless_removed();
      // An account without a folder of that role skips the row without naming it to the user.
      if (!read) continue;
      if (!read->read) {
        unread.push_back("« " + std::string(row.shown) + " » (" + account.name + ")");
        continue;
      }
      ChangedFolders changed;
      const auto handled = apply_rules(job, account.id, read->folder, row.scope, read->summaries,
                                       load_written, &changed);
      unless_removed();
      if (handled.empty()) continue;
      total += handled.size();
      // One event is sent per folder where messages were handled, carrying every folder changed on
      // the way.
      emit_mail_changed(job.events, {account.id, read->folder, 0, std::move(changed)});
    }
  }
  std::string answer = total == 0
                           ? "Aucun message concerné."
                           : std::to_string(total) + " message(s) triés. Détail dans le journal.";
  if (!unread.empty()) {
    // The user must know that a folder was not sorted, and which.
    constexpr std::size_t kNamed = 5;
    answer += " " + std::to_string(unread.size()) + " dossier(s) non lu(s) : ";
    for (std::size_t i = 0; i < unread.size() && i < kNamed; ++i) {
      if (i > 0) answer += ", ";
      answer += unread[i];
    }
    answer += unread.size() > kNamed ? ", …" : ".";
  }
  return answer;
}

void rules_apply_now(const JobStarter& jobs, LoadWritten load_written, Done<Json> done) {
  // Account after account, each waiting its turn: on a thread of its own, holding no worker
  // meanwhile.
  jobs.answer_from_job<Json>(
      "rules_apply_now", {},
      [load_written = std::move(load_written)](const JobContext& job) {
        // The whole run happens inside one job, and its final sentence becomes the JSON answer.
        return Json(rules_apply_now(job, load_written));
      },
      std::move(done));
}

}  // namespace ovmail::mail
