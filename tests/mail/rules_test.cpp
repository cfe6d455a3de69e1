/*
 * Tests rule matching on message summaries: condition_matches checks one condition against one
 * Summary at a fixed time, and match_rules groups a list into batches per rule. The helpers
 * message, rule and from build inputs with predictable fields, and batches_of renders the result
 * as "id: uid uid" strings so each case compares plain text. Every case starts from a fresh
 * Summary or Settings, with an optional change function applied first.
 */
#include "mail/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovmail::mail {
namespace {

// A fixed clock in milliseconds; kDay is one day in milliseconds, so message() is exactly 4 days
// old.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// Capitals and accents in the name, address and subject exercise the folding that the CONTAINS and
// EQUALS cases rely on.
Summary message() {
  Summary s;
  s.uid = 7;
  s.fromName = "Éloïse Dupont";
  s.fromAddress = "Eloise.Dupont@Example.FR";
  s.to = "moi@perso.fr";
  s.subject = "Réunion de Rentrée";
  s.date = kNow - 4 * kDay;
  return s;
}

TEST(ConditionMatches, EveryKindAndOperator) {
  struct Case {
    const char* kind;
    const char* op;
    const char* value;
    bool holds;
    // When set, adjusts the message before matching, e.g. setting category or date for the flag
    // and zero-date rows.
    void (*change)(Summary&) = nullptr;
  } cases[] = {
      // Text tests: folded (case, French accents), pieces split at ",", blank pieces skipped.
      {"FROM", "CONTAINS", "ÉLOÏSE,   ,xyz", true},
      {"FROM", "CONTAINS", "xyz,  ,DUPONT", true},
      {"FROM", "CONTAINS", "xyz, ,abc", false},
      {"FROM", "EQUALS", "  ELOISE.DUPONT@example.fr  ", true},
      {"FROM", "EQUALS", "Éloïse Dupont", false},
      {"TO", "EQUALS", "MOI@perso.fr", true},
      {"TO", "EQUALS", "eloise.dupont@example.fr", false},
      {"SUBJECT", "CONTAINS", "REUNION", true},
      {"SUBJECT", "NOT_CONTAINS", "vacances", true},
      {"SUBJECT", "NOT_CONTAINS", "réunion", false},
      // A value without any non-empty piece matches nothing, whatever the operator.
      {"SUBJECT", "NOT_CONTAINS", "", false},
      {"SUBJECT", "NOT_CONTAINS", " , ,", false},
      {"FROM", "CONTAINS", "", false},
      {"TO", "EQUALS", ",", false},
      // DOMAIN always tests the sender's address.
      {"TO", "DOMAIN", "@example.fr", true},
      {"TO", "DOMAIN", "@@EXAMPLE.fr", true},
      {"FROM", "DOMAIN", "fr", true},
      {"FROM", "DOMAIN", "ample.fr", false},
      {"SUBJECT", "DOMAIN", "perso.fr", false},
      // Another kind tests name, address and subject together; another operator contains.
      {"BODY", "CONTAINS", "rentree", true},
      {"BODY", "STARTS_WITH", "dupont@", true},
      {"BODY", "CONTAINS", "perso", false},
      // OLDER_THAN: a whole number of days, signed, within 64 bits; the message is 4 days old.
      {"OLDER_THAN", "", "+3", true},
      {"OLDER_THAN", "EQUALS", " 3 ", true},
      {"OLDER_THAN", "", "5", false},
      {"OLDER_THAN", "", "3j", false},
      {"OLDER_THAN", "", "3.5", false},
      {"OLDER_THAN", "", "", false},
      {"OLDER_THAN", "", "+", false},
      {"OLDER_THAN", "", "-3", false},
      {"OLDER_THAN", "", "-0", true},
      {"OLDER_THAN", "", "9223372036854775807", false},
      {"OLDER_THAN", "", "-9223372036854775808", false},
      {"OLDER_THAN", "", "99999999999999999999", false},
      {"OLDER_THAN", "", "0", false, [](Summary& s) { s.date = 0; }},
      // Flags of the message, whatever the operator and value say.
      {"IS_AD", "EQUALS", "x", true, [](Summary& s) { s.category = 1; }},
      {"IS_AD", "", "", false},
      {"IS_NOTIFICATION", "", "", true, [](Summary& s) { s.category = 2; }},
      {"IS_NOTIFICATION", "", "", false, [](Summary& s) { s.category = 1; }},
      {"HAS_ATTACHMENT", "", "", true, [](Summary& s) { s.hasAttachment = true; }},
      {"HAS_ATTACHMENT", "", "", false},
  };
  // For OLDER_THAN, the 4-day-old message matches "+3", " 3 " and "-0" but not "5"; a message
  // dated 0 does not match "0".
  for (const auto& c : cases) {
    Summary s = message();
    if (c.change) c.change(s);
    // Name, operator and value are passed in that order as the three fields of the condition.
    EXPECT_EQ(condition_matches({c.kind, c.op, c.value}, s, kNow), c.holds)
        << c.kind << " " << c.op << " \"" << c.value << "\"";
  }
}

// Only a MOVE rule gets a target folder ("Tri"); the default action is DELETE.
settings::Rule rule(std::string id, std::vector<settings::Condition> conditions,
                    std::string action = "DELETE") {
  settings::Rule r;
  r.id = id;
  r.name = "Règle " + id;
  r.conditions = std::move(conditions);
  r.targetFolder = action == "MOVE" ? "Tri" : "";
  r.action = std::move(action);
  return r;
}

// The subject "Sujet <uid>" lets the log test predict which subjects a batch keeps.
Summary from(std::uint32_t uid, std::string address, bool flagged = false) {
  Summary s;
  s.uid = uid;
  s.fromAddress = std::move(address);
  s.subject = "Sujet " + std::to_string(uid);
  s.flagged = flagged;
  return s;
}

// The batches as "rule: uids" lines, in their order.
std::vector<std::string> batches_of(const std::vector<RuleBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    std::string line = b.rule.id + ":";
    for (auto uid : b.uids) line += " " + std::to_string(uid);
    out.push_back(line);
  }
  return out;
}

// Messages 1 and 5 are from b@ and B@, 2 and 4 from a@, and 4 is flagged; "rb" comes first because
// it takes message 1.
TEST(MatchRules, FirstRuleTakesEachMessage) {
  const settings::Condition a{"FROM", "CONTAINS", "a@"};
  const settings::Condition b{"FROM", "CONTAINS", "b@"};
  const settings::Condition any{"FROM", "CONTAINS", "@"};
  const std::vector<Summary> list = {from(1, "b@x.fr"), from(2, "a@x.fr"), from(3, "c@x.fr"),
                                     from(4, "a@x.fr", true), from(5, "B@x.fr")};
  struct Case {
    const char* name;
    std::vector<settings::Rule> rules;
    std::vector<std::string> batches;
    void (*change)(settings::Settings&) = nullptr;
    // The set of senders the user has written to, matched without regard to capitals as the last
    // row shows.
    WrittenSet written = {};
  } cases[] = {
      {"batches in the order of their first message",
       {rule("ra", {a}), rule("rb", {b})},
       {"rb: 1 5", "ra: 2 4"}},
      {"only the first matching rule", {rule("all", {any}), rule("ra", {a})}, {"all: 1 2 3 4 5"}},
      {"disabled rules take nothing",
       {rule("ra", {a}), rule("rb", {b})},
       {"rb: 1 5"},
       [](settings::Settings& s) { s.rules[0].enabled = false; }},
      {"a rule without condition takes nothing", {rule("none", {}), rule("rb", {b})}, {"rb: 1 5"}},
      {"an unknown action does nothing, the next rule acts",
       {rule("odd", {any}, "ARCHIVE"), rule("rb", {b})},
       {"rb: 1 5"}},
      {"another account's rule",
       {rule("ra", {a})},
       {},
       [](settings::Settings& s) { s.rules[0].accountId = "other"; }},
      {"this account's rule",
       {rule("ra", {a})},
       {"ra: 2 4"},
       [](settings::Settings& s) { s.rules[0].accountId = "acc"; }},
      {"another scope",
       {rule("ra", {a})},
       {},
       [](settings::Settings& s) { s.rules[0].scope = "SPAM"; }},
      {"match all needs every condition", {rule("both", {a, b})}, {}},
      {"match one needs one",
       {rule("either", {a, b})},
       {"either: 1 2 4 5"},
       [](settings::Settings& s) { s.rules[0].matchAll = false; }},
      {"flagged messages protected",
       {rule("all", {any})},
       {"all: 1 2 3 5"},
       [](settings::Settings& s) { s.protectFlagged = true; }},
      {"written-to senders protected, whatever their capitals",
       {rule("all", {any})},
       {"all: 2 3 4"},
       [](settings::Settings& s) { s.protectWritten = true; },
       {"b@x.fr"}},
  };
  // Both protections are switched off first, so each row turns on only the one it tests.
  for (auto& c : cases) {
    settings::Settings s;
    s.protectFlagged = false;
    s.protectWritten = false;
    s.rules = c.rules;
    if (c.change) c.change(s);
    // The account "acc" and scope "INBOX" decide the per-account and scope rows.
    EXPECT_EQ(batches_of(match_rules(s, c.written, "acc", "INBOX", list, kNow)), c.batches)
        << c.name;
  }
}

// One batch takes all 5 uids, but keeps only the first three subjects.
TEST(MatchRules, KeepsTheFirstThreeSubjectsForTheLog) {
  settings::Settings s;
  s.rules = {rule("all", {{"FROM", "CONTAINS", "@"}})};
  std::vector<Summary> list;
  for (std::uint32_t uid = 1; uid <= 5; ++uid) list.push_back(from(uid, "x@y.fr"));
  auto batches = match_rules(s, {}, "acc", "INBOX", list, kNow);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].uids.size(), 5u);
  EXPECT_EQ(batches[0].subjects, (std::vector<std::string>{"Sujet 1", "Sujet 2", "Sujet 3"}));
}

}  // namespace
}  // namespace ovmail::mail
