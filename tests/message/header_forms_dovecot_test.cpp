// Senders, recipients, subjects and dates of the forms real programs write, each read by this
// program (the list from a real Dovecot, the opened message, the reply and the reply to all, the
// rules and "block this sender") and by Python's email package: they read alike, but where the
// rules of this program say otherwise (a forged sender is nobody's), and a row says so. A field
// a mail should have once and has twice is read from the first everywhere, as Python reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "ai/summary.h"
#include "app/dispatcher.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/pool.h"
#include "mail/rules.h"
#include "mail/summary.h"
#include "message/addresses.h"
#include "message/builder.h"
#include "message/reply.h"
#include "support/call_command.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;

namespace ovmail::message {
namespace {

using testsupport::Dovecot;
using Names = std::vector<std::pair<std::string, std::string>>;  // name, address

constexpr std::int64_t kDate = 1'700'000'000;
constexpr const char* kSelf = "me@example.org";

struct Form {
  std::string from;  // the From field after "From:", as written (folded or not)
  std::string to = "Moi <me@example.org>";
  std::string subject = "Bonjour";
  // Where this program reads the sender otherwise than Python does: why, then the name and
  // address it reads ("" for a sender that is nobody's).
  const char* other_sender = nullptr;
  std::string name = "";
  std::string address = "";
  // Where it reads the To field otherwise: why, then the recipients a reply to all adds.
  const char* other_to = nullptr;
  std::vector<std::string> to_recipients = {};
  std::string cc = "";
  std::string second_from = "";  // a second From field
  std::string second_subject = "";
  std::string date = "";  // the Date field, none when empty
  std::string second_date = "";
  std::string second_id = "";  // a second Message-ID field
};

const char* const kForged = "a forged sender is nobody's";

// A sender read as Python reads it.
Form reads(std::string from) { return {.from = std::move(from)}; }

// A sender this program reads otherwise: nobody's unless an address is given.
Form differs(std::string from, const char* why, std::string name, std::string address = "") {
  return {.from = std::move(from),
          .other_sender = why,
          .name = std::move(name),
          .address = std::move(address)};
}

Form forged(std::string from) {
  std::string shown = from;
  return differs(std::move(from), kForged, std::move(shown));
}

const std::vector<Form>& forms() {
  static const std::vector<Form> rows = {
      // Forged senders of the earlier tables: nobody's, shown as written.
      forged("secretaire@conseil.example@intrus.example"),
      forged("<secretaire@conseil.example>@intrus.example"),
      forged("Dan <dan@a.example@b.example>"),
      forged("Dan <dan@example.org> garbage"),
      forged("dan@example.org garbage"),
      forged("Dan <dan@example.org>>"),
      forged("Dan <dan@example.org"),
      forged("dan@example.org."),
      forged("dan"),
      forged("Dupont, jean@x.example"),
      forged("Dupont, Jean"),
      differs("=?utf-8?q?S=C3=A9cr=C3=A9taire?= <s@x.example>@y.example", kForged,
              "Sécrétaire <s@x.example>@y.example"),
      {.from = "secretaire@conseil.example",
       .other_sender = "two From fields name nobody",
       .name = "secretaire@conseil.example",
       .second_from = "intrus@intrus.example"},
      differs("Equipe: a@x.example", "a group never closed is no group", "Equipe: a@x.example"),
      differs("Equipe:;", "an empty group names no sender", "Equipe:;"),
      // Senders read with their address.
      reads("dan@example.org"),
      reads(" <dan@example.org> "),
      reads("Dan < dan@example.org >"),
      reads("\"Dan D.\" <dan@example.org>"),
      reads("\"Dan D\" <dan@example.org>"),
      reads("\"Dupont, Jean\" <j@x.example>"),
      reads("Jean Dupont<j@x.example>"),
      reads("\"dan x\"@example.org"),
      reads("\"a@b\"@c.example"),
      reads("Dan <\"d@n\"@example.org>"),
      reads("Dan <dan@example.org> (bureau)"),
      reads("=?utf-8?q?S=C3=A9cr=C3=A9taire?= <s@x.example>"),
      reads("=?utf-8?q?Dupont=2C_Jean?=\r\n <j@x.example>"),
      reads("=?utf-8?q?S=C3=A9cr=C3=A9taire?=\r\n <s@x.example>"),
      reads("Sécrétaire <sécrétaire@x.example>"),
      reads("dan@[192.0.2.1]"),
      reads("Amis: dan@example.org;"),
      reads("dan@example.org, "),
      differs("Dupont, Jean <j@x.example>", "words before an unquoted comma begin a name",
              "Dupont, Jean", "j@x.example"),
      differs("Dupont, Jean, Service <j@x.example>", "words before an unquoted comma begin a name",
              "Dupont, Jean, Service", "j@x.example"),
      differs("dan@example.org (Dan (bureau))", "a bare address's comment is its name",
              "Dan (bureau)", "dan@example.org"),
      differs("dan@example.org (Dan)", "a bare address's comment is its name", "Dan",
              "dan@example.org"),
      differs("Re: Dan <d42@x.example>", "a colon without a group is part of the name", "Re: Dan",
              "d42@x.example"),
      // The obsolete list of RFC 5322 §4.4 and the groups of RFC 6854.
      reads("Jean Dupont <c34@x.example>,"),
      reads(", Jean <c35@x.example>"),
      reads("a36@x.example,, b36@y.example"),
      reads("Equipe: Jean <c38@x.example>;"),
      reads("Equipe: a41@x.example, Jean <b41@y.example>;, c41@z.example"),
      // Folded names, and names whose encoded words hold control characters.
      {.from = "\"Jean-Baptiste Dupont de la\r\n Fontaine\" <j10@x.example>",
       .to = "\"Jean-Baptiste Dupont de la\r\n Fontaine\" <j10@x.example>, c43@x.example"},
      {.from = "=?UTF-8?Q?Evil=0D=0ABcc=3A_x=40y.example?= <evil28@x.example>",
       .to = "=?UTF-8?Q?Evil=0D=0ABcc=3A_x=40y.example?= <evil29@x.example>, Moi <me@example.org>",
       .other_sender = "Python refuses a name holding a line break; it shows as spaces",
       .name = "Evil  Bcc: x@y.example",
       .address = "evil28@x.example",
       .other_to = "Python refuses a name holding a line break; it shows as spaces",
       .to_recipients = {"\"Evil  Bcc: x@y.example\" <evil29@x.example>"}},
      // Subjects and names of encoded words.
      {.from = "=?UTF-8?B?RmFjdHVyZQ==?= =?UTF-8?B?IG7CsDQy?= <f40@x.example>",
       .subject = "=?UTF-8?B?RmFjdHVyZQ==?= =?UTF-8?B?IG7CsDQy?=",
       .other_sender = "Python keeps a blank between two encoded words of a name",
       .name = "Facture n°42",
       .address = "f40@x.example"},
      {.from = "f44@x.example", .subject = "=?UTF-8?Q?R=C3?= =?UTF-8?Q?=A9union?= du\r\n lundi"},
      {.from = "f45@x.example", .subject = "=?iso-8859-1?q?caf=E9?= =?utf-8?q?_=C3=A9?="},
      {.from = "f46@x.example", .subject = "=?utf-8?b?w6k?= =?UTF-8*fr?Q?caf=C3=A9?="},
      {.from = "f47@x.example", .subject = "Re:=?utf-8?q?_a?==?utf-8?q?b?=c"},
      // Recipients: To and Cc read as From is.
      {.from = "f48@x.example",
       .to = "alice@x.example, Dupont, Jean <j48@x.example>",
       .other_to = "words before an unquoted comma begin a name",
       .to_recipients = {"alice@x.example", "\"Dupont, Jean\" <j48@x.example>"}},
      {.from = "f49@x.example",
       .to = "bob@y.example@z.example, carol@x.example",
       .other_to = "a forged recipient is no recipient",
       .to_recipients = {"carol@x.example"}},
      {.from = "f50@x.example",
       .to = "Equipe: a50@x.example, Moi <me@example.org>;",
       .cc = ", Jean <c50@x.example>,, d50@y.example"},
      // Fields a mail has once, written twice.
      {.from = "f51@x.example", .subject = "Premier objet", .second_subject = "Second objet"},
      {.from = "f52@x.example",
       .subject = "=?UTF-8?Q?R=C3=A9union?=",
       .second_subject = "Autre",
       .date = "Tue, 14 Nov 2023 23:13:20 +0100",
       .second_date = "Wed, 15 Nov 2023 08:00:00 +0000"},
      {.from = "f53@x.example",
       .subject = "",
       .second_subject = "Rempli",
       .date = "jamais",
       .second_date = "Tue, 14 Nov 2023 22:13:20 +0000"},
      {.from = "f54@x.example",
       .date = "Tue, 14 Nov 2023 23:13:20 +0100",
       .second_date = "n'importe quoi",
       .second_id = "<second@x.example>"},
      {.from = "Premier <f55@x.example>",
       .other_sender = "two From fields name nobody",
       .name = "Premier <f55@x.example>",
       .second_from = "Second <s55@x.example>"},
  };
  return rows;
}

std::string raw_message(const Form& form) {
  std::string raw = "From: " + form.from + "\r\n";
  if (!form.second_from.empty()) raw += "From: " + form.second_from + "\r\n";
  raw += "To: " + form.to + "\r\n";
  if (!form.cc.empty()) raw += "Cc: " + form.cc + "\r\n";
  raw += "Subject: " + form.subject + "\r\n";
  if (!form.date.empty()) raw += "Date: " + form.date + "\r\n";
  raw += "Message-ID: <form@x.example>\r\n";
  // The second fields come after others, as a relay or a list adds them.
  if (!form.second_subject.empty()) raw += "Subject: " + form.second_subject + "\r\n";
  if (!form.second_date.empty()) raw += "Date: " + form.second_date + "\r\n";
  if (!form.second_id.empty()) raw += "Message-ID: " + form.second_id + "\r\n";
  return raw + "\r\nBonjour.\r\n";
}

// Every mail as Python's email package reads it.
nlohmann::json read_by_python(const std::vector<std::string>& raws, const fs::path& dir) {
  std::vector<std::string> command = {"/usr/bin/python3", OVMAIL_EMAIL_READER};
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const fs::path file = dir / (std::to_string(i) + ".eml");
    testsupport::write_file(file, raws[i]);
    command.push_back(file.string());
  }
  std::string output;
  EXPECT_EQ(testsupport::run_program(command, &output), 0);
  return nlohmann::json::parse(output, nullptr, false);
}

Names names_of(const nlohmann::json& mailboxes) {
  Names out;
  if (!mailboxes.is_array()) return out;
  for (const auto& mailbox : mailboxes) out.emplace_back(mailbox[0], mailbox[1]);
  return out;
}

std::vector<std::string> recipients_of(const Names& names) {
  mime::AddressList list;
  for (const auto& [name, address] : names) list.push_back({name, address});
  return recipient_list(list);
}

bool has_control(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

class HeaderFormsTest : public testsupport::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    testsupport::TestCa::shared();
    server_ = new Dovecot(testsupport::DovecotOptions{testsupport::Hierarchy::Slash,
                                                      {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}}});
    server_->add_user("me", "secret");
    server_->add_folder("me", "Trash");
    std::vector<testsupport::MaildirMessage> mails;
    for (const Form& form : forms()) mails.push_back({raw_message(form), kDate, ""});
    server_->add_messages("me", "INBOX", mails);
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    TempHomeTest::SetUp();
    settings::Account account = testsupport::test_account(server_->port());
    account.email = kSelf;
    app.engine.rebuild({account}, {});
  }

  // Puts the mails into `folder` on the server; answers Python's reading of them.
  nlohmann::json store(const std::vector<std::string>& raws, const std::string& folder) {
    std::vector<testsupport::MaildirMessage> mails;
    for (const std::string& raw : raws) mails.push_back({raw, kDate, ""});
    server_->add_messages("me", folder, mails);
    return read_by_python(raws, home);
  }

  Json ok(const std::string& command, const Json& args) {
    const auto answer = testsupport::call_command(host, app, command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
    return answer.value;
  }

  static inline Dovecot* server_ = nullptr;
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

TEST_F(HeaderFormsTest, EveryFormReadsAlikeEverywhereAndAsPythonReadsIt) {
  std::vector<std::string> raws;
  for (const Form& form : forms()) raws.push_back(raw_message(form));
  const nlohmann::json python = read_by_python(raws, home);
  ASSERT_EQ(python.size(), forms().size()) << python;

  std::map<std::uint32_t, mail::Summary> listed;
  for (const Json& row : ok("messages", {{"account", "a1"}, {"folder", "INBOX"}, {"limit", 200}})) {
    const mail::Summary summary = mail::summary_from_json(row);
    listed[summary.uid] = summary;
  }
  ASSERT_EQ(listed.size(), forms().size());

  for (std::size_t i = 0; i < forms().size(); ++i) {
    const Form& form = forms()[i];
    const nlohmann::json& other = python[i];
    SCOPED_TRACE("From: " + form.from + " / To: " + form.to + " / Subject: " + form.subject +
                 " / Date: " + form.date);
    const std::uint32_t uid = static_cast<std::uint32_t>(i + 1);
    const mail::Summary& summary = listed.at(uid);
    const Json where = {{"account", "a1"}, {"folder", "INBOX"}, {"uid", uid}};
    const Json view = ok("message", where);
    Json reply_args = where;
    reply_args["mode"] = "reply";
    const Json reply = ok("reply_context", reply_args);
    reply_args["mode"] = "replyAll";
    const Json reply_all = ok("reply_context", reply_args);

    // The sender: Python's first mailbox, or the row's own reading.
    const Names python_from = names_of(other["from"]);
    std::pair<std::string, std::string> sender;
    if (form.other_sender) {
      SCOPED_TRACE(form.other_sender);
      sender = {form.name, form.address};
      // A forged sender keeps the address Python finds in it from every reader here.
      if (form.address.empty() && !python_from.empty()) {
        EXPECT_FALSE(mail::condition_matches({"FROM", "EQUALS", python_from[0].second}, summary));
      }
    } else {
      ASSERT_FALSE(python_from.empty()) << other;
      sender = python_from[0];
    }
    EXPECT_EQ(summary.fromName, sender.first);
    EXPECT_EQ(summary.fromAddress, sender.second);
    EXPECT_EQ(view["fromName"], sender.first);
    EXPECT_EQ(view["fromAddress"], sender.second);

    // The reply goes to every sender that has an address, as the draft reads it back.
    const Names senders = form.other_sender ? Names{} : python_from;
    std::vector<std::string> to =
        form.other_sender
            ? (sender.second.empty() ? std::vector<std::string>{} : recipients_of({sender}))
            : recipients_of(senders);
    EXPECT_EQ(reply["to"], to);
    for (const auto& recipient : reply_all["to"]) {
      EXPECT_NO_THROW(parse_mailboxes({recipient.get<std::string>()})) << recipient;
    }

    // A reply to all adds the To recipients but oneself, and the Cc ones.
    std::vector<std::string> added =
        form.other_to ? form.to_recipients : recipients_of(names_of(other["to"]));
    for (const std::string& recipient : remove_self(added, kSelf)) {
      if (std::find(to.begin(), to.end(), recipient) == to.end()) to.push_back(recipient);
    }
    EXPECT_EQ(reply_all["to"], to);
    EXPECT_EQ(reply_all["cc"], remove_self(recipients_of(names_of(other["cc"])), kSelf));

    // Subjects.
    const std::string subject = other["subject"];
    EXPECT_EQ(summary.subject, subject);
    EXPECT_EQ(view["subject"], subject);
    EXPECT_EQ(reply["subject"], reply_subject(subject));

    // The date and the identifier the opened message and the reply read.
    const nlohmann::json& date = other["date"];
    if (date.is_null()) {
      EXPECT_EQ(view["date"], 0);
    } else {
      EXPECT_EQ(view["date"], date[0].get<std::int64_t>() * 1000);
      const mime::Date written{
          .year = date[1], .month = date[2], .day = date[3], .hour = date[4], .minute = date[5]};
      EXPECT_NE(reply["quoteHtml"].get<std::string>().find("Le " + date_text(written) + ", "),
                std::string::npos)
          << reply["quoteHtml"];
    }
    EXPECT_EQ(reply["inReplyTo"], other["message_id"]);

    // No name carries a control character onto a screen or into a recipient.
    std::vector<std::string> shown = {summary.fromName, summary.to, view["fromName"], view["to"],
                                      view["cc"]};
    for (const auto& recipient : reply_all["to"]) shown.push_back(recipient);
    for (const auto& recipient : reply_all["cc"]) shown.push_back(recipient);
    for (const std::string& text : shown) EXPECT_FALSE(has_control(text)) << text;

    // The rules take the mail by what was read.
    if (!sender.second.empty()) {
      EXPECT_TRUE(mail::condition_matches({"FROM", "EQUALS", sender.second}, summary));
    }
    if (!sender.first.empty()) {
      EXPECT_TRUE(mail::condition_matches({"FROM", "CONTAINS", sender.first}, summary));
    }
    if (!subject.empty() && subject.find(',') == std::string::npos) {
      EXPECT_TRUE(mail::condition_matches({"SUBJECT", "EQUALS", subject}, summary));
    }
    if (!form.other_to) {
      const Names recipients = names_of(other["to"]);
      mime::AddressList list;
      for (const auto& [name, address] : recipients) {
        EXPECT_TRUE(mail::condition_matches({"TO", "CONTAINS", address}, summary)) << address;
        list.push_back({name, address});
      }
      EXPECT_EQ(view["to"], format_address_list(list));
    }
  }

  // "Block this sender" with the address the list shows trashes the mail of each new form.
  ok("folders", {{"account", "a1"}});
  for (const std::string address :
       {"c34@x.example", "c35@x.example", "a36@x.example", "c38@x.example", "a41@x.example",
        "j10@x.example", "evil28@x.example", "f40@x.example"}) {
    SCOPED_TRACE(address);
    const auto row = std::find_if(listed.begin(), listed.end(), [&](const auto& entry) {
      return entry.second.fromAddress == address;
    });
    ASSERT_NE(row, listed.end());
    EXPECT_EQ(ok("block_sender", {{"account", "a1"}, {"address", address}, {"domain", false}}), 1);
    for (const Json& left : ok("messages", {{"account", "a1"}, {"folder", "INBOX"}})) {
      EXPECT_NE(left["uid"], row->first);
    }
  }
}

// Attachment names as mailers split them: each shows, is offered for saving and is forwarded
// under the name Python reads, or where Python reads otherwise, under the name this program
// read before (a row says why).
TEST_F(HeaderFormsTest, AttachmentNamesInPiecesReadAsPythonReadsThem) {
  const struct {
    const char* what;
    const char* fields;  // the attachment's Content-Type and Content-Disposition fields
    const char* name;
    const char* python_differs = nullptr;
  } cases[] = {
      {"encoded words split after base64 padding",
       "Content-Type: application/pdf; name=\"=?UTF-8?B?UsOpdQ==?=\r\n "
       "=?UTF-8?B?bmlvbi5wZGY=?=\"\r\n"
       "Content-Disposition: attachment;\r\n"
       " filename=\"=?UTF-8?B?UsOpdQ==?= =?UTF-8?B?bmlvbi5wZGY=?=\"\r\n",
       "Réunion.pdf"},
      {"RFC 2231 pieces out of order, the charset in piece 0",
       "Content-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename*1*=%C3%A9.pdf;\r\n"
       " filename*0*=UTF-8''Bilan-ann%C3%A9\r\n",
       "Bilan-annéé.pdf"},
      {"RFC 2231 pieces out of order, escaped and not, one quoted",
       "Content-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename*2=\".pdf\"; filename*1=\" 2026\";\r\n"
       " filename*0*=utf-8'fr'Bilan-ann%C3%A9e\r\n",
       "Bilan-année 2026.pdf"},
      {"RFC 2231 pieces out of order in Latin-1, on the type's name",
       "Content-Type: application/pdf; name*1*=%E9.pdf;\r\n name*0*=iso-8859-1'fr'r%E9sum\r\n"
       "Content-Disposition: attachment\r\n",
       "résumé.pdf"},
      {"RFC 2231 pieces out of order in Greek, which no fallback reads",
       "Content-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename*2*=%E1.pdf; filename*1*=%ED%EC;\r\n"
       " filename*0*=iso-8859-7'el'%F3%F5\r\n",
       "συνμα.pdf"},
      {"\"_\" in an escaped name",
       "Content-Type: application/pdf\r\n"
       "Content-Disposition: attachment;\r\n"
       " filename*=UTF-8''rapport_final_%C3%A9t%C3%A9.pdf\r\n",
       "rapport_final_été.pdf"},
      {"\"_\" in escaped pieces",
       "Content-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename*1*=_%C3%A9t%C3%A9.pdf;\r\n"
       " filename*0*=UTF-8''rapport_final\r\n",
       "rapport_final_été.pdf"},
      {"an encoded word in one piece as written",
       "Content-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename*0=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\r\n",
       "résumé.pdf"},
      {"an encoded word in two pieces as written",
       "Content-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename*0=\"=?UTF-8?Q?r=C3=A9sum\";\r\n"
       " filename*1=\"=C3=A9.pdf?=\"\r\n",
       "résumé.pdf", "Python keeps an encoded word cut into pieces as written"},
  };
  std::vector<std::string> raws;
  for (const auto& c : cases) {
    raws.push_back(
        std::string("From: a@x.example\r\nTo: me@example.org\r\nSubject: Pièce\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                    "Content-Type: text/plain\r\n\r\nVoici.\r\n--b\r\n") +
        c.fields + "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n");
  }
  const nlohmann::json python = store(raws, "Pieces");
  ASSERT_EQ(python.size(), std::size(cases));
  host.set_save_answer(std::nullopt);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = cases[i].name;
    if (cases[i].python_differs) {
      SCOPED_TRACE(cases[i].python_differs);
      EXPECT_NE(python[i]["attachments"], nlohmann::json::array({name}));
    } else {
      EXPECT_EQ(python[i]["attachments"], nlohmann::json::array({name}));
    }
    const std::uint32_t uid = static_cast<std::uint32_t>(i + 1);
    const Json where = {{"account", "a1"}, {"folder", "Pieces"}, {"uid", uid}};
    const Json view = ok("message", where);
    ASSERT_EQ(view["attachments"].size(), 1u);
    EXPECT_EQ(view["attachments"][0]["name"], name);
    Json forward = where;
    forward["mode"] = "forward";
    EXPECT_EQ(ok("reply_context", forward)["attachments"],
              Json::array({Json::array({0, name, 4})}));
    Json attachment = where;
    attachment["index"] = 0;
    EXPECT_EQ(ok("save_attachment", attachment), false);
    EXPECT_EQ(host.save_dialogs().back(), name);
  }
}

// An HTML part whose header names no charset reads in the one its page names, as browsers read
// it: in the view, the reply's and the forward's quote and the assistant's summary alike. A
// charset in the header wins; Python, which reads a part by its header alone, agrees there.
TEST_F(HeaderFormsTest, HtmlPartsReadInTheCharsetTheirPageNames) {
  const std::string polish = "Za\xBF\xF3\xB3\xE6 g\xEA\xB6l\xB1 ja\xBC\xF1";  // ISO-8859-2
  const std::string russian = "\xF3\xDF\xC5\xDB\xD8 \xD6\xC5 \xC5\xDD\xA3";   // KOI8-R
  const auto page = [](const std::string& head, const std::string& body) {
    return "<html><head>" + head + "<title>x</title></head><body><p>" + body + "</p></body></html>";
  };
  const struct {
    const char* what;
    const char* type;  // the part's Content-Type
    std::string page;
    const char* text;
    bool header_names_it;
  } cases[] = {
      {"only <meta charset>", "text/html", page("<meta charset=\"ISO-8859-2\">", polish),
       "Zażółć gęślą jaźń", false},
      {"only http-equiv", "text/html",
       page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=KOI8-R\">", russian),
       "Съешь же ещё", false},
      {"header and meta, the header wins", "text/html; charset=koi8-r",
       page("<meta charset=\"ISO-8859-2\">", russian), "Съешь же ещё", true},
      {"a wrong meta under a header naming UTF-8", "text/html; charset=UTF-8",
       page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">",
            "Zażółć gęślą jaźń"),
       "Zażółć gęślą jaźń", true},
      {"a meta in the head past a long style sheet", "text/html",
       page("<style>" + std::string(1500, ' ') +
                "p { color: #333; }</style><meta charset=\"ISO-8859-2\">",
            polish),
       "Zażółć gęślą jaźń", false},
      {"a byte order mark before a wrong meta", "text/html",
       "\xEF\xBB\xBF" + page("<meta charset=\"ISO-8859-2\">", "Zażółć gęślą jaźń"),
       "Zażółć gęślą jaźń", false},
  };
  std::vector<std::string> raws;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    raws.push_back(
        "From: Anna <anna@x.example>\r\nTo: me@example.org\r\nSubject: Page\r\n"
        "Message-ID: <page" +
        std::to_string(i) + "@x.example>\r\nMIME-Version: 1.0\r\nContent-Type: " + cases[i].type +
        "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + cases[i].page + "\r\n");
  }
  const nlohmann::json python = store(raws, "Pages");
  ASSERT_EQ(python.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string text = cases[i].text;
    const Json where = {{"account", "a1"}, {"folder", "Pages"}, {"uid", i + 1}};
    const std::string shown = ok("message", where)["html"];
    EXPECT_NE(shown.find(text), std::string::npos) << shown;
    for (const char* mode : {"reply", "forward"}) {
      Json args = where;
      args["mode"] = mode;
      const std::string quote = ok("reply_context", args)["quoteHtml"];
      EXPECT_NE(quote.find(text), std::string::npos) << mode << ": " << quote;
    }
    const std::string summarized = ai::summarize_input(raws[i]).body;
    EXPECT_NE(summarized.find(text), std::string::npos) << summarized;
    if (cases[i].header_names_it) {
      const std::string other = python[i]["html"];
      EXPECT_NE(other.find(text), std::string::npos) << other;
    }
  }
}

// Japanese and Korean mail as Windows mailers write it: the characters of the Windows code pages
// (NEC row 13, the IBM rows, Hangul outside KS X 1001) in the sender's name, the Subject (encoded
// words), the body and the attachments' names (RFC 2231 and an encoded word), under each label
// those mailers write. The list, the opened message, its attachment list, the reply's and the
// forward's quote, a saved attachment's name and a reopened draft read the text written. The
// bytes are written by Python's "cp932" and "cp949" codecs, which give what the Encoding
// Standard's indexes give for these characters; Python's email package, whose readers of these
// labels are strict, reads them otherwise.
TEST_F(HeaderFormsTest, WindowsCharactersOfJapaneseAndKoreanMailRead) {
  const std::string japanese = "①会議室②㈱山田商事 Ⅲ期 ～ 確認";
  const std::string korean = "똠방각하 ㉠ 확인";
  const struct {
    const char* label;
    std::string name;
    std::string subject;
    std::string body;
    std::string pdf;    // written in RFC 2231's form
    std::string sheet;  // written as an encoded word
  } mails[] = {
      {"Shift_JIS", "山田 ①", japanese, "お世話になります。①会議室は㈱山田商事の隣、ⅰ号館です。",
       "①見積書.pdf", "Ⅲ期 ～ 予算.xls"},
      {"ISO-2022-JP", "山田 ①", japanese, "お世話になります。①会議室は㈱山田商事の隣、ⅰ号館です。",
       "①見積書.pdf", "Ⅲ期 ～ 予算.xls"},
      {"EUC-KR", "똠방 ①", korean, "회의실 ① 똠방각하 확인 부탁드립니다.", "똠방 견적서.pdf",
       "㉠ 똠방 예산.xls"},
      {"ks_c_5601-1987", "똠방 ①", korean, "회의실 ① 똠방각하 확인 부탁드립니다.",
       "똠방 견적서.pdf", "㉠ 똠방 예산.xls"},
  };
  std::vector<std::string> command = {
      "/usr/bin/python3",
      (fs::path(OVMAIL_EMAIL_READER).parent_path() / "write_windows_text.py").string()};
  for (const auto& mail : mails) {
    for (const std::string* text :
         {&mail.name, &mail.subject, &mail.body, &mail.pdf, &mail.sheet}) {
      command.push_back(mail.label);
      command.push_back(*text);
    }
  }
  std::string output;
  ASSERT_EQ(testsupport::run_program(command, &output), 0);
  const nlohmann::json written = nlohmann::json::parse(output);
  ASSERT_EQ(written.size(), std::size(mails) * 5);
  const auto bytes = [&](std::size_t mail, std::size_t text) {
    const std::string hex = written[mail * 5 + text]["bytes"];
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  };
  const auto word = [](const char* label, const std::string& text) {
    return std::string("=?") + label + "?B?" + base64_encode(text) + "?=";
  };
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
    return out;
  };

  std::vector<std::string> raws;
  for (std::size_t i = 0; i < std::size(mails); ++i) {
    const char* label = mails[i].label;
    raws.push_back(
        "From: " + word(label, bytes(i, 0)) +
        " <yamada@x.example>\r\nTo: me@example.org\r\nSubject: " + word(label, bytes(i, 1)) +
        "\r\nMessage-ID: <windows" + std::to_string(i) +
        "@x.example>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=" +
        label + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_encode(bytes(i, 2)) +
        "\r\n--b\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename*=" +
        label + "''" + escaped(bytes(i, 3)) +
        "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b\r\n"
        "Content-Type: application/vnd.ms-excel; name=\"" +
        word(label, bytes(i, 4)) +
        "\"\r\nContent-Disposition: attachment\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n");
  }
  const nlohmann::json python = store(raws, "Windows");
  ASSERT_EQ(python.size(), std::size(mails));

  std::map<std::uint32_t, mail::Summary> listed;
  for (const Json& row : ok("messages", {{"account", "a1"}, {"folder", "Windows"}})) {
    const mail::Summary summary = mail::summary_from_json(row);
    listed[summary.uid] = summary;
  }
  ASSERT_EQ(listed.size(), std::size(mails));
  host.set_save_answer(std::nullopt);
  for (std::size_t i = 0; i < std::size(mails); ++i) {
    const auto& mail = mails[i];
    SCOPED_TRACE(mail.label);
    // Python's strict readers lose the Windows characters.
    EXPECT_NE(python[i]["subject"], mail.subject);
    EXPECT_NE(python[i]["attachments"], Json::array({mail.pdf, mail.sheet}));
    for (std::size_t text = 0; text < 5; ++text) {
      EXPECT_NE(written[i * 5 + text]["strict"].get<std::string>().find("\uFFFD"),
                std::string::npos);
    }

    const std::uint32_t uid = static_cast<std::uint32_t>(i + 1);
    const mail::Summary& summary = listed.at(uid);
    EXPECT_EQ(summary.subject, mail.subject);
    EXPECT_EQ(summary.fromName, mail.name);
    const Json where = {{"account", "a1"}, {"folder", "Windows"}, {"uid", uid}};
    const Json view = ok("message", where);
    EXPECT_EQ(view["subject"], mail.subject);
    EXPECT_EQ(view["fromName"], mail.name);
    EXPECT_NE(view["html"].get<std::string>().find(mail.body), std::string::npos) << view["html"];
    ASSERT_EQ(view["attachments"].size(), 2u);
    EXPECT_EQ(view["attachments"][0]["name"], mail.pdf);
    EXPECT_EQ(view["attachments"][1]["name"], mail.sheet);

    Json args = where;
    args["mode"] = "reply";
    const Json reply = ok("reply_context", args);
    EXPECT_EQ(reply["subject"], reply_subject(mail.subject));
    EXPECT_NE(reply["quoteHtml"].get<std::string>().find(mail.body), std::string::npos);
    args["mode"] = "forward";
    const Json forward = ok("reply_context", args);
    EXPECT_NE(forward["quoteHtml"].get<std::string>().find(mail.body), std::string::npos);
    EXPECT_EQ(forward["attachments"],
              Json::array({Json::array({0, mail.pdf, 4}), Json::array({1, mail.sheet, 4})}));
    const Json draft = ok("draft_context", where);
    EXPECT_EQ(draft["subject"], mail.subject);
    EXPECT_NE(draft["html"].get<std::string>().find(mail.body), std::string::npos);

    for (std::size_t index = 0; index < 2; ++index) {
      Json attachment = where;
      attachment["index"] = index;
      EXPECT_EQ(ok("save_attachment", attachment), false);
      EXPECT_EQ(host.save_dialogs().back(), index == 0 ? mail.pdf : mail.sheet);
    }
  }
}

// Comments in Message-ID, In-Reply-To and References name no message, whatever brackets they
// hold: the reply answers and a reopened draft keeps the identifiers alone. Python reads the
// Message-ID alike (the other two it keeps as text).
TEST_F(HeaderFormsTest, CommentsInIdentifierFieldsNameNoMessage) {
  const struct {
    const char* what;
    const char* fields;
    const char* message_id;
    const char* references;   // the reply's
    const char* in_reply_to;  // the draft's, as the stored message names it
  } cases[] = {
      {"comments after the identifiers",
       "Message-ID: <m1@x.example> (added by <postmaster@mx.example>)\r\n"
       "In-Reply-To: <p1@x.example> (from <bad1@y.example>)\r\n"
       "References: <r1@x.example> (c <bad2@y.example>) <r2@x.example>\r\n"
       " (d \\) <bad3@y.example>)\r\n",
       "<m1@x.example>", "<r1@x.example> <r2@x.example> <m1@x.example>", "<p1@x.example>"},
      {"comments before, nested and folded",
       "Message-ID: (relayed (via <relay@mx.example>))\r\n <m2@x.example>\r\n"
       "In-Reply-To: (\"<bad4@y.example>\") <p2@x.example>\r\n"
       "References: (<bad5@y.example>)\r\n <r3@x.example> (<bad6@y.example>)\r\n",
       "<m2@x.example>", "<r3@x.example> <m2@x.example>", "<p2@x.example>"},
      {"no comment",
       "Message-ID: <m3@x.example>\r\nIn-Reply-To: <p3@x.example>\r\n"
       "References: <r4@x.example>\r\n",
       "<m3@x.example>", "<r4@x.example> <m3@x.example>", "<p3@x.example>"},
  };
  std::vector<std::string> raws;
  for (const auto& c : cases) {
    raws.push_back(std::string("From: Anna <anna@x.example>\r\nTo: me@example.org\r\n"
                               "Subject: Fil\r\n") +
                   c.fields + "\r\nBonjour.\r\n");
  }
  const nlohmann::json python = store(raws, "Fils");
  ASSERT_EQ(python.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(python[i]["message_id"], cases[i].message_id);
    Json where = {{"account", "a1"}, {"folder", "Fils"}, {"uid", i + 1}};
    const Json draft = ok("draft_context", where);
    EXPECT_EQ(draft["messageId"], cases[i].message_id);
    EXPECT_EQ(draft["inReplyTo"], cases[i].in_reply_to);
    for (const char* mode : {"reply", "replyAll"}) {
      where["mode"] = mode;
      const Json reply = ok("reply_context", where);
      EXPECT_EQ(reply["inReplyTo"], cases[i].message_id) << mode;
      EXPECT_EQ(reply["references"], cases[i].references) << mode;
    }
  }
}

}  // namespace
}  // namespace ovmail::message
