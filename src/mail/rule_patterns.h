#pragma once

#include <string_view>

namespace ovmail::mail {

// The four built-in patterns of the message classification, compiled once on first use
// (PCRE2, Unicode \d \s \b) and shared read-only by every thread.
enum class RulePattern {
  NewsletterSender,
  PromotionalSubject,
  NoReplySender,
  TransactionalSubject
};

// Whether the pattern matches anywhere in `text` (lower-case UTF-8; invalid UTF-8 never matches).
bool rule_pattern_matches(RulePattern pattern, std::string_view text);

}  // namespace ovmail::mail
