#pragma once

// The sorting rules: which rule takes each message of a list, and their actions on the server,
// one command per rule, each written to the rules log.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "mail/summary.h"
#include "settings/records.h"

namespace ovmail::mail {

struct AccountSlot;
struct JobContext;
class JobStarter;

// Whether the condition holds for the message at `now_ms` (epoch milliseconds; OLDER_THAN
// reads it). A text condition whose value holds no non-empty piece holds for no message,
// whatever its operator; OLDER_THAN with a negative or unreadable number of days never holds.
bool condition_matches(const settings::Condition& condition, const Summary& summary,
                       std::int64_t now_ms);
bool condition_matches(const settings::Condition& condition, const Summary& summary);

// The messages one rule took, in the order of the list they came from.
struct RuleBatch {
  settings::Rule rule;
  std::vector<std::uint32_t> uids;
  std::vector<std::string> subjects;  // of the first three, for the log
};

// The addresses the user wrote to, lower-cased (written.txt): senders the rules leave alone
// when the settings protect them. Read by the layer that keeps the list.
using WrittenSet = std::unordered_set<std::string>;
using LoadWritten = std::function<WrittenSet()>;

// Whether some rule could act at all: enabled, with a condition and a known action.
bool any_rule_applies(const settings::Settings& settings);

// Gives each message to the first rule, in stored order, that is enabled, has a condition and
// a known action, has this scope and this account (or none) and whose conditions hold; skips
// the protected ones. Batches follow the order of their first message.
std::vector<RuleBatch> match_rules(const settings::Settings& settings, const WrittenSet& written,
                                   const std::string& account, const std::string& scope,
                                   const std::vector<Summary>& summaries, std::int64_t now_ms);

// The folders whose messages the rules changed: the source, a move's target, the trash.
using ChangedFolders = std::vector<std::string>;

// Runs each batch's action on messages of `folder`, holding the slot: one command per batch,
// one log line per batch (its success or its failure). Answers the UIDs of the batches that
// succeeded, and adds the folders they changed to `changed` when given. Throws only Stopped.
std::vector<std::uint32_t> run_rule_batches(AccountSlot& slot, const std::string& account_name,
                                            const std::string& folder,
                                            const std::vector<RuleBatch>& batches,
                                            const std::stop_token& stop,
                                            ChangedFolders* changed = nullptr);

// The whole engine for a job (the watcher, rules_apply_now): matches without any lock, then
// runs the batches in the account's turn. Answers the handled UIDs; never fails (an unknown
// account handles nothing), except with Stopped once the job is stopped.
std::vector<std::uint32_t> apply_rules(const JobContext& job, const std::string& account,
                                       const std::string& folder, const std::string& scope,
                                       const std::vector<Summary>& summaries,
                                       const LoadWritten& load_written,
                                       ChangedFolders* changed = nullptr);

// The command rules_apply_now as a job: the newest 500 messages of every account's INBOX, junk
// and trash folders through the rules of their scope, account after account; "mail-changed"
// for each folder where something was handled, naming the folders the rules changed. Answers the
// sentence the page shows; fails only with "Compte inconnu" when an account goes meanwhile.
std::string rules_apply_now(const JobContext& job, const LoadWritten& load_written);
// The command: rules_apply_now above as a job of its own, answering its sentence.
void rules_apply_now(const JobStarter& jobs, LoadWritten load_written, Done<Json> done);

}  // namespace ovmail::mail
