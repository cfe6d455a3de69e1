/*
 * Holds the four classification regexes as fixed texts, compiles them once with PCRE2 into a
 * function-local static, and matches text against them. rule_pattern_matches indexes the compiled
 * codes by the RulePattern value, so the array order must follow the enum's order. Each thread
 * keeps its own match-data block, so concurrent calls share only the read-only compiled codes.
 */
#include "mail/rule_patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace ovmail::mail {
namespace {

// Must stay in RulePattern order: NewsletterSender, PromotionalSubject, NoReplySender,
// TransactionalSubject.
constexpr std::array<std::string_view, 4> kPatternTexts = {
    R"((^|[._-])(newsletter|news|marketing|promo|promos|offres?|deals|bonsplans|mailing|campaign|email|emailing|hello|actu|actus|infolettre)([._-]|\d|$))",
    R"((promo|soldes|-\s?\d{1,2}\s?%|\d{1,2}\s?% de (remise|reduction)|reduction|code promo|offre (speciale|exclusive|limitee)|black friday|cyber monday|vente privee|bon plan|derniers jours|livraison (offerte|gratuite)|newsletter|webinar|nouveautes|decouvrez|ne manquez pas|exclusivite|jusqu.a -|% off|sale\b|discount|limited time|unsubscribe))",
    R"((^|[._-])(no-?reply|do-?not-?reply|donotreply|notifications?|notify|alerts?|alertes?|mailer-daemon|postmaster|bounces?|automated|automatique|system|systeme|security|securite|account|compte|support-noreply|ne-pas-repondre|nepasrepondre)([._-]|\d|$))",
    R"((votre commande|confirmation|code de (verification|securite|connexion)|verification code|mot de passe|password|nouvelle connexion|connexion detectee|alerte|notification|recu de paiement|votre facture|facture disponible|suivi de (votre )?colis|a ete expedie|livraison prevue|rappel|reminder|your order|has shipped|sign-?in|security alert|abonnement|renouvellement|activation|bienvenue))",
};

struct CompiledPatterns {
  std::array<pcre2_code*, 4> codes{};
};

const CompiledPatterns& patterns() {
  // The language runs a function-local static's initializer once, even when several threads reach
  // it together.
  static const CompiledPatterns compiled = [] {
    CompiledPatterns out;
    for (std::size_t i = 0; i < kPatternTexts.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      out.codes[i] =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatternTexts[i].data()),
                        kPatternTexts[i].size(), PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
      if (!out.codes[i]) std::abort();  // fixed texts: a failure is a programming error
      // The JIT result is not checked; when JIT compilation fails, pcre2_match falls back to the
      // interpreter.
      pcre2_jit_compile(out.codes[i], PCRE2_JIT_COMPLETE);
    }
    return out;
  }();
  return compiled;
}

}  // namespace

bool rule_pattern_matches(RulePattern pattern, std::string_view text) {
  pcre2_code* code = patterns().codes[static_cast<std::size_t>(pattern)];
  // One block per thread avoids allocating on every call. Room for 4 pairs is reserved, but only
  // the return code is read.
  thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create(4, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), nullptr);
  // Negative codes cover both no match and match errors, such as invalid UTF-8, so both count as
  // no match.
  return rc >= 0;
}

}  // namespace ovmail::mail
