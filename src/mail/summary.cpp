/*
 * Turns IMAP FETCH responses into message-list rows, and turns rows into cached JSON and back.
 * summary_from_fetch gathers the header-field sections of one response and parses them into a
 * HeaderMap. It prefers the fields as written over the envelope and trims a field the server cut
 * at kHeaderFieldsBound. It then reads the flags and the date, and scores the headers in
 * message_category. fold_lower and parse_header_map feed that scoring; recent_range and
 * sort_newest_first decide which messages are asked for and the order they show in.
 */
#include "mail/summary.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "imap/parser.h"
#include "imap/response.h"
#include "mail/rule_patterns.h"
#include "mime/headers.h"
#include "mime/message.h"
#include "mime/unicode.h"

namespace ovmail::mail {

// Writes the same keys that summary_from_json reads, so a row written and read back holds the same
// values.
Json summary_to_json(const Summary& s) {
  Json out = Json::object();
  out["uid"] = s.uid;
  out["subject"] = s.subject;
  out["fromName"] = s.fromName;
  out["fromAddress"] = s.fromAddress;
  out["date"] = s.date;
  out["seen"] = s.seen;
  out["flagged"] = s.flagged;
  out["answered"] = s.answered;
  out["size"] = s.size;
  out["to"] = s.to;
  out["hasAttachment"] = s.hasAttachment;
  out["category"] = s.category;
  return out;
}

Json summaries_to_json(const std::vector<Summary>& summaries) {
  Json out = Json::array();
  for (const auto& s : summaries) out.push_back(summary_to_json(s));
  return out;
}

Summary summary_from_json(const Json& value) {
  RecordReader r(value, "Summary");
  Summary s;
  // A missing key takes the same default as the Summary field, so a row without "seen" reads as
  // seen (true).
  s.uid = r.u32_or("uid", 0);
  s.subject = r.text_or("subject", "");
  s.fromName = r.text_or("fromName", "");
  s.fromAddress = r.text_or("fromAddress", "");
  s.date = r.i64_or("date", 0);
  s.seen = r.boolean_or("seen", true);
  s.flagged = r.boolean_or("flagged", false);
  s.answered = r.boolean_or("answered", false);
  s.size = r.u32_or("size", 0);
  s.to = r.text_or("to", "");
  s.hasAttachment = r.boolean_or("hasAttachment", false);
  // Read wide, then range-checked: 300 throws JsonTypeError, while 2 fits the uint8_t.
  std::uint32_t category = r.u32_or("category", 0);
  if (category > 255) {
    throw JsonTypeError("invalid value: integer `" + std::to_string(category) + "`, expected u8");
  }
  s.category = static_cast<std::uint8_t>(category);
  return s;
}

HeaderMap parse_header_map(std::string_view bytes) {
  const std::string text = make_valid_utf8(bytes);
  HeaderMap map;
  std::string current;
  bool has_current = false;
  std::string_view rest = text;
  // Splits on '\n' and drops trailing '\r'. A line that starts with a space or tab continues the
  // current field, joined by one space: "Subject: a\r\n  b" gives "a b".
  while (true) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A continuation line before any named field is dropped.
      if (has_current) {
        auto& value = map[current];
        value += ' ';
        value += trim_white_space(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      current = ascii_lower(trim_white_space(line.substr(0, colon)));
      has_current = true;
      // The name is trimmed and lowered, so "  Content-Type : x" is keyed "content-type";
      // try_emplace keeps the first value of a repeated name.
      map.try_emplace(current, std::string(trim_white_space(line.substr(colon + 1))));
    }
    // A last line with no newline has already been handled when the loop breaks here.
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return map;
}

// Lowers first, then walks code points: each listed accented letter becomes one ASCII letter ('œ'
// becomes a single 'o'), and every other code point is written back unchanged. "Éléments" lowers
// to "éléments", then folds to "elements".
std::string fold_lower(std::string_view text) {
  const std::string lower = mime::lower_case(text);
  std::string out;
  out.reserve(lower.size());
  std::size_t pos = 0;
  while (pos < lower.size()) {
    char32_t c = next_code_point(lower, pos);
    char folded = 0;
    switch (c) {
      case U'à':
      case U'á':
      case U'â':
      case U'ã':
      case U'ä':
      case U'å':
        folded = 'a';
        break;
      case U'ç':
        folded = 'c';
        break;
      case U'è':
      case U'é':
      case U'ê':
      case U'ë':
        folded = 'e';
        break;
      case U'ì':
      case U'í':
      case U'î':
      case U'ï':
        folded = 'i';
        break;
      case U'ñ':
        folded = 'n';
        break;
      case U'ò':
      case U'ó':
      case U'ô':
      case U'õ':
      case U'ö':
      case U'œ':
        folded = 'o';
        break;
      case U'ù':
      case U'ú':
      case U'û':
      case U'ü':
        folded = 'u';
        break;
      case U'ÿ':
        folded = 'y';
        break;
      default:
        break;
    }
    if (folded) {
      out += folded;
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string decode_subject(std::string_view bytes) { return mime::decode_header_text(bytes); }

namespace {

// Compared against the lowered keys of a HeaderMap, so each name is lower case. A name missing
// from kSummaryFetchItems is never fetched and never matches.
constexpr std::array<std::string_view, 13> kSendingPlatformHeaders = {"x-mailin-campaign",
                                                                      "x-mailin-tag",
                                                                      "x-campaign",
                                                                      "x-campaign-id",
                                                                      "x-mc-user",
                                                                      "x-mailchimp-campaign",
                                                                      "x-sg-eid",
                                                                      "x-csa-complaints",
                                                                      "x-mailjet-campaign",
                                                                      "x-mailgun-tag",
                                                                      "x-elasticemail-postback",
                                                                      "x-sendinblue-campaign",
                                                                      "x-newsletter"};

// A field with only blanks counts as absent: "List-Unsubscribe:   " adds nothing to the score.
bool present(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  return it != headers.end() && !trim_white_space(it->second).empty();
}

// A missing field gives "", so the find checks on it below simply fail.
std::string lowered(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : mime::lower_case(it->second);
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? make_valid_utf8(*text) : std::string();
}

// Where the encoded word that starts at `at` ("=?charset?B?text?=") ends, past its "?="; npos
// when it does not close.
std::size_t encoded_word_end(std::string_view text, std::size_t at) {
  // The charset starts at at+2; one letter after its closing '?' another '?' must follow. For
  // "=?utf-8?Q?ab?=", charset_end is 7, text[9] is '?', close is 12 and text[13] is '=', so this
  // returns 14, the field's length.
  const std::size_t charset_end = text.find('?', at + 2);
  if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() ||
      text[charset_end + 2] != '?') {
    return std::string_view::npos;
  }
  const std::size_t close = text.find('?', charset_end + 3);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '=') {
    return std::string_view::npos;
  }
  return close + 2;
}

// A field the server cut at its bound, without what the cut left unfinished at its end: an
// encoded word that no longer closes, or part of a character, which would read as garbage
// (a text that is not UTF-8 reads as Windows-1252 whole).
std::string_view without_cut_end(std::string_view field) {
  // Only the last blank-delimited word can hold the cut, so the scan starts there.
  const std::size_t blank = field.find_last_of(" \t\r\n");
  const std::size_t last_word = blank == std::string_view::npos ? 0 : blank + 1;
  // The encoded words of the last word ("=?", then a charset or the cut), which some mailers
  // write without blanks between them: those that close stay, the first that does not goes.
  for (std::size_t at = field.find("=?", last_word); at != std::string_view::npos;
       at = field.find("=?", at)) {
    // "=?" followed by a non-alphanumeric character starts no encoded word and is stepped over. A
    // field that ends in "=?" goes to encoded_word_end, which returns npos, so it is cut off.
    if (at + 2 < field.size() && !std::isalnum(static_cast<unsigned char>(field[at + 2]))) {
      at += 2;
      continue;
    }
    const std::size_t end = encoded_word_end(field, at);
    if (end == std::string_view::npos) {
      // The first word that does not close goes, with everything after it: "Hi
      // =?utf-8?Q?ab?==?utf-8?Q?c" keeps "Hi =?utf-8?Q?ab?=".
      field = field.substr(0, at);
      break;
    }
    at = end;
  }
  // Cut right after the "=" that begins a word.
  if (field.ends_with('=') && !field.ends_with("?=")) field.remove_suffix(1);
  return without_cut_character(field);
}

}  // namespace

// The checks run in a fixed order: a platform header with a strong score beats Auto-Submitted.
// Example: List-Unsubscribe (3) plus a platform header (3) makes 6, which is at least 4, so the
// result is kBulk even for an auto-submitted message.
std::uint8_t message_category(const Summary& summary, const HeaderMap& headers) {
  const bool unsubscribe = present(headers, "list-unsubscribe");
  const bool platform =
      std::any_of(kSendingPlatformHeaders.begin(), kSendingPlatformHeaders.end(),
                  [&](std::string_view h) { return present(headers, std::string(h)); });
  const std::string precedence = lowered(headers, "precedence");
  const std::string auto_submitted = lowered(headers, "auto-submitted");
  std::string local = mime::lower_case(summary.fromAddress);
  // With no '@', find gives npos and the whole lowered address stays as the local part.
  local = local.substr(0, local.find('@'));
  const std::string subject = fold_lower(summary.subject);
  const bool feedback = present(headers, "feedback-id");
  const bool promotional = rule_pattern_matches(RulePattern::PromotionalSubject, subject);

  int score = 0;
  if (unsubscribe) score += 3;
  if (platform) score += 3;
  if (precedence.find("bulk") != std::string::npos ||
      precedence.find("list") != std::string::npos) {
    score += 2;
  }
  if (present(headers, "list-id")) score += 1;
  if (feedback) score += 1;
  if (rule_pattern_matches(RulePattern::NewsletterSender, local)) score += 2;
  if (promotional) score += 2;
  const bool strongly_bulk = score >= 4;

  if (platform && strongly_bulk) return kBulk;
  if (!auto_submitted.empty() && !auto_submitted.starts_with("no")) return kNotification;
  if (rule_pattern_matches(RulePattern::NoReplySender, local) && !promotional) return kNotification;
  // Reached when the score is 4 or more without a platform header, for example List-Unsubscribe
  // (3) plus List-Id (1).
  if (strongly_bulk) return kBulk;
  if (rule_pattern_matches(RulePattern::TransactionalSubject, subject) &&
      (unsubscribe || feedback || precedence.find("bulk") != std::string::npos)) {
    return kNotification;
  }
  return kOrdinary;
}

void read_flags(Summary& summary, const std::vector<std::string>& flags) {
  // All three marks are cleared first, so a flag missing from the list clears its mark, even
  // "seen", which otherwise defaults to true.
  summary.seen = summary.flagged = summary.answered = false;
  for (const auto& flag : flags) {
    const std::string f = ascii_lower(flag);
    if (f == "\\seen") summary.seen = true;
    if (f == "\\flagged") summary.flagged = true;
    if (f == "\\answered") summary.answered = true;
  }
}

std::optional<Summary> summary_from_fetch(const imap::FetchData& fetch) {
  // Without a UID the row could not be opened or updated later, so no summary is made.
  if (!fetch.uid) return std::nullopt;
  Summary s;
  s.uid = *fetch.uid;
  s.size = fetch.rfc822_size.value_or(0);
  // A missing or unparseable internal date becomes 0, which sorts last.
  s.date = fetch.internal_date
               ? imap::parse_date_time(*fetch.internal_date, imap::DateForm::Lenient).value_or(0)
               : 0;
  read_flags(s, fetch.flags.value_or(std::vector<std::string>{}));
  // The header fields as written, read as an opened message reads them; the server's envelope
  // (which reads a sender leniently: "a@b" of "a@b@c", the first of two From) only stands in
  // for a field the server did not send. Each field may come in its own section.
  std::vector<std::string_view> from;
  std::vector<std::string_view> to;
  bool sender_cut = false;  // the server cut the sender at its bound: its end is lost
  // The first Subject field, as the opened message reads it.
  std::optional<std::string_view> subject;
  bool subject_cut = false;
  HeaderMap headers;
  for (const auto& section : fetch.sections) {
    // Only sections whose name starts with "header", in any case, are read; a section without data
    // is skipped.
    if (!section.data || !ascii_lower(section.section).starts_with("header")) continue;
    // A section counts as cut when it was fetched with an origin and reached the bound. A field
    // that ends at exactly 16384 bytes is treated as cut too.
    const bool cut = section.origin && section.data->size() >= kHeaderFieldsBound;
    const auto senders_here = mime::header_fields(*section.data, "from");
    // Any cut section that holds a From field marks the sender cut, so from is never empty when
    // sender_cut is set.
    if (!senders_here.empty() && cut) sender_cut = true;
    if (const auto subjects_here = mime::header_fields(*section.data, "subject");
        !subject && !subjects_here.empty()) {
      subject = subjects_here.front();
      // Only the last field of a cut section may have lost its end.
      subject_cut = cut && subjects_here.size() == 1;
    }
    from.insert(from.end(), senders_here.begin(), senders_here.end());
    const auto recipients_here = mime::header_fields(*section.data, "to");
    to.insert(to.end(), recipients_here.begin(), recipients_here.end());
    // Across sections, too, the first value of a name wins.
    for (auto& [name, value] : parse_header_map(*section.data)) {
      headers.try_emplace(name, std::move(value));
    }
  }
  // The first field shows as it came, cut or not: the envelope's subject, which may be another
  // field's (Dovecot's is the last), stands in only where no Subject field came.
  if (subject) {
    s.subject = mime::read_subject(subject_cut ? without_cut_end(*subject) : *subject);
  } else if (fetch.envelope && fetch.envelope->subject) {
    s.subject = decode_subject(*fetch.envelope->subject);
  }
  if (const auto& envelope = fetch.envelope) {
    // The envelope's first sender stands in only when no From field came; with no host, the
    // mailbox alone is the address.
    if (!envelope->from.empty() && from.empty()) {
      const auto& sender = envelope->from.front();
      if (sender.name) s.fromName = mime::shown_name(decode_subject(*sender.name));
      std::string mailbox = optional_text(sender.mailbox);
      std::string host = optional_text(sender.host);
      s.fromAddress = host.empty() ? mailbox : mailbox + "@" + host;
    }
    // The envelope's recipients are used only when no To field came: otherwise the loop breaks on
    // its first pass.
    for (const auto& recipient : envelope->to) {
      if (!to.empty()) break;
      if (!s.to.empty()) s.to += ", ";
      s.to += (recipient.name ? mime::shown_name(decode_subject(*recipient.name)) : std::string()) +
              " " + optional_text(recipient.mailbox) + "@" + optional_text(recipient.host);
    }
  }
  // A sender that does not read whole, or that the server cut, shows as written, no address.
  if (sender_cut) {
    // Shows the first From field's decoded text as the name, with no address.
    s.fromName = mime::shown_name(decode_subject(from.front()));
    s.fromAddress.clear();
  } else if (!from.empty()) {
    const mime::AddressList senders = mime::read_senders(from);
    s.fromName = senders.front().name;
    s.fromAddress = senders.front().address;
  }
  for (const std::string_view field : to) {
    for (const mime::Mailbox& recipient : mime::read_recipients(field)) {
      if (!s.to.empty()) s.to += ", ";
      // A recipient that does not read whole is its text alone.
      s.to += recipient.address.empty() ? recipient.name : recipient.name + " " + recipient.address;
    }
  }
  auto content_type = headers.find("content-type");
  if (content_type != headers.end()) {
    std::string type = ascii_lower(content_type->second);
    // The guess looks only at the top-level Content-Type: multipart/mixed or any application/
    // type. With no such header, the default false stays.
    s.hasAttachment = type.starts_with("multipart/mixed") || type.starts_with("application/");
  }
  // Runs last because it reads the subject and the sender address set above.
  s.category = message_category(s, headers);
  return s;
}

std::optional<std::string> recent_range(std::uint32_t exists, std::uint32_t limit) {
  // Example: exists 100 and limit 20 give span 19 and "81:100"; limit 0 gives "100:100"; exists 5
  // and limit 20 give "1:5". The limit-0 check keeps limit - 1 from wrapping around.
  if (exists == 0) return std::nullopt;
  std::uint32_t span = limit == 0 ? 0 : limit - 1;
  std::uint32_t first = exists > span ? exists - span : 1;
  return std::to_string(first) + ":" + std::to_string(exists);
}

void sort_newest_first(std::vector<Summary>& summaries) {
  // Equal dates fall back to the higher UID; rows equal on both keep their input order because the
  // sort is stable.
  std::stable_sort(summaries.begin(), summaries.end(), [](const Summary& a, const Summary& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.uid > b.uid;
  });
}

}  // namespace ovmail::mail
