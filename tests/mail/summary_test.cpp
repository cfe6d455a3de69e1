/*
 * Tests how the mail list builds message summaries. It covers the category a message gets from its
 * sender, subject and headers, the folding and header parsing behind that, the range of recent
 * messages to fetch, and summary_from_fetch turning an IMAP FETCH answer into a Summary. Several
 * cases compare the list's reading of a sender or of recipients with what mime::Message::parse
 * gives for the opened message. Others check that header fields the server cut at
 * kHeaderFieldsBound read only as far as they came. SummaryCollector is fed shuffled FETCH
 * responses to check which ones make rows and whose flags those rows keep, and sort_newest_first
 * closes the file.
 */
#include "mail/summary.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/utf8.h"
#include "imap/response.h"
#include "mail/summary_fetch.h"
#include "mime/headers.h"
#include "mime/message.h"

namespace ovmail::mail {
namespace {

// One row of the category table: sender address and subject go into a Summary, and the headers,
// keyed by lowercase name, are passed beside it.
struct CategoryCase {
  const char* name;
  const char* from;
  const char* subject;
  HeaderMap headers;
  std::uint8_t category;
};

// As the rows show, list-unsubscribe alone, list-id alone and a transactional subject alone stay
// ordinary. Unsubscribe joined by a platform header, list-id, feedback-id, precedence list, a
// newsletter sender or a promotional subject makes bulk. Auto-submitted other than no, a no-reply
// or alerts sender, or precedence bulk or feedback-id with a transactional subject gives a
// notification, though a promotional subject turns a no-reply sender back to ordinary. A sender
// word inside a longer one, as in newsroom, does not count.
TEST(MessageCategory, Table) {
  const CategoryCase cases[] = {
      {"platform and unsubscribe",
       "anne@shop.fr",
       "Bonjour",
       {{"list-unsubscribe", "<mailto:u@x>"}, {"x-mailchimp-campaign", "1"}},
       kBulk},
      {"auto-submitted only",
       "anne@x.fr",
       "Bonjour",
       {{"auto-submitted", "auto-generated"}},
       kNotification},
      {"auto-submitted no", "anne@x.fr", "Bonjour", {{"auto-submitted", "no"}}, kOrdinary},
      {"no-reply sender", "no-reply@bank.fr", "Votre relevé", {}, kNotification},
      {"no-reply sender, promotional subject", "noreply@shop.fr", "Soldes d'hiver", {}, kOrdinary},
      {"precedence bulk and transactional subject",
       "anne@x.fr",
       "Votre commande est prête",
       {{"precedence", "bulk"}},
       kNotification},
      {"transactional subject alone", "anne@x.fr", "Votre commande est prête", {}, kOrdinary},
      {"unsubscribe and neutral subject",
       "anne@x.fr",
       "Nos nouvelles",
       {{"list-unsubscribe", "<mailto:u@x>"}},
       kOrdinary},
      {"unsubscribe and promotional subject",
       "anne@x.fr",
       "Code promo pour vous",
       {{"list-unsubscribe", "<mailto:u@x>"}},
       kBulk},
      {"newsletter sender with unsubscribe",
       "newsletter@journal.fr",
       "Édition du jour",
       {{"list-unsubscribe", "<u>"}},
       kBulk},
      {"empty header value is absent",
       "anne@x.fr",
       "Bonjour",
       {{"list-unsubscribe", "  "}, {"x-mailchimp-campaign", ""}},
       kOrdinary},
      {"no-break spaces in a discount",
       "anne@x.fr",
       "Soldes\u00a0: -50\u00a0% sur tout",
       {{"list-unsubscribe", "<u>"}},
       kBulk},
      {"typographic apostrophe",
       "anne@x.fr",
       "Jusqu\u2019à -70 % ce week-end",
       {{"list-unsubscribe", "<u>"}},
       kBulk},
      {"accents folded in the subject",
       "anne@x.fr",
       "Réduction exceptionnelle",
       {{"list-unsubscribe", "<u>"}},
       kBulk},
      {"ordinary mail", "paul@ami.fr", "Dîner samedi ?", {}, kOrdinary},
      {"notification sender with digits", "alerts2@bank.fr", "Bonjour", {}, kNotification},
      {"sender word inside a longer word",
       "newsroom@x.fr",
       "Bonjour",
       {{"list-unsubscribe", "<u>"}},
       kOrdinary},
      {"unsubscribe and list-id",
       "anne@x.fr",
       "Nos nouvelles",
       {{"list-unsubscribe", "<u>"}, {"list-id", "<news.x.fr>"}},
       kBulk},
      {"list-id alone", "anne@x.fr", "Nos nouvelles", {{"list-id", "<news.x.fr>"}}, kOrdinary},
      {"unsubscribe and feedback-id",
       "anne@x.fr",
       "Nos nouvelles",
       {{"list-unsubscribe", "<u>"}, {"feedback-id", "a:b:c"}},
       kBulk},
      {"feedback-id and transactional subject",
       "anne@x.fr",
       "Votre commande est prête",
       {{"feedback-id", "a:b:c"}},
       kNotification},
      {"unsubscribe and precedence list",
       "anne@x.fr",
       "Nos nouvelles",
       {{"list-unsubscribe", "<u>"}, {"precedence", "List"}},
       kBulk},
      {"precedence list and transactional subject",
       "anne@x.fr",
       "Votre commande est prête",
       {{"precedence", "list"}},
       kOrdinary},
      {"invalid UTF-8 in a promotional subject",
       "anne@x.fr",
       "Soldes \xFF\xC3 d'hiver",
       {{"list-unsubscribe", "<u>"}},
       kBulk},
      {"invalid UTF-8 in the sender and headers",
       "no-reply\xE9\x80@x.fr",
       "Bonjour \xC3",
       {{"precedence", "bu\xFFlk"}, {"auto-submitted", "\xFE"}},
       kNotification},
  };
  // Only the sender address and the subject are set; every other Summary field keeps its default.
  for (const auto& c : cases) {
    Summary s;
    s.fromAddress = c.from;
    s.subject = c.subject;
    EXPECT_EQ(message_category(s, c.headers), c.category) << c.name;
  }
}

// Accented letters lose their accents and capitals fold to lower case, so Cœur folds to cour,
// while ß and ø pass through unchanged.
TEST(FoldLower, FrenchAccents) {
  EXPECT_EQ(fold_lower("Éléments Reçus"), "elements recus");
  EXPECT_EQ(fold_lower("Cœur ÿ Ñ àÂ"), "cour y n aa");
  EXPECT_EQ(fold_lower("ß ø"), "ß ø");
}

// Names come out lowercase and values trimmed, and a folded line joins its header with one blank,
// so the tab before boundary=x becomes a single space. For the repeated X-A the first value wins,
// yet the lines that continue the dropped duplicate still join the kept value.
TEST(ParseHeaderMap, FirstValueWinsAndFoldsJoin) {
  auto map = parse_header_map(
      "Content-Type: multipart/mixed;\r\n\tboundary=x\r\nX-A: one\r\nx-a: two\r\n more\r\n"
      "\r\nno colon line\r\n continued\r\nList-Id:  <l>  \r\n");
  EXPECT_EQ(map["content-type"], "multipart/mixed; boundary=x");
  // Neither the empty line nor a line without a colon ends the current header.
  EXPECT_EQ(map["x-a"], "one more continued");
  EXPECT_EQ(map["list-id"], "<l>");
  EXPECT_EQ(map.size(), 3u);
}

// The range covers the last limit sequence numbers as start:exists, with start = exists - limit +
// 1 but never below 1. For example 1000 messages with a limit of 150 give 851:1000, and 40 give
// 1:40. A limit of 0 acts as 1, and an empty mailbox gives no range.
TEST(RecentRange, Table) {
  struct Case {
    std::uint32_t exists, limit;
    const char* range;
  } cases[] = {
      {0, 150, nullptr},   {1, 150, "1:1"},        {40, 150, "1:40"},      {1000, 150, "851:1000"},
      {100, 150, "1:100"}, {1000, 0, "1000:1000"}, {1000, 1, "1000:1000"}, {40, 1, "40:40"},
      {1, 0, "1:1"},       {40, 0, "40:40"},       {0, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto range = recent_range(c.exists, c.limit);
    if (!c.range) {
      EXPECT_FALSE(range) << c.exists;
    } else {
      EXPECT_EQ(range, std::string(c.range)) << c.exists << " " << c.limit;
    }
  }
}

TEST(SummaryFromFetch, FieldsFromEnvelopeFlagsAndHeaders) {
  imap::FetchData fetch;
  // A FETCH without a UID makes no summary.
  EXPECT_FALSE(summary_from_fetch(fetch));
  fetch.uid = 42;
  fetch.flags = std::vector<std::string>{"\\Seen", "\\Answered"};
  fetch.internal_date = "17-Jul-1996 02:44:25 -0700";
  fetch.rfc822_size = 1234;
  imap::Envelope envelope;
  envelope.subject = "=?UTF-8?Q?R=C3=A9union?=";
  // Address entries give name, a second element left empty, mailbox and host; René's entry has no
  // host, so the address reads as the mailbox alone.
  envelope.from = {{std::string("=?ISO-8859-1?Q?Ren=E9?="), {}, std::string("rene"), {}}};
  envelope.to = {{{}, {}, std::string("a"), std::string("x.fr")},
                 {std::string("Bob"), {}, std::string("b"), std::string("y.fr")}};
  fetch.envelope = envelope;
  fetch.sections = {
      {"HEADER.FIELDS (CONTENT-TYPE)", {}, "Content-Type: Multipart/Mixed; boundary=x\r\n\r\n"}};
  auto s = summary_from_fetch(fetch);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->uid, 42u);
  EXPECT_EQ(s->subject, "Réunion");
  EXPECT_EQ(s->fromName, "René");
  EXPECT_EQ(s->fromAddress, "rene");
  // Each recipient reads as name, a blank and the address, and recipients join with a comma and a
  // blank, so the nameless first one starts with a blank.
  EXPECT_EQ(s->to, " a@x.fr, Bob b@y.fr");
  // Milliseconds since the epoch: 02:44:25 at -0700 is 09:44:25 UTC on 17 July 1996, which is
  // 837596665 seconds.
  EXPECT_EQ(s->date, 837596665000);
  EXPECT_TRUE(s->seen);
  EXPECT_TRUE(s->answered);
  EXPECT_FALSE(s->flagged);
  EXPECT_EQ(s->size, 1234u);
  // The attachment mark comes from the fetched Content-Type whatever its case: multipart/mixed
  // sets it here, application/pdf sets it below, and multipart/alternative and text/plain do not.
  EXPECT_TRUE(s->hasAttachment);
  for (const char* type : {"multipart/alternative", "text/plain"}) {
    fetch.sections[0].data = std::string("Content-Type: ") + type + "\r\n\r\n";
    EXPECT_FALSE(summary_from_fetch(fetch)->hasAttachment) << type;
  }
  fetch.sections[0].data = "Content-Type: application/pdf\r\n\r\n";
  EXPECT_TRUE(summary_from_fetch(fetch)->hasAttachment);
}

// The server's envelope reads a sender leniently; the list reads the From header whole, as an
// opened message does, so that a sender the message names nobody shows with no address.
TEST(SummaryFromFetch, ASenderReadsAsAnOpenedMessageReadsIt) {
  // Each row gives a From header, the lenient envelope address the server returns for it, and
  // whether the opened message finds no address in it.
  struct Case {
    const char* from;     // the header as written
    const char* mailbox;  // what Dovecot's envelope says of it
    const char* host;
    bool nobody;              // the header does not read whole
    std::string second = "";  // a second From field
  };
  const Case cases[] = {
      {"secretaire@conseil.example@intrus.example", "secretaire", "conseil.example", true},
      {"<secretaire@conseil.example>@intrus.example", "secretaire", "conseil.example", true},
      {"Dan <dan@example.org> garbage", "dan", "example.org", true},
      {"\"Dan D\" <dan@example.org>", "dan", "example.org", false},
      {"dan@example.org (Dan)", "dan", "example.org", false},
      {"Dupont, Jean <j@x.example>", "Dupont", "", false},
      {"Dupont, jean@x.example", "Dupont", "", true},
      {"=?utf-8?q?S=C3=A9cr=C3=A9taire?=\r\n <s@x.example>", "s", "x.example", false},
      {"secretaire@conseil.example", "secretaire", "conseil.example", true,
       "from: intrus@intrus.example\r\n"},
      {"Ren\xe9 <rene@x.example>", "rene", "x.example", false},
      {"Jean Dupont <c34@x.example>,", "c34", "x.example", false},
      {", Jean <c35@x.example>", "c35", "x.example", false},
      {"a36@x.example,, b36@y.example", "a36", "x.example", false},
      {"Equipe: Jean <c38@x.example>;", "c38", "x.example", false},
      {"\"Jean-Baptiste Dupont de la\r\n Fontaine\" <j10@x.example>", "j10", "x.example", false},
      {"=?UTF-8?Q?Evil=0D=0ABcc=3A_x=40y.example?= <evil28@x.example>", "evil28", "x.example",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // The optional second field follows the first, so the block holds two From fields when a row
    // gives one.
    const std::string header = std::string("From: ") + c.from + "\r\n" + c.second;
    imap::FetchData fetch;
    fetch.uid = 1;
    imap::Envelope envelope;
    envelope.from = {{std::nullopt, {}, std::string(c.mailbox), std::string(c.host)}};
    fetch.envelope = envelope;
    fetch.sections = {{"HEADER.FIELDS (CONTENT-TYPE FROM)", {}, header + "\r\n"}};
    const auto summary = summary_from_fetch(fetch);
    ASSERT_TRUE(summary);
    // The same header parsed with a body as a whole message is the reference the summary must
    // agree with.
    const auto opened = mime::Message::parse(header + "\r\nbody");
    ASSERT_TRUE(opened);
    const std::string address = opened->envelope().from.at(0).address;
    EXPECT_EQ(address.empty(), c.nobody);
    // A sender that does not read whole shows its raw text as name and no address, whatever the
    // envelope said.
    if (address.empty()) {
      EXPECT_EQ(summary->fromAddress, "");
      EXPECT_EQ(summary->fromName, c.from);
    } else {
      EXPECT_EQ(summary->fromAddress, address);
    }
    EXPECT_EQ(summary->fromName, opened->envelope().from.at(0).name);
  }
}

// The recipients the rules read are those of the To field, read as the sender is; the server's
// envelope stands in only without the field.
TEST(SummaryFromFetch, RecipientsReadAsTheSenderIs) {
  // Each row pairs a To header with the list's reading of it. The envelope's lenient recipient
  // never shows, because the field is present. An unreadable recipient keeps its raw text, and a
  // decoded CR LF shows as two blanks.
  const struct {
    const char* to;
    const char* read;
  } cases[] = {
      {"alice@x.example, Dupont, Jean <j@x.example>", " alice@x.example, Dupont, Jean j@x.example"},
      {"Equipe: a@x.example,\r\n \"B\" <b@y.example>;", " a@x.example, B b@y.example"},
      {"bob@y.example@z.example, carol@x.example", "bob@y.example@z.example,  carol@x.example"},
      {"=?UTF-8?Q?Evil=0D=0ABcc=3A_x?= <e@x.example>", "Evil  Bcc: x e@x.example"},
  };
  for (const auto& c : cases) {
    imap::FetchData fetch;
    fetch.uid = 1;
    imap::Envelope envelope;
    envelope.to = {{std::string("Dupont"), {}, std::string("lenient"), std::string("x.example")}};
    fetch.envelope = envelope;
    fetch.sections = {{"HEADER.FIELDS (FROM TO)", {}, std::string("To: ") + c.to + "\r\n\r\n"}};
    EXPECT_EQ(summary_from_fetch(fetch)->to, c.read) << c.to;
  }
}

// The server cuts each header field a summary asks for, so that no sender, recipient list or
// list header makes a response that the client must read over.
TEST(SummaryFetchItems, EveryHeaderFieldIsAskedWithItsBound) {
  // Each HEADER.FIELDS item must close with the partial ]<0.N>, where N is kHeaderFieldsBound, so
  // the server returns at most that many bytes of it.
  const std::string bound = "]<0." + std::to_string(kHeaderFieldsBound) + ">";
  for (const auto& [name, items] : {std::pair{"summary", kSummaryFetchItems},
                                    std::pair{"bounded summary", kBoundedSummaryFetchItems}}) {
    int fields = 0;
    // Walks every HEADER.FIELDS item in the fetch string and checks the text starting at its
    // closing bracket.
    for (std::size_t at = items.find("HEADER.FIELDS ("); at != std::string_view::npos;
         at = items.find("HEADER.FIELDS (", at + 1)) {
      ++fields;
      const std::size_t end = items.find(']', at);
      EXPECT_EQ(items.substr(end, bound.size()), bound)
          << name << ": " << items.substr(at, end - at);
    }
    EXPECT_GE(fields, 3) << name;
  }
}

// A Subject field with this value, cut where the server cuts it.
std::string cut_subject(const std::string& value) {
  // Joins without a blank, because each value brings its own leading one.
  return ("Subject:" + value).substr(0, kHeaderFieldsBound);
}

std::string times(const std::string& text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

// The server cuts each header field item at its bound. A sender that fills its bound lost its
// end: it shows as written, without address, never as the envelope reads its start. A message
// read again without its envelope takes its subject and recipients from their own fields.
TEST(SummaryFromFetch, FieldsCutAtTheirBoundReadAsFarAsTheyCame) {
  // A From field longer than the bound, so its cut copy holds the address and the comment's start
  // but never the closing parenthesis.
  const std::string padded = "From: boss@corp.example (" + std::string(kHeaderFieldsBound, 'c');
  const std::string cut = padded.substr(0, kHeaderFieldsBound);
  struct Case {
    const char* name;
    bool envelope;
    std::vector<imap::BodySection> sections;
    std::string fromName;
    std::string fromAddress;
    std::string subject;
    std::string to;
  };
  // A row gives whether an envelope comes, the fetched sections, then the expected sender name,
  // sender address, subject and recipients. The cut sender loses its 6-byte From: prefix and shows
  // raw with no address. A cut subject loses the 9 bytes of Subject: and its blank. In the
  // character case Subject: xy takes 11 bytes and each € 3, so (bound - 11) / 3 whole euros
  // remain.
  const Case cases[] = {
      {"a sender cut at its bound",
       true,
       {{"HEADER.FIELDS (FROM)", 0, cut}},
       cut.substr(6),
       "",
       "Envelope",
       " boss@corp.example"},
      {"a sender within its bound",
       true,
       {{"HEADER.FIELDS (FROM)", 0, "From: boss@corp.example\r\n\r\n"}},
       "",
       "boss@corp.example",
       "Envelope",
       " boss@corp.example"},
      {"a message read again without its envelope",
       false,
       {{"HEADER.FIELDS (FROM)", 0, "From: Ami <ami@example.fr>\r\n\r\n"},
        {"HEADER.FIELDS (SUBJECT)", 0, "Subject: =?UTF-8?Q?R=C3=A9union?=\r\n\r\n"},
        {"HEADER.FIELDS (TO)", 0, "To: a@x.fr,\r\n b@y.fr\r\n\r\n"}},
       "Ami",
       "ami@example.fr",
       "Réunion",
       " a@x.fr,  b@y.fr"},
      // The subject is the first Subject field, the envelope's only where that one was cut.
      {"two subjects: the first, which the envelope does not give",
       true,
       {{"HEADER.FIELDS (SUBJECT)", 0, "Subject: Premier\r\nSubject: Envelope\r\n\r\n"}},
       "",
       "boss@corp.example",
       "Premier",
       " boss@corp.example"},
      // A first field cut at its bound shows as it came: the envelope's may be another field.
      {"a first subject cut at its bound, the envelope's another field",
       true,
       {{"HEADER.FIELDS (SUBJECT)", 0,
         ("Subject: Premier " + std::string(kHeaderFieldsBound, 'm'))
             .substr(0, kHeaderFieldsBound)}},
       "",
       "boss@corp.example",
       ("Premier " + std::string(kHeaderFieldsBound, 'm')).substr(0, kHeaderFieldsBound - 9),
       " boss@corp.example"},
      // What the cut leaves unfinished at the end would read as garbage: it is left out.
      {"a first subject cut inside a character",
       true,
       {{"HEADER.FIELDS (SUBJECT)", 0, cut_subject(" xy" + times("€", kHeaderFieldsBound))}},
       "",
       "boss@corp.example",
       "xy" + times("€", (kHeaderFieldsBound - 11) / 3),
       " boss@corp.example"},
      {"a first subject cut inside an encoded word",
       true,
       {{"HEADER.FIELDS (SUBJECT)", 0,
         cut_subject(" " + std::string(kHeaderFieldsBound - 27, 'a') +
                     " =?UTF-8?Q?caf=C3=A9?= suite")}},
       "",
       "boss@corp.example",
       std::string(kHeaderFieldsBound - 27, 'a'),
       " boss@corp.example"},
      {"a first subject whose last encoded word ends at the cut",
       true,
       {{"HEADER.FIELDS (SUBJECT)", 0,
         cut_subject(" " + std::string(kHeaderFieldsBound - 26, 'a') + " =?UTF-8?B?w6k=?= suite")}},
       "",
       "boss@corp.example",
       std::string(kHeaderFieldsBound - 26, 'a') + " é",
       " boss@corp.example"},
      // Some mailers write encoded words without blanks between them: those that came whole
      // show.
      {"a first subject of encoded words without blanks, cut inside one",
       true,
       {{"HEADER.FIELDS (SUBJECT)", 0,
         cut_subject(" " + times("=?UTF-8?Q?caf=C3=A9?=", kHeaderFieldsBound))}},
       "",
       "boss@corp.example",
       times("café", (kHeaderFieldsBound - 9) / std::string("=?UTF-8?Q?caf=C3=A9?=").size()),
       " boss@corp.example"},
      {"a subject cut at its bound",
       false,
       {{"HEADER.FIELDS (SUBJECT)", 0,
         ("Subject: mot mot " + std::string(kHeaderFieldsBound, 'm'))
             .substr(0, kHeaderFieldsBound)}},
       "",
       "",
       ("mot mot " + std::string(kHeaderFieldsBound, 'm')).substr(0, kHeaderFieldsBound - 9),
       ""},
  };
  // With bound - 27 letters, the encoded café word starts at bound - 17, and its 21 bytes run past
  // the cut, so it is dropped. The 16-byte word for é after bound - 26 letters ends exactly at the
  // bound, so it shows. Touching encoded words give (bound - 9) / 21 whole cafés.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap::FetchData fetch;
    fetch.uid = 1;
    // Without an envelope, the subject and recipients can only come from their own fields.
    if (c.envelope) {
      imap::Envelope envelope;
      envelope.subject = "Envelope";
      envelope.from = {{std::nullopt, {}, std::string("boss"), std::string("corp.example")}};
      envelope.to = {{std::nullopt, {}, std::string("boss"), std::string("corp.example")}};
      fetch.envelope = envelope;
    }
    fetch.sections = c.sections;
    const auto summary = summary_from_fetch(fetch);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->fromName, c.fromName);
    EXPECT_EQ(summary->fromAddress, c.fromAddress);
    EXPECT_EQ(summary->subject, c.subject);
    EXPECT_EQ(summary->to, c.to);
  }
}

// Drawn subjects of plain words, 8-bit words and encoded words, folded or not, written as the
// first of two Subject fields and long enough that the server cuts it anywhere: the row is the
// start of the first field's whole reading, the words that came whole at least, valid UTF-8.
TEST(SummaryFromFetch, AFirstSubjectCutAnywhereShowsTheStartOfItsText) {
  // Words mix plain ASCII, UTF-8 characters of two to four bytes, and encoded words in UTF-8 and
  // ISO-8859-1 in both encodings, one of them inside parentheses, so a cut can fall within any
  // kind.
  const std::vector<std::string> words = {"mot",
                                          "Réunion",
                                          "€uro",
                                          "𝄞",
                                          "=?UTF-8?B?w6k=?=",
                                          "=?UTF-8?Q?caf=C3=A9?=",
                                          "=?ISO-8859-1?Q?d=E9j=E0?=",
                                          "=?UTF-8?B?4oKs?=",
                                          "(=?UTF-8?Q?=C3=A0_voir?=)"};
  std::mt19937 draw(20261216);
  for (int round = 0; round < 400; ++round) {
    // A random run of leading letters shifts where the cut falls in each round.
    std::string value(draw() % 30, 'a');
    std::size_t came_whole = 0;  // the end of the last word that the cut leaves whole
    while (value.size() < kHeaderFieldsBound) {
      const std::size_t between = draw() % 8;
      // Joins words with a folded line, nothing or one blank, so encoded words sometimes touch
      // each other.
      value += between == 0 ? "\r\n " : between == 1 ? "" : " ";
      value += words[draw() % words.size()];
      // Subject: takes 8 bytes, so the value still fits while 8 plus its size stays within the
      // bound; came_whole then marks where the last fully delivered word ends.
      if (8 + value.size() <= kHeaderFieldsBound) came_whole = value.size();
    }
    const std::string block = "Subject:" + value + "\r\nSubject: Second\r\n\r\n";
    imap::FetchData fetch;
    fetch.uid = 1;
    imap::Envelope envelope;
    envelope.subject = "Second";
    fetch.envelope = envelope;
    // Only the first bound bytes arrive, so the second Subject field, the one the envelope gives,
    // never does.
    fetch.sections = {{"HEADER.FIELDS (SUBJECT)", 0, block.substr(0, kHeaderFieldsBound)}};
    const std::string row = summary_from_fetch(fetch)->subject;
    SCOPED_TRACE("round " + std::to_string(round) + ", the end: " + row.substr(row.size() - 60));
    EXPECT_TRUE(is_valid_utf8(row));
    // The row may stop short of the whole reading but never departs from its start, and it keeps
    // at least the words that came whole.
    EXPECT_TRUE(mime::read_subject(value).starts_with(row));
    EXPECT_TRUE(row.starts_with(mime::read_subject(value.substr(0, came_whole))));
  }
}

// Drawn answers and updates of the server's own (flags changed elsewhere, with labels, a thread
// id or MODSEQ, with or without flags, naming their message by UID or by number alone), before,
// after and instead of each message's answer, messages interleaved, in a FETCH by number or by
// UID: each row is made from its message's answer alone, with the flags of the latest response
// that carries them; a message whose answer never came has no row. A number names a message
// only in a FETCH by number.
TEST(SummaryCollector, RowsComeFromAnswersAndTheirFlagsFromTheLatestResponse) {
  // Flag sets a response may carry; a row's marks keep only Seen, Flagged and Answered.
  const std::vector<std::vector<std::string>> flag_sets = {{},
                                                           {"\\Seen"},
                                                           {"\\Flagged"},
                                                           {"\\Seen", "\\Answered"},
                                                           {"\\Seen", "\\Flagged", "\\Answered"}};
  // Server-specific item lists, placed at random in each response that is not a message's answer.
  const std::vector<std::vector<std::string>> own_items = {
      {}, {"X-GM-LABELS"}, {"X-GM-THRID", "X-GM-MSGID"}, {"MODSEQ"}, {"EMAILID", "THREADID"}};
  struct Row {
    std::string subject;
    std::vector<std::string> flags;
    bool operator==(const Row&) const = default;
  };
  std::mt19937 draw(7);
  // Odd rounds collect a FETCH by UID, even rounds a FETCH by sequence number.
  for (int round = 0; round < 500; ++round) {
    const imap::FetchBy by = round % 2 ? imap::FetchBy::Uid : imap::FetchBy::Sequence;
    const std::uint32_t count = 1 + draw() % 6;
    // One queue per message, in the order its responses arrive; the extra last queue belongs to a
    // message outside the asked set.
    std::vector<std::vector<imap::FetchData>> responses(count + 1);
    std::map<std::uint32_t, Row> expected;  // by UID
    for (std::uint32_t number = 1; number <= count + 1; ++number) {
      const std::uint32_t uid = 100 + number;
      const bool asked = number <= count;  // the last one is a message not asked for
      // About one message in four never gets its answer, and so has no row.
      const bool answered = draw() % 4 != 0;
      const std::size_t before = draw() % 3;
      const std::size_t after = answered ? draw() % 3 : 0;
      std::optional<Row> row;
      for (std::size_t i = 0; i < before + answered + after; ++i) {
        imap::FetchData fetch;
        fetch.sequence = number;
        if (draw() % 4 != 0) fetch.flags = flag_sets[draw() % flag_sets.size()];
        // The answer carries the UID, date, size and envelope. Its flags, or none, become the
        // row's starting marks, so flags from earlier responses never count.
        if (i == before && answered) {
          fetch.uid = uid;
          fetch.internal_date = "01-Jan-2024 10:00:00 +0000";
          fetch.rfc822_size = 10;
          imap::Envelope envelope;
          envelope.subject = "Sujet " + std::to_string(number);
          fetch.envelope = envelope;
          row = Row{*envelope.subject, fetch.flags.value_or(std::vector<std::string>{})};
        } else {
          // Other responses carry only flags and server items; in a FETCH by UID they always name
          // their UID, in one by number only sometimes.
          if (by == imap::FetchBy::Uid || draw() % 2) fetch.uid = uid;
          fetch.skipped = own_items[draw() % own_items.size()];
          const bool names_it = fetch.uid || by == imap::FetchBy::Sequence;
          // A later response changes the expected marks only if it carries flags and names the
          // message: by UID, or by number alone in a FETCH by number.
          if (row && fetch.flags && names_it) row->flags = *fetch.flags;
        }
        responses[number - 1].push_back(std::move(fetch));
      }
      if (row && asked) expected[uid] = *row;
    }
    // The asked set spans numbers 1 to count, or UIDs 101 to 100 + count, leaving out the extra
    // message.
    const std::string set = by == imap::FetchBy::Uid ? "101:" + std::to_string(100 + count)
                                                     : "1:" + std::to_string(count);
    SummaryCollector collector(by, set);
    std::string order;
    // Responses of different messages interleave at random while each message's own order holds;
    // order records the sequence for the failure message.
    for (;;) {
      std::vector<std::size_t> left;
      for (std::size_t m = 0; m < responses.size(); ++m) {
        if (!responses[m].empty()) left.push_back(m);
      }
      if (left.empty()) break;
      auto& next = responses[left[draw() % left.size()]];
      order += imap::debug_string(next.front()) + "\n";
      collector.take(next.front());
      next.erase(next.begin());
    }
    ASSERT_FALSE(collector.read_over());
    std::map<std::uint32_t, Row> rows;
    // Each summary becomes a row, and a UID that comes twice fails as a duplicate row.
    for (const Summary& s : std::move(collector).finish().summaries) {
      std::vector<std::string> flags;
      if (s.seen) flags.push_back("\\Seen");
      if (s.flagged) flags.push_back("\\Flagged");
      if (s.answered) flags.push_back("\\Answered");
      EXPECT_FALSE(rows.contains(s.uid)) << s.uid;
      rows[s.uid] = Row{s.subject, flags};
    }
    for (auto& [uid, row] : expected) {
      // Marks as a row keeps them, in that order.
      std::vector<std::string> flags;
      for (const char* flag : {"\\Seen", "\\Flagged", "\\Answered"}) {
        if (std::find(row.flags.begin(), row.flags.end(), flag) != row.flags.end()) {
          flags.push_back(flag);
        }
      }
      row.flags = flags;
    }
    ASSERT_EQ(rows, expected) << "round " << round << ", set " << set << ":\n" << order;
  }
}

// Newer dates come first, and equal dates put the higher UID first: dates 9, 5, 5 and 0 give UIDs
// 4, 3, 1, 2.
TEST(SortNewestFirst, DateThenHigherUid) {
  std::vector<Summary> list(4);
  list[0].uid = 1, list[0].date = 5;
  list[1].uid = 2, list[1].date = 0;
  list[2].uid = 3, list[2].date = 5;
  list[3].uid = 4, list[3].date = 9;
  sort_newest_first(list);
  std::vector<std::uint32_t> uids;
  for (const auto& s : list) uids.push_back(s.uid);
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{4, 3, 1, 2}));
}

}  // namespace
}  // namespace ovmail::mail
