// Mail whose header passes what the client holds of one answer, on a real Dovecot: the list,
// the search and a manual rule run read every other mail and list that one with what reads;
// the watcher sorts and announces the mail that comes with it and after it. A first Subject
// field past what the server sends of it shows as it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/utf8.h"
#include "imap/client.h"
#include "imap/command.h"
#include "mail/list_commands.h"
#include "mail/rules.h"
#include "mail/search.h"
#include "mail/session.h"
#include "mime/message.h"
#include "support/case_name.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/test_account.h"
#include "support/test_ca.h"
#include "support/wait_limit.h"
#include "watcher_fixture.h"

namespace ovmail::mail {
namespace {

using namespace std::chrono_literals;
using testsupport::MaildirMessage;

constexpr std::int64_t kDate = 1'700'000'000;

// `count` pieces joined by `separator`, folded before a piece once a line passes 70 bytes.
std::string folded(std::size_t count, const std::function<std::string(std::size_t)>& piece,
                   const std::string& separator) {
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      out += separator;
      line += separator.size();
    }
    if (line > 70) {
      out += "\r\n ";
      line = 1;
    }
    const std::string next = piece(i);
    out += next;
    line += next.size();
  }
  return out;
}

std::string repeated(std::size_t count, const std::string& text, const std::string& separator) {
  return folded(
      count, [&](std::size_t) { return text; }, separator);
}

// A short message with these fields; `field` ("Name: value") takes the place of the field of
// its name, or comes in addition.
std::string message_with(const std::string& field, const std::string& from,
                         const std::string& subject) {
  std::vector<std::string> fields = {
      "From: " + from,
      "To: me@example.org",
      "Subject: " + subject,
      "Date: Tue, 14 Nov 2023 22:13:20 +0000",
      "Message-ID: <" + std::to_string(std::hash<std::string>()(from + subject + field)) +
          "@test.invalid>",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=utf-8"};
  const std::string name = field.substr(0, field.find(':') + 1);
  const auto same = std::find_if(fields.begin(), fields.end(),
                                 [&](const std::string& f) { return f.starts_with(name); });
  if (same != fields.end()) {
    *same = field;
  } else {
    fields.push_back(field);
  }
  std::string raw;
  for (const auto& f : fields) raw += f + "\r\n";
  return raw + "\r\nTexte\r\n";
}

std::string plain(const std::string& from, const std::string& subject) {
  return message_with("X-Rien: rien", from, subject);
}

constexpr const char* kLarge = "Longue en-tête";

struct LargeField {
  const char* name;
  std::string field;
};

void PrintTo(const LargeField& c, std::ostream* out) { *out << c.name; }

const LargeField kFields[] = {
    {"a From with a comment of 72 KB",
     "From: Ami <ami@example.fr> (" + repeated(6'000, "commentaire", " ") + ")"},
    {"a From of 100,000 nested comments",
     "From: ami@example.fr " + repeated(100'000, "(", "") + repeated(100'000, ")", "")},
    {"a From of 5,800 mailboxes",
     "From: " +
         folded(
             5'800, [](std::size_t i) { return "u" + std::to_string(i) + "@example.fr"; }, ", ")},
    {"a From of 10,000 commas", "From: " + repeated(10'001, "x", ",")},
    {"a List-Unsubscribe of 72 KB",
     "List-Unsubscribe: " + folded(
                                1'800,
                                [](std::size_t i) {
                                  return "<https://liste.example.fr/desinscription/" +
                                         std::to_string(i) + ">";
                                },
                                ", ")},
    {"a Subject of 72 KB", "Subject: " + repeated(18'000, "mot", " ")},
};

class LargeHeader : public WatcherDovecotTest, public testing::WithParamInterface<LargeField> {
 protected:
  void SetUp() override {
    WatcherDovecotTest::SetUp();
    flag_promos();
  }

  std::string large() const {
    return message_with(GetParam().field, "Ami <ami@example.fr>", kLarge);
  }
  void deliver(const std::string& raw) { ASSERT_TRUE(other->append("INBOX", "", raw)); }
  // The subjects of a list, in order.
  static std::vector<std::string> subjects(const Json& list) {
    std::vector<std::string> out;
    for (const auto& row : list) out.push_back(row["subject"].get<std::string>());
    return out;
  }
  std::string large_subject() const {
    return std::string(GetParam().name).find("Subject") != std::string::npos ? "mot" : kLarge;
  }
  std::vector<std::string> noticed() const {
    std::vector<std::string> out;
    for (const auto& n : notices()) out.push_back(n.body);
    return out;
  }
};

// The list, the search and a manual rule run read the folder whole: the large mail is listed
// with what reads of it, and the rule sorts the mail behind it.
TEST_P(LargeHeader, TheFolderIsListedSearchedAndSorted) {
  server->add_messages("me", "INBOX",
                       {{plain("Ami <ami@example.fr>", "Premier"), kDate, ""},
                        {large(), kDate + 60, ""},
                        {plain("Promo <promo@shop.fr>", "Dernier"), kDate + 120, ""}});
  AccountSlot& slot = *engine.slot("a1");
  const auto check = [&](const Json& list, const char* what) {
    const auto read = subjects(list);
    ASSERT_EQ(read.size(), 3u) << what;
    EXPECT_EQ(read[0], "Dernier") << what;
    EXPECT_TRUE(read[1].starts_with(large_subject())) << what << ": " << read[1].substr(0, 80);
    EXPECT_EQ(read[2], "Premier") << what;
    EXPECT_EQ(list[1]["uid"], 2) << what;
    EXPECT_EQ(list[0]["fromAddress"], "promo@shop.fr") << what;
  };
  check(messages(slot, "a1", "INBOX", std::nullopt, {}), "the list");
  check(search(slot, "INBOX", "Texte", {}), "the search");

  std::string answer;
  JobHandle run =
      starter.start("rules now", [&](const JobContext& job) { answer = rules_apply_now(job, {}); });
  ASSERT_TRUE(run.wait(testsupport::kWaitLimit));
  EXPECT_EQ(answer, "1 message(s) triés. Détail dans le journal.");
}

// The watcher reads the large mail as new mail with the one that comes with it, which the rule
// sorts, and goes on with the mail after them.
TEST_P(LargeHeader, TheWatcherSortsAndAnnouncesTheMailAroundIt) {
  server->add_messages("me", "INBOX", {{plain("Ami <ami@example.fr>", "Premier"), kDate, ""}});
  ASSERT_NO_FATAL_FAILURE(start_watching());
  clear();
  // New mail is announced within the pause after the server's word and a few round trips.
  const auto usual = kAfterData + 5s;
  deliver(large());
  deliver(plain("Promo <promo@shop.fr>", "Soldes"));
  ASSERT_TRUE(eventually([&] { return announced() >= 2; }, usual))
      << "the large mail and the one with it were not announced";
  deliver(plain("Ami <ami@example.fr>", "Après"));
  ASSERT_TRUE(eventually([&] { return announced() >= 3; }, usual))
      << "the mail after it was not announced";
  // The rule flagged the promotion; the others were notified.
  const auto bodies = noticed();
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "Soldes"), 0);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "Après"), 1);
  EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(),
                          [&](const std::string& b) { return b.starts_with(large_subject()); }),
            1);
  ASSERT_TRUE(other->examine("INBOX"));
  auto flagged = other->uid_search(imap::Arguments().atom("FLAGGED"));
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Fields, LargeHeader, testing::ValuesIn(kFields),
                         [](const testing::TestParamInfo<LargeField>& info) {
                           return testsupport::case_name(info.param.name);
                         });

// Mails whose first Subject field passes what the server sends of the field, a short second one
// after it (Dovecot's envelope gives the last). Python's email package reads the first whole.
struct LongFirstSubject {
  const char* name;
  std::string word;  // the first field is this word over and over, folded
};

const LongFirstSubject kLongFirstSubjects[] = {
    {"plain words", "Premier"},
    {"8-bit words", "Réunion€été"},
    {"encoded words", "=?UTF-8?Q?R=C3=A9union_=E2=82=AC?="},
    {"base64 words", "=?UTF-8?B?w6l0w6k=?="},
    // Some mailers write encoded words without blanks between them: one word past the cut.
    {"encoded words without blanks",
     [] {
       std::string words;
       while (words.size() < 20'000) words += "=?UTF-8?Q?caf=C3=A9?=";
       return words;
     }()},
};

using TwoSubjects = WatcherDovecotTest;

// The list, the search and the watcher's notice show the first field as it came, cut by the
// server: the start of what Python reads, never the second field. The opened message reads the
// first field whole, as Python does.
TEST_F(TwoSubjects, TheFirstFieldPastTheServersCutShowsAsItCame) {
  std::vector<std::string> raws;
  std::vector<std::string> files = {"/usr/bin/python3", OVMAIL_EMAIL_READER};
  for (const LongFirstSubject& form : kLongFirstSubjects) {
    const std::string first = repeated(30'000 / form.word.size(), form.word, " ");
    raws.push_back(message_with("Subject: " + first, "Ami <ami@example.fr>", "Second objet"));
    // The second Subject field comes after the others, as a list adds it.
    raws.back().insert(raws.back().find("\r\n\r\n") + 2, "Subject: Second objet\r\n");
    files.push_back((home / (std::to_string(raws.size()) + ".eml")).string());
    testsupport::write_file(files.back(), raws.back());
  }
  std::string output;
  ASSERT_EQ(testsupport::run_program(files, &output), 0) << output;
  const auto python = nlohmann::json::parse(output, nullptr, false);
  ASSERT_EQ(python.size(), raws.size()) << output.substr(0, 200);

  std::vector<MaildirMessage> mail;
  for (std::size_t i = 0; i < raws.size(); ++i) mail.push_back({raws[i], kDate + 60 * int(i), ""});
  server->add_messages("me", "INBOX", mail);
  AccountSlot& slot = *engine.slot("a1");
  const Json list = messages(slot, "a1", "INBOX", std::nullopt, {});
  const Json found = search(slot, "INBOX", "Texte", {});
  ASSERT_EQ(list.size(), raws.size());
  ASSERT_EQ(found.size(), raws.size());
  ASSERT_NO_FATAL_FAILURE(start_watching());
  clear();
  const std::string last = raws.back();
  ASSERT_TRUE(other->append("INBOX", "", last));
  ASSERT_TRUE(eventually([&] { return announced() >= 1; }, kAfterData + 5s))
      << "the mail was not announced";

  for (std::size_t i = 0; i < raws.size(); ++i) {
    SCOPED_TRACE(kLongFirstSubjects[i].name);
    const std::string whole = python[i]["subject"].get<std::string>();
    // Newest first: the last mail delivered is the first row.
    const std::size_t at = raws.size() - 1 - i;
    for (const Json* rows : {&list, &found}) {
      const std::string shown = (*rows)[at]["subject"].get<std::string>();
      EXPECT_TRUE(is_valid_utf8(shown));
      EXPECT_TRUE(whole.starts_with(shown)) << shown.substr(shown.size() - 40);
      // More than a few words, and ending short of the whole field: the server's cut.
      EXPECT_GT(shown.size(), 2'000u);
      EXPECT_LT(shown.size(), whole.size());
    }
    const auto opened = mime::Message::parse(raws[i]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->envelope().subject, whole);
  }
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(python.back()["subject"].get<std::string>().starts_with(
      std::string(trim_white_space(shown.front().body.substr(0, 40)))))
      << shown.front().body.substr(0, 80);
}

using LongSenderLists = WatcherTest;

// 45 of the 150 newest senders list 5,000 mailboxes each: each envelope (its sender three
// times over, as sender and reply-to too) fits in what one answer may hold, but together they
// pass what a command may hold; every row is listed all the same.
TEST_F(LongSenderLists, EveryRowOfTheNewest150IsListed) {
  testsupport::TestCa::shared();
  testsupport::Dovecot server(testsupport::DovecotOptions{});
  server.add_user("me", "secret");
  const std::string crowd = folded(
      5'000, [](std::size_t i) { return "u" + std::to_string(10'000 + i) + "@x.example"; }, ", ");
  std::vector<MaildirMessage> mail;
  for (int i = 0; i < 150; ++i) {
    const bool crowded = i % 10 < 3;  // 45 of them
    const std::string subject = "Message " + std::to_string(i);
    mail.push_back({crowded ? message_with("From: " + crowd, "", subject)
                            : plain("Ami <ami@example.fr>", subject),
                    kDate + i * 60, ""});
  }
  server.add_messages("me", "INBOX", mail);
  engine.rebuild({testsupport::test_account(server.port())}, {});
  const Json list = messages(*engine.slot("a1"), "a1", "INBOX", std::nullopt, {});
  ASSERT_EQ(list.size(), 150u);
  std::set<std::string> read;
  for (const auto& row : list) read.insert(row["subject"].get<std::string>());
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(read.count("Message " + std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace ovmail::mail
