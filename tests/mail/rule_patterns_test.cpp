#include "mail/rule_patterns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace ovmail::mail {
namespace {

struct PatternCase {
  RulePattern pattern;
  const char* text;
  bool matches;
};

const PatternCase kCases[] = {
    {RulePattern::NewsletterSender, "newsletter", true},
    {RulePattern::NewsletterSender, "newsroom", false},
    {RulePattern::PromotionalSubject, "soldes : -50 % sur tout", true},
    {RulePattern::PromotionalSubject, "diner samedi ?", false},
    {RulePattern::NoReplySender, "no-reply", true},
    {RulePattern::NoReplySender, "paul", false},
    {RulePattern::TransactionalSubject, "votre commande est prete", true},
    {RulePattern::TransactionalSubject, "bonjour", false},
    {RulePattern::PromotionalSubject, "soldes \xFF", false},  // invalid UTF-8 never matches
};

// The compiled patterns are shared by every thread, from the first use on: eight threads that
// start together (run under ThreadSanitizer too) all get the table's answers.
TEST(RulePatterns, SharedByEightThreadsFromTheFirstUse) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 200; ++round) {
        for (const PatternCase& c : kCases) {
          if (rule_pattern_matches(c.pattern, c.text) != c.matches) ++wrong;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

TEST(RulePatterns, Table) {
  for (const PatternCase& c : kCases) {
    EXPECT_EQ(rule_pattern_matches(c.pattern, c.text), c.matches) << c.text;
  }
}

}  // namespace
}  // namespace ovmail::mail
