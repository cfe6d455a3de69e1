// Invitations sent and answered by mail against real servers: a private Dovecot and aiosmtpd,
// every command through the command table as the page calls it. The mails are read back with
// another iCalendar reader (python's icalendar) as a calendar program of the attendee would.
#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dispatcher.h"
#include "calendar/event.h"
#include "calendar/ics_reader.h"
#include "calendar/invitations.h"
#include "calendar/paris_zone.h"
#include "calendar/store.h"
#include "core/async.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "mime/message.h"
#include "platform/event_sink.h"
#include "support/call_command.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/process.h"
#include "support/smtp_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"
#include "support/wait_limit.h"

namespace fs = std::filesystem;

namespace ovmail::calendar {
namespace {

using testsupport::Dovecot;
using testsupport::SmtpServer;

// What python's icalendar reads in a mail's calendar parts.
Json read_with_icalendar(const std::string& mail) {
  const fs::path file = fs::temp_directory_path() / ("ovmail-ics-" + std::to_string(::getpid()));
  write_file_atomic(file, mail);
  const std::string command = "/usr/bin/python3 " OVMAIL_ICS_READER " < " + file.string();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  fs::remove(file);
  return parse_json(out).value_or(Json());
}

std::string subject_of(const std::string& mail) {
  auto message = mime::Message::parse(mail);
  return message ? message->envelope().subject.value_or("") : "";
}

class InvitationsTest : public testsupport::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    testsupport::TestCa::shared();
    imap_ = new Dovecot({.special_use = {{"Sent", "\\Sent"}}});
    imap_->add_user(user_, "secret");
    imap_->add_folder(user_, "Sent");
    smtp_ = new SmtpServer(testsupport::SmtpServerOptions{});
  }
  static void TearDownTestSuite() {
    delete smtp_;
    delete imap_;
  }

  void SetUp() override {
    TempHomeTest::SetUp();
    use_smtp_port(smtp_->port());
  }

  // The one account, sending through `port`.
  void use_smtp_port(std::uint16_t port) {
    // The SMTP server knows one login: every test works in the same mailbox, on its own
    // messages.
    settings::Account account = testsupport::test_account(imap_->port());
    account.username = user_;
    account.email = user_ + "@example.org";
    account.displayName = "Moi Même";
    account.smtpHost = "localhost";
    account.smtpPort = port;
    account.smtpSecurity = "SSL";
    app.engine.rebuild({account}, {});
  }

  testsupport::CommandAnswer call(const std::string& command, const Json& args) {
    return testsupport::call_command(host, app, command, args);
  }

  std::string me() const { return user_ + "@example.org"; }

  Json event_json(const std::string& uid, Json attendees) const {
    return {{"uid", uid},
            {"summary", "Revue"},
            {"location", "Salle 2"},
            {"description", ""},
            {"start", "2025-03-14T09:00:00Z"},
            {"end", "2025-03-14T10:00:00Z"},
            {"allDay", false},
            {"organizerEmail", ""},
            {"organizerName", ""},
            {"attendees", std::move(attendees)},
            {"status", "CONFIRMED"},
            {"sequence", 0},
            {"reminderMinutes", 15},
            {"accountId", "a1"},
            {"rrule", nullptr},
            {"exdates", Json::array()}};
  }

  struct ReceivedMailView {
    std::vector<std::string> to;
    std::string data;
  };

  // The newest mail the SMTP server accepted after `before` others, waiting for it.
  ReceivedMailView next_mail(std::size_t before) {
    EXPECT_TRUE(smtp_->wait_for(before + 1)) << "no mail";
    const auto all = smtp_->received();
    if (all.size() <= before) return {};
    return {all[before].to, all[before].data};
  }

  // Whether the Sent folder comes to hold a mail with `subject`, within a limit.
  bool sent_copy_holds(const std::string& subject) {
    for (int i = 0; i < 100; ++i) {
      for (const char* sub : {"new", "cur"}) {
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator(imap_->maildir(user_, "Sent") / sub, error)) {
          if (read_file(entry.path()).value_or("").find(subject) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A mail of `from` carrying a calendar object, alone in a new folder (so its UID is 1); where
  // it is, as the commands name it.
  Json deliver(const std::string& from, const std::string& method, const std::string& organizer,
               const std::string& uid, int sequence = 2,
               const std::string& start = "20250320T130000Z", const std::string& lines = "") {
    const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:" + method +
                            "\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + start +
                            "\r\nDURATION:PT1H\r\nSUMMARY:Comité\r\n"
                            "ORGANIZER;CN=Alice:mailto:" +
                            organizer + "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + me() +
                            "\r\nSEQUENCE:" + std::to_string(sequence) + "\r\n" + lines +
                            "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return deliver_calendar(from, ics);
  }

  // A mail of `from` whose attached file holds `ics`, alone in a new folder.
  Json deliver_calendar(const std::string& from, const std::string& ics) {
    const std::string raw =
        (from.empty() ? std::string() : "From: " + from + "\r\n") + "To: " + me() +
        "\r\nSubject: Invitation\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "Bonjour\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
        "attachment; filename=\"INVITE.ICS\"\r\n\r\n" +
        ics + "\r\n--b--\r\n";
    const std::string folder = "F" + std::to_string(++delivered_);
    imap_->add_folder(user_, folder);
    imap_->add_messages(user_, folder, {{raw, 1741900000, ""}});
    return {{"account", "a1"}, {"folder", folder}, {"uid", 1}};
  }

  static inline Dovecot* imap_ = nullptr;
  static inline SmtpServer* smtp_ = nullptr;
  static inline const std::string user_ = "me";
  static inline std::uint32_t delivered_ = 0;
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

TEST_F(InvitationsTest, SavingWithNotifySendsARequestThenAnUpdate) {
  const std::size_t before = smtp_->received().size();
  const Json attendees =
      Json::array({{{"email", "bob@example.org"}, {"name", "Bob"}, {"partstat", "NEEDS-ACTION"}},
                   {{"email", ""}, {"name", "Sans adresse"}, {"partstat", "NEEDS-ACTION"}},
                   {{"email", "carol@example.org"}, {"name", ""}, {"partstat", "NEEDS-ACTION"}}});
  auto answer = call("cal_save", {{"event", event_json("", attendees)}, {"notify", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  const auto stored = load_calendar();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].uid.ends_with("@ovmail"));
  EXPECT_EQ(stored[0].organizerEmail, me());

  auto mail = next_mail(before);
  EXPECT_EQ(mail.to, (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
  EXPECT_EQ(subject_of(mail.data), "Invitation : Revue");
  Json read = read_with_icalendar(mail.data);
  ASSERT_EQ(read.size(), 2u) << read;  // the alternative and the attached file
  for (const Json& part : read) {
    EXPECT_EQ(part["method"], "REQUEST");
    EXPECT_EQ(part["uid"], stored[0].uid);
    EXPECT_EQ(part["sequence"], 0);
    EXPECT_EQ(part["organizer"], "mailto:" + me());
    EXPECT_EQ(part["attendees"],
              Json::array({"mailto:bob@example.org|NEEDS-ACTION", "mailto:|NEEDS-ACTION",
                           "mailto:carol@example.org|NEEDS-ACTION"}));
    EXPECT_EQ(part["start"], "2025-03-14T09:00:00+00:00");
  }
  EXPECT_EQ(read[0]["type"], "text/calendar");
  EXPECT_EQ(read[0]["params_method"], "REQUEST");
  EXPECT_TRUE(sent_copy_holds("Invitation : Revue"));

  // Saved again with notify: an update with the next sequence.
  Json again = event_json(stored[0].uid, attendees);
  answer = call("cal_save", {{"event", again}, {"notify", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  mail = next_mail(before + 1);
  EXPECT_EQ(subject_of(mail.data), "Mise à jour : Revue");
  read = read_with_icalendar(mail.data);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read[0]["sequence"], 1);
  EXPECT_EQ(load_calendar().at(0).sequence, 1);
}

// A series of New York received in Paris and then changed on the page (which does not carry
// its zone) keeps recurring in New York; cal_between answers it from a worker.
TEST_F(InvitationsTest, AChangedSeriesKeepsItsZone) {
  Json json = event_json("ny@x", Json::array());
  json["rrule"] = "FREQ=WEEKLY;COUNT=3";
  json["start"] = "2025-03-07T14:00:00Z";  // 09:00 in New York, 15:00 in Paris
  json["end"] = "2025-03-07T15:00:00Z";
  ASSERT_TRUE(call("cal_save", {{"event", json}, {"notify", false}}).ok);
  Event stored = load_calendar().at(0);
  stored.zone = "America/New_York";
  upsert_event_in_store(stored);
  json["summary"] = "Revue changée";
  ASSERT_TRUE(call("cal_save", {{"event", json}, {"notify", false}}).ok);
  EXPECT_EQ(load_calendar().at(0).zone, "America/New_York");
  // 7 and 14 March: New York is on summer time from the 9th, Paris not yet.
  const auto answer = call("cal_between", {{"from", 1741300000000}, {"to", 1742000000000}});
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(answer.value.size(), 2u);
  EXPECT_EQ(answer.value[1]["start"], "2025-03-14T13:00:00Z");
}

// A series of another program changed on the page, which carries neither its own dates nor its
// length in days: its RDATE lines stay as they came, and each occurrence still lasts a day of
// its clock across the change of hour.
TEST_F(InvitationsTest, AChangedSeriesKeepsItsDatesAndItsLengthInDays) {
  const std::string rdate =
      "RDATE;VALUE=PERIOD;TZID=Europe/Paris:20250320T140000/PT2H,20250402T090000/P1D\r\n";
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda//FR\r\nBEGIN:VEVENT\r\n"
                    "UID:garde@autre\r\nDTSTART;TZID=Europe/Paris:20250322T090000\r\n"
                    "DURATION:P1D\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n" +
                        rdate + "SUMMARY:Garde\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  const auto shown = [this] {
    std::vector<std::string> out;
    const auto answer = call("cal_between", {{"from", 1741000000000}, {"to", 1745000000000}});
    EXPECT_TRUE(answer.ok) << answer.value;
    for (const Json& occurrence : answer.value) {
      out.push_back(occurrence["start"].get<std::string>() + "/" +
                    occurrence["end"].get<std::string>());
    }
    return out;
  };
  const std::vector<std::string> expected = {
      "2025-03-20T13:00:00Z/2025-03-20T15:00:00Z", "2025-03-22T08:00:00Z/2025-03-23T08:00:00Z",
      "2025-03-29T08:00:00Z/2025-03-30T07:00:00Z", "2025-04-02T07:00:00Z/2025-04-03T07:00:00Z"};
  EXPECT_EQ(shown(), expected);
  Json json = event_to_json(load_calendar().at(0));
  json["summary"] = "Garde changée";
  ASSERT_TRUE(call("cal_save", {{"event", json}, {"notify", false}}).ok);
  EXPECT_EQ(shown(), expected);
  EXPECT_NE(read_file(calendar_file_path()).value().find(rdate), std::string::npos);
}

TEST_F(InvitationsTest, DeletingSendsACancellation) {
  const Json attendees =
      Json::array({{{"email", "bob@example.org"}, {"name", "Bob"}, {"partstat", "ACCEPTED"}}});
  ASSERT_TRUE(call("cal_save", {{"event", event_json("del@x", attendees)}, {"notify", false}}).ok);
  // Organized by the account (in other letter case), with a sequence of 4.
  Event event = load_calendar().at(0);
  event.organizerEmail = "M" + me().substr(1);
  event.sequence = 4;
  upsert_event_in_store(event);
  const std::size_t before = smtp_->received().size();
  const auto answer = call("cal_delete", {{"uid", "del@x"}, {"notify", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(load_calendar().empty());
  const auto mail = next_mail(before);
  EXPECT_EQ(subject_of(mail.data), "Annulé : Revue");
  const Json read = read_with_icalendar(mail.data);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read[0]["method"], "CANCEL");
  EXPECT_EQ(read[0]["status"], "CANCELLED");
  EXPECT_EQ(read[0]["sequence"], 5);

  // Organized by someone else: only the local copy goes.
  event.organizerEmail = "alice@example.org";
  upsert_event_in_store(event);
  ASSERT_TRUE(call("cal_delete", {{"uid", "del@x"}, {"notify", true}}).ok);
  EXPECT_TRUE(load_calendar().empty());
  EXPECT_EQ(smtp_->received().size(), before + 1);
}

TEST_F(InvitationsTest, AnsweringARequestStoresItAndRepliesToTheOrganizer) {
  const Json where = deliver("alice@example.org", "REQUEST", "alice@example.org", "inv@x");
  auto info = call("invitation", where);
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["method"], "REQUEST");
  EXPECT_EQ(info.value["myStatus"], "NEEDS-ACTION");
  EXPECT_EQ(info.value["inAgenda"], false);
  EXPECT_EQ(info.value["when"], "jeudi 20 mars 2025, 14:00 à 15:00");

  Json refused = where;
  refused["partstat"] = "accepted";
  EXPECT_EQ(call("respond_invitation", refused).value, "Réponse inconnue");

  const std::size_t before = smtp_->received().size();
  Json accept = where;
  accept["partstat"] = "ACCEPTED";
  const auto answer = call("respond_invitation", accept);
  ASSERT_TRUE(answer.ok) << answer.value;
  const auto stored = load_calendar();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].accountId, "a1");
  EXPECT_EQ(stored[0].sequence, 2);
  EXPECT_EQ(stored[0].attendees.at(0).partstat, "ACCEPTED");

  const auto mail = next_mail(before);
  EXPECT_EQ(mail.to, std::vector<std::string>{"alice@example.org"});
  EXPECT_EQ(subject_of(mail.data), "Accepté : Comité");
  const Json read = read_with_icalendar(mail.data);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read[0]["method"], "REPLY");
  EXPECT_EQ(read[0]["uid"], "inv@x");
  EXPECT_EQ(read[0]["attendees"], Json::array({"mailto:" + me() + "|ACCEPTED"}));

  info = call("invitation", where);
  EXPECT_EQ(info.value["myStatus"], "ACCEPTED");
  EXPECT_EQ(info.value["inAgenda"], true);
  EXPECT_FALSE(host.deliveries().empty());
}

TEST_F(InvitationsTest, OnlyTheOrganizerChangesOrCancelsAStoredEvent) {
  Json answer = deliver("alice@example.org", "REQUEST", "alice@example.org", "k3@x");
  answer["partstat"] = "ACCEPTED";
  ASSERT_TRUE(call("respond_invitation", answer).ok);
  const std::string before = read_file(calendar_file_path()).value();
  const std::size_t mails = smtp_->received().size();

  struct Case {
    const char* what;
    std::string from;
    std::string method;
    std::string organizer;
  };
  const std::vector<Case> cases = {
      {"request from another sender", "mallory@example.org", "REQUEST", "mallory@example.org"},
      {"request naming the organizer from another sender", "mallory@example.org", "REQUEST",
       "alice@example.org"},
      {"cancel from another sender", "mallory@example.org", "CANCEL", "alice@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer.update(deliver(c.from, c.method, c.organizer, "k3@x"));
    const auto result = call("respond_invitation", answer);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.value,
              "Ce message ne vient pas de l'organisateur de l'événement : l'agenda n'est pas "
              "modifié");
    EXPECT_EQ(read_file(calendar_file_path()).value(), before);
  }
  EXPECT_EQ(smtp_->received().size(), mails);

  // The organizer's cancellation removes it, and sends nothing.
  answer.update(deliver("Alice@Example.org", "CANCEL", "alice@example.org", "k3@x"));
  ASSERT_TRUE(call("respond_invitation", answer).ok);
  EXPECT_TRUE(load_calendar().empty());
  EXPECT_EQ(smtp_->received().size(), mails);
}

TEST_F(InvitationsTest, NoMailChangesAnEventTheUserOrganizesNorOneWithoutOrganizer) {
  const std::string refused_own =
      "Cet événement est organisé par l'un de vos comptes : ce message ne peut pas le modifier";
  const std::string refused_other =
      "Ce message ne vient pas de l'organisateur de l'événement : l'agenda n'est pas modifié";
  // Organized by the user's account; and a private event, without organizer.
  Json mine = event_json(
      "mine@x",
      Json::array({{{"email", "bob@example.org"}, {"name", "Bob"}, {"partstat", "NEEDS-ACTION"}}}));
  mine["organizerEmail"] = me();
  ASSERT_TRUE(call("cal_save", {{"event", mine}, {"notify", false}}).ok);
  ASSERT_TRUE(
      call("cal_save", {{"event", event_json("private@x", Json::array())}, {"notify", false}}).ok);
  const std::string before = read_file(calendar_file_path()).value();

  struct Case {
    const char* what;
    std::string from;
    std::string method;
    std::string organizer;
    std::string uid;
    const std::string& refusal;
  };
  const std::vector<Case> cases = {
      {"a request from the user's own address", me(), "REQUEST", me(), "mine@x", refused_own},
      {"a cancel from the user's own address", me(), "CANCEL", me(), "mine@x", refused_own},
      {"a request without sender for an event without organizer", "", "REQUEST", "", "private@x",
       refused_other},
      {"a cancel without sender for an event without organizer", "", "CANCEL", "", "private@x",
       refused_other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json answer = deliver(c.from, c.method, c.organizer, c.uid);
    answer["partstat"] = "ACCEPTED";
    const auto result = call("respond_invitation", answer);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.value, c.refusal);
    EXPECT_EQ(read_file(calendar_file_path()).value(), before);
  }
}

TEST_F(InvitationsTest, AnOlderRevisionNeverReplacesANewerOne) {
  // Revision 1 moved the meeting from Thursday to Friday; revision 0, answered after it, must
  // not put Thursday back.
  Json friday =
      deliver("alice@example.org", "REQUEST", "alice@example.org", "rev@x", 1, "20250321T130000Z");
  friday["partstat"] = "ACCEPTED";
  ASSERT_TRUE(call("respond_invitation", friday).ok);
  const std::string before = read_file(calendar_file_path()).value();
  const std::size_t mails = smtp_->received().size();

  Json thursday =
      deliver("alice@example.org", "REQUEST", "alice@example.org", "rev@x", 0, "20250320T130000Z");
  // The banner says that the older mail is outdated; the current one is not.
  EXPECT_EQ(call("invitation", thursday).value["outdated"], true);
  EXPECT_EQ(call("invitation", friday).value["outdated"], false);
  thursday["partstat"] = "ACCEPTED";
  const auto result = call("respond_invitation", thursday);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.value,
            "Cette invitation est plus ancienne que la version de votre agenda : l'agenda n'est "
            "pas modifié");
  EXPECT_EQ(read_file(calendar_file_path()).value(), before);
  EXPECT_EQ(smtp_->received().size(), mails);

  // The same revision answered again, and a newer one, are applied.
  friday["partstat"] = "TENTATIVE";
  ASSERT_TRUE(call("respond_invitation", friday).ok);
  Json monday =
      deliver("alice@example.org", "REQUEST", "alice@example.org", "rev@x", 2, "20250324T130000Z");
  monday["partstat"] = "ACCEPTED";
  ASSERT_TRUE(call("respond_invitation", monday).ok);
  EXPECT_EQ(format_instant(load_calendar().at(0).start), "2025-03-24T13:00:00Z");
}

// An organizer's delegate (SENT-BY) sends for it only when the stored event names it: a mail
// naming its own sender the organizer's delegate changes nothing, and only the organizer's own
// mail changes who the delegate is.
TEST_F(InvitationsTest, OnlyTheDelegateTheStoredEventNamesSendsForItsOrganizer) {
  const auto sent_by = [](const std::string& delegate, const std::string& organizer) {
    return "ORGANIZER;CN=Alice;SENT-BY=\"mailto:" + delegate + "\":mailto:" + organizer + "\r\n";
  };
  const auto stored = [] {
    const Event event = load_calendar().at(0);
    return format_instant(event.start) + " " + event.organizerEmail + " " +
           event.organizerParameters.value("SENT-BY").value_or("");
  };
  // A mail of `from` for Alice's event, answered.
  const auto respond = [this](const std::string& from, const std::string& method, int sequence,
                              const std::string& start, const std::string& lines = "") {
    Json where = deliver(from, method, "alice@example.org", "deleg@x", sequence, start, lines);
    where["partstat"] = method == "CANCEL" ? "DECLINED" : "ACCEPTED";
    return call("respond_invitation", where);
  };
  const std::string alice = "alice@example.org";
  // Invited by Alice's assistant.
  auto result = respond("dan@example.org", "REQUEST", 1, "20250320T130000Z",
                        sent_by("dan@example.org", alice));
  ASSERT_TRUE(result.ok) << result.value;
  EXPECT_EQ(stored(), "2025-03-20T13:00:00Z alice@example.org mailto:dan@example.org");

  // The assistant moves it; what its mail says of the organizer's delegate is not taken.
  result = respond("Dan@Example.org", "REQUEST", 2, "20250321T130000Z",
                   sent_by("mallory@example.org", alice));
  ASSERT_TRUE(result.ok) << result.value;
  EXPECT_EQ(stored(), "2025-03-21T13:00:00Z alice@example.org mailto:dan@example.org");
  const std::string before = read_file(calendar_file_path()).value();
  const std::size_t mails = smtp_->received().size();

  struct Case {
    const char* what;
    std::string method;
    std::string lines;
  };
  const std::vector<Case> refused = {
      {"a request naming its sender the organizer's delegate", "REQUEST",
       sent_by("mallory@example.org", alice)},
      {"a cancel naming its sender the organizer's delegate", "CANCEL",
       sent_by("mallory@example.org", alice)},
      {"a request naming the stored delegate, from another sender", "REQUEST",
       sent_by("dan@example.org", alice)},
      {"a request naming its sender the delegate of another organizer", "REQUEST",
       sent_by("mallory@example.org", "eve@example.org")},
      {"a plain request from the sender after those", "REQUEST", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    result = respond("mallory@example.org", c.method, 3, "20250322T130000Z", c.lines);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.value,
              "Ce message ne vient pas de l'organisateur de l'événement : l'agenda n'est pas "
              "modifié");
    EXPECT_EQ(read_file(calendar_file_path()).value(), before);
  }
  EXPECT_EQ(smtp_->received().size(), mails);

  // The organizer's own update applies, and names another delegate: from then on that one
  // sends for it, and the former one no longer.
  result = respond(alice, "REQUEST", 4, "20250324T130000Z", sent_by("erin@example.org", alice));
  ASSERT_TRUE(result.ok) << result.value;
  EXPECT_EQ(stored(), "2025-03-24T13:00:00Z alice@example.org mailto:erin@example.org");
  EXPECT_FALSE(respond("dan@example.org", "CANCEL", 5, "20250324T130000Z").ok);
  EXPECT_EQ(load_calendar().size(), 1u);
  result = respond("erin@example.org", "CANCEL", 5, "20250324T130000Z");
  ASSERT_TRUE(result.ok) << result.value;
  EXPECT_TRUE(load_calendar().empty());
}

// A sender is read whole, as the message list reads it: one spelled with a second "@" or with
// text around the stored delegate's address is nobody's, and changes nothing. The stored
// SENT-BY names its address whatever the case of its scheme, its percent-escapes or its
// missing quotes (the organizer's own mail still read as the organizer's).
TEST_F(InvitationsTest, ADelegateIsTheAddressItsSentByNamesAndNoOtherSpelling) {
  const std::string alice = "alice@conseil.example";
  const std::string quoted =
      "ORGANIZER;CN=Alice;SENT-BY=\"mailto:secretaire@conseil.example\":mailto:" + alice + "\r\n";
  const std::string unquoted =
      "ORGANIZER;CN=Alice;SENT-BY=mailto:secretaire@conseil.example:mailto:" + alice + "\r\n";
  struct Case {
    const char* what;
    std::string organizer;  // the line Alice's invitation holds, stored as it came
    std::string from;       // who sends the cancellation
    bool cancels;
    bool forged = false;  // a sender that does not read whole
  };
  const std::vector<Case> cases = {
      {"the delegate's address then another domain", quoted,
       "secretaire@conseil.example@intrus.example", false, true},
      {"the delegate's address in brackets then another domain", quoted,
       "<secretaire@conseil.example>@intrus.example", false, true},
      {"the delegate's address then other text", quoted,
       "Secrétariat <secretaire@conseil.example> intrus.example", false, true},
      {"the delegate's address then a second bracket", quoted,
       "Secrétariat <secretaire@conseil.example>>", false, true},
      {"the delegate, named by a mixed-case scheme",
       "ORGANIZER;CN=Alice;SENT-BY=\"Mailto:Secretaire@Conseil.example\":mailto:" + alice + "\r\n",
       "Secrétariat <secretaire@conseil.example>", true},
      {"the delegate, named with a percent-escaped letter",
       "ORGANIZER;CN=Alice;SENT-BY=\"mailto:secr%C3%A9taire@conseil.example\":mailto:" + alice +
           "\r\n",
       "secr\xC3\xA9taire@conseil.example", true},
      {"the delegate, named with a percent-escaped at sign",
       "ORGANIZER;CN=Alice;SENT-BY=\"MAILTO:secretaire%40conseil.example\":mailto:" + alice +
           "\r\n",
       "secretaire@conseil.example (Secrétariat)", true},
      {"the organizer, when the delegate is named without quotes", unquoted, alice, true},
      {"the delegate, named without quotes", unquoted, "secretaire@conseil.example", true},
      {"a second at sign, the delegate named without quotes", unquoted,
       "secretaire@conseil.example@intrus.example", false, true},
      {"the delegate among two senders", quoted,
       "secretaire@conseil.example, intrus@intrus.example", false},
      {"the delegate as the one member of a group", quoted,
       "Secrétariat: secretaire@conseil.example;", true},
      {"a delegate named by a broken escape",
       "ORGANIZER;CN=Alice;SENT-BY=\"mailto:secretaire%4@conseil.example\":mailto:" + alice +
           "\r\n",
       "secretaire%4@conseil.example", false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uid = "people-" + std::to_string(++row) + "@x";
    Json invited = deliver(alice, "REQUEST", alice, uid, 1, "20250320T130000Z", c.organizer);
    invited["partstat"] = "ACCEPTED";
    auto result = call("respond_invitation", invited);
    ASSERT_TRUE(result.ok) << result.value;
    // The organizer line stays as the organizer's program wrote it.
    EXPECT_NE(unfold_ics(read_file(calendar_file_path()).value()).find(c.organizer),
              std::string::npos);
    const std::string before = read_file(calendar_file_path()).value();

    Json cancel = deliver(c.from, "CANCEL", alice, uid, 2, "20250320T130000Z");
    cancel["partstat"] = "DECLINED";
    result = call("respond_invitation", cancel);
    EXPECT_EQ(result.ok, c.cancels) << result.value;
    if (c.cancels) {
      EXPECT_FALSE(find_event(load_calendar(), uid));
    } else {
      EXPECT_EQ(result.value,
                "Ce message ne vient pas de l'organisateur de l'événement : l'agenda n'est pas "
                "modifié");
      EXPECT_EQ(read_file(calendar_file_path()).value(), before);
    }
    if (c.forged) {
      // The message list reads the sender the same way: it shows as written, with no address.
      const auto listed = call("messages", {{"account", "a1"}, {"folder", cancel["folder"]}});
      ASSERT_TRUE(listed.ok) << listed.value;
      ASSERT_EQ(listed.value.size(), 1u);
      EXPECT_EQ(listed.value[0]["fromAddress"], "");
      EXPECT_EQ(listed.value[0]["fromName"], c.from);
    }
  }
}

// What another program wrote of the organizer and attendees (a delegate, the chair, a room
// that takes no part and is asked no answer, a link) stays through an answer and a save from
// the page; the answer alone changes.
TEST_F(InvitationsTest, AnsweringAndSavingKeepOtherProgramsParameters) {
  const std::string lines =
      "ORGANIZER;CN=Alice;SENT-BY=\"mailto:dan@example.org\":mailto:alice@example.org\r\n"
      "ATTENDEE;CN=Alice;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n"
      "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=FALSE:mailto:"
      "salle@example.org\r\n"
      "ATTENDEE;ALTREP=\"http://example.org/carol\":mailto:carol@example.org\r\n";
  const std::vector<std::string> kept = {
      "ORGANIZER;CN=Alice;SENT-BY=\"mailto:dan@example.org\":mailto:alice@example.org\r\n",
      "ATTENDEE;CN=Alice;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n",
      "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=FALSE:mailto:"
      "salle@example.org\r\n",
      "ATTENDEE;ALTREP=\"http://example.org/carol\";PARTSTAT=NEEDS-ACTION:mailto:"
      "carol@example.org\r\n",
  };
  Json answer = deliver("alice@example.org", "REQUEST", "alice@example.org", "params@x", 2,
                        "20250320T130000Z", lines);
  answer["partstat"] = "TENTATIVE";
  const std::size_t mails = smtp_->received().size();
  ASSERT_TRUE(call("respond_invitation", answer).ok);
  const auto holds_all = [&kept](const std::string& text) {
    const std::string unfolded = unfold_ics(text);
    for (const std::string& line : kept) {
      if (unfolded.find(line) == std::string::npos) return "lost: " + line + " in:\n" + unfolded;
    }
    return std::string();
  };
  EXPECT_EQ(holds_all(read_file(calendar_file_path()).value()), "");
  EXPECT_EQ(read_file(calendar_file_path()).value().find("RSVP=TRUE"), std::string::npos);
  // The reply names the delegate the organizer has.
  const auto reply = mime::Message::parse(next_mail(mails).data);
  ASSERT_TRUE(reply);
  const auto replied = find_invitation(*reply);
  ASSERT_TRUE(replied);
  EXPECT_EQ(replied->event.organizerParameters.value("SENT-BY"), "mailto:dan@example.org");

  Json page = event_to_json(load_calendar().at(0));
  page["summary"] = "Comité (salle changée)";
  ASSERT_TRUE(call("cal_save", {{"event", page}, {"notify", false}}).ok);
  EXPECT_EQ(load_calendar().at(0).summary, "Comité (salle changée)");
  EXPECT_EQ(holds_all(read_file(calendar_file_path()).value()), "");
}

// A series moved by an hour on the page: its moved occurrence and its cancelled one stay what
// they were, each shown once, and the series keeps its length.
TEST_F(InvitationsTest, AMovedSeriesTakesItsExceptionsAlong) {
  Json series = event_json("move@x", Json::array());
  series["rrule"] = "FREQ=WEEKLY;COUNT=5";
  series["start"] = "2025-03-03T09:00:00Z";
  series["end"] = "2025-03-03T09:30:00Z";
  series["exdates"] = Json::array({"2025-03-17T09:00:00Z"});
  ASSERT_TRUE(call("cal_save", {{"event", series}, {"notify", false}}).ok);
  Event moved = load_calendar().at(0);
  moved.rrule.reset();
  moved.exdates.clear();
  moved.recurrenceId = parse_instant("2025-03-10T09:00:00Z").value();
  moved.start = parse_instant("2025-03-11T14:00:00Z").value();
  moved.end = parse_instant("2025-03-11T14:30:00Z").value();
  moved.summary = "Revue déplacée";
  upsert_event_in_store(moved);

  // Start and end an hour later, the exception sent already moved (as an older page did): the
  // one the series had goes, the one sent is taken as it came.
  series["start"] = "2025-03-03T10:00:00Z";
  series["end"] = "2025-03-03T10:30:00Z";
  series["exdates"] = Json::array({"2025-03-17T10:00:00Z"});
  ASSERT_TRUE(call("cal_save", {{"event", series}, {"notify", false}}).ok);
  const auto answer = call("cal_between", {{"from", 1740787200000}, {"to", 1743465600000}});
  ASSERT_TRUE(answer.ok) << answer.value;
  std::vector<std::string> shown;
  for (const Json& o : answer.value) {
    shown.push_back(o["start"].get<std::string>() + " " + o["end"].get<std::string>() + " " +
                    o["event"]["summary"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2025-03-03T10:00:00Z 2025-03-03T10:30:00Z Revue",
                       "2025-03-11T14:00:00Z 2025-03-11T14:30:00Z Revue déplacée",
                       "2025-03-24T10:00:00Z 2025-03-24T10:30:00Z Revue",
                       "2025-03-31T09:00:00Z 2025-03-31T09:30:00Z Revue",  // summer time
                   }));
}

// Another program's event without UID, changed and deleted from the page: one copy, then none.
TEST_F(InvitationsTest, AnEventWithoutUidIsEditedThenDeletedFromThePage) {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nBEGIN:VEVENT\r\n"
                    "DTSTART:20250317T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Sans identité\r\n"
                    "END:VEVENT\r\nEND:VCALENDAR\r\n");
  const auto shown = [this] {
    std::vector<std::string> out;
    for (const Json& o :
         call("cal_between", {{"from", 1742000000000}, {"to", 1742400000000}}).value)
      out.push_back(o["event"]["summary"].get<std::string>());
    return out;
  };
  const Json listed = call("cal_between", {{"from", 1742000000000}, {"to", 1742400000000}}).value;
  ASSERT_EQ(listed.size(), 1u);
  Json page = listed[0]["event"];
  page["summary"] = "Renommé";
  ASSERT_TRUE(call("cal_save", {{"event", page}, {"notify", false}}).ok);
  EXPECT_EQ(shown(), std::vector<std::string>{"Renommé"});
  ASSERT_TRUE(call("cal_delete", {{"uid", page["uid"]}, {"notify", false}}).ok);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(load_calendar().empty());
}

TEST_F(InvitationsTest, AnAnswerThatCouldNotBeSentIsNotGiven) {
  const Json where = deliver("alice@example.org", "REQUEST", "alice@example.org", "unsent@x");
  use_smtp_port(testsupport::free_port());  // nobody listens there
  Json accept = where;
  accept["partstat"] = "ACCEPTED";
  auto result = call("respond_invitation", accept);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.value.get<std::string>().starts_with(
      "Réponse non envoyée (vous pouvez répondre à nouveau) : Envoi impossible : "))
      << result.value;
  EXPECT_TRUE(load_calendar().empty());
  auto info = call("invitation", where);
  EXPECT_EQ(info.value["myStatus"], "NEEDS-ACTION");
  EXPECT_EQ(info.value["inAgenda"], false);

  // Given again once the server can be reached: stored and sent.
  use_smtp_port(smtp_->port());
  const std::size_t before = smtp_->received().size();
  ASSERT_TRUE(call("respond_invitation", accept).ok);
  EXPECT_EQ(subject_of(next_mail(before).data), "Accepté : Comité");
  info = call("invitation", where);
  EXPECT_EQ(info.value["myStatus"], "ACCEPTED");

  // A change of answer that cannot be sent leaves the answer given before.
  use_smtp_port(testsupport::free_port());
  Json decline = where;
  decline["partstat"] = "DECLINED";
  EXPECT_FALSE(call("respond_invitation", decline).ok);
  ASSERT_EQ(load_calendar().size(), 1u);
  EXPECT_EQ(load_calendar()[0].attendees.at(0).partstat, "ACCEPTED");
}

// Requests the answer's stop once the calendar tells that it changed: the program stops when
// the answer is stored, before it is sent.
class StopOnceStored : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string) override {
    if (event == kCalendarChanged) m_stop.request_stop();
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::stop_token stop() const { return m_stop.get_token(); }

 private:
  std::stop_source m_stop;
};

// A zone of the sender's own whose 140 yearly rules of every day change the offset in turn, a
// second apart from 23:00Z on (each at its clock time before the change): no two of its
// changes merge, and each week holds some 950 of them, more than a zone keeps for a hundred
// weeks.
std::string alternating_zone(const std::string& tzid) {
  std::string every_day;
  for (int day = 1; day <= 31; ++day) every_day += (day > 1 ? "," : "") + std::to_string(day);
  std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  for (int second = 0; second < 140; ++second) {
    const bool summer = second % 2 == 1;
    out +=
        "BEGIN:STANDARD\r\nDTSTART:19700101T" +
        date::format("%H%M%S", std::chrono::hours(summer ? 0 : 1) + std::chrono::seconds(second)) +
        "\r\nTZOFFSETFROM:" + (summer ? "+0100" : "+0200") +
        "\r\nTZOFFSETTO:" + (summer ? "+0200" : "+0100") +
        "\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=" + every_day + "\r\nEND:STANDARD\r\n";
  }
  return out + "END:VTIMEZONE\r\n";
}

// The program stops while an answer to another program's invitation is stored. Its series
// lies in that zone, with dates in every month of twenty years: writing the answer to send it
// works those weeks out again, and the stop cuts it there. The answer is neither sent nor kept.
TEST_F(InvitationsTest, AnAnswerStoppedWhileItIsStoredIsTakenBack) {
  std::string dates;
  for (int year = 2026; year < 2046; ++year) {
    for (unsigned month = 1; month <= 12; ++month) {
      dates += (dates.empty() ? "" : ",") +
               date::format("%Y%m20T100000", date::sys_days{date::year{year} / month / 1});
    }
  }
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n" + alternating_zone("Tour à tour") +
      "BEGIN:VEVENT\r\nUID:stopped@x\r\nDTSTART;TZID=Tour à tour:20250320T100000\r\n"
      "DURATION:PT1H\r\nRDATE;TZID=Tour à tour:" +
      dates +
      "\r\nSUMMARY:Comité\r\nORGANIZER;CN=Alice:mailto:alice@example.org\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" +
      me() + "\r\nSEQUENCE:2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const Json where = deliver_calendar("alice@example.org", ics);
  const std::size_t before = smtp_->received().size();

  StopOnceStored events;
  std::promise<std::string> outcome;
  respond_invitation({app.engine, pool, events, events.stop()}, "a1", where["folder"], 1,
                     "ACCEPTED", [&outcome](Settled<Json> answer) {
                       try {
                         answer();
                         outcome.set_value("answered");
                       } catch (const Stopped&) {
                         outcome.set_value("stopped");
                       } catch (const std::exception& e) {
                         outcome.set_value(e.what());
                       }
                     });
  auto answered = outcome.get_future();
  {
    const testsupport::WaitLimit limit("the answer stopped once stored");
    answered.wait();
  }
  ASSERT_EQ(answered.get(), "stopped") << "the stop did not cut the answer while it was written";
  EXPECT_TRUE(load_calendar().empty()) << "the answer the organizer never got was kept";
  const auto info = call("invitation", where);
  EXPECT_EQ(info.value["myStatus"], "NEEDS-ACTION");
  EXPECT_EQ(info.value["inAgenda"], false);
  EXPECT_EQ(smtp_->received().size(), before);
}

// Another program's series update: the series and its moved occurrence in one calendar
// object, in either order. Accepted, the agenda shows what the organizer planned, each
// occurrence once and the moved one at its new time; the answer carries both. The organizer's
// cancellation of one occurrence, moved or not, takes that occurrence alone.
TEST_F(InvitationsTest, ASeriesWithAMovedOccurrenceIsAnsweredAndStoredWhole) {
  const auto vevent = [this](const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:lot@autre\r\n" + lines +
           "ORGANIZER;CN=Alice:mailto:alice@example.org\r\n"
           "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" +
           me() + "\r\nEND:VEVENT\r\n";
  };
  const auto calendar = [](const std::string& method, const std::string& events) {
    return "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda//EN\r\nVERSION:2.0\r\nMETHOD:" + method +
           "\r\n" + events + "END:VCALENDAR\r\n";
  };
  const std::string series = vevent(
      "SEQUENCE:1\r\nDTSTART;TZID=Europe/Paris:20250317T090000\r\n"
      "DTEND;TZID=Europe/Paris:20250317T100000\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Point\r\n");
  const std::string moved = vevent(
      "SEQUENCE:1\r\nRECURRENCE-ID;TZID=Europe/Paris:20250331T090000\r\n"
      "DTSTART;TZID=Europe/Paris:20250401T140000\r\nDTEND;TZID=Europe/Paris:20250401T150000\r\n"
      "SUMMARY:Point (déplacé)\r\n");
  const auto agenda = [this] {
    std::vector<std::string> starts;
    const auto answer = call("cal_between", {{"from", 1740787200000}, {"to", 1746057600000}});
    for (const Json& occurrence : answer.value) starts.push_back(occurrence["start"]);
    return starts;
  };
  for (const bool series_first : {true, false}) {
    SCOPED_TRACE(series_first ? "series first" : "moved occurrence first");
    fs::remove(calendar_file_path());
    Json where = deliver_calendar(
        "alice@example.org", calendar("REQUEST", series_first ? series + moved : moved + series));
    const auto info = call("invitation", where);
    ASSERT_TRUE(info.ok) << info.value;
    EXPECT_EQ(info.value["event"]["summary"], "Point");
    EXPECT_EQ(info.value["event"]["rrule"], "FREQ=WEEKLY;COUNT=4");
    const std::size_t before = smtp_->received().size();
    where["partstat"] = "ACCEPTED";
    const auto answer = call("respond_invitation", where);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(agenda(), (std::vector<std::string>{"2025-03-17T08:00:00Z", "2025-03-24T08:00:00Z",
                                                  "2025-04-01T12:00:00Z", "2025-04-07T07:00:00Z"}));
    const Json read = read_with_icalendar(next_mail(before).data);
    ASSERT_EQ(read.size(), 4u) << read;  // both events, inline and attached
    for (const Json& part : read) {
      EXPECT_EQ(part["method"], "REPLY");
      EXPECT_EQ(part["attendees"], Json::array({"mailto:" + me() + "|ACCEPTED"}));
    }
  }

  // An older revision of the moved occurrence, sent again with the series, leaves it moved.
  Json older = deliver_calendar(
      "alice@example.org",
      calendar("REQUEST",
               series + vevent("SEQUENCE:0\r\nRECURRENCE-ID;TZID=Europe/Paris:20250331T090000\r\n"
                               "DTSTART;TZID=Europe/Paris:20250402T140000\r\nSUMMARY:Point\r\n")));
  older["partstat"] = "ACCEPTED";
  ASSERT_TRUE(call("respond_invitation", older).ok);
  EXPECT_EQ(agenda(), (std::vector<std::string>{"2025-03-17T08:00:00Z", "2025-03-24T08:00:00Z",
                                                "2025-04-01T12:00:00Z", "2025-04-07T07:00:00Z"}));

  const std::size_t mails = smtp_->received().size();
  for (const auto& [cancelled, left] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"RECURRENCE-ID;TZID=Europe/Paris:20250331T090000\r\n",
            {"2025-03-17T08:00:00Z", "2025-03-24T08:00:00Z", "2025-04-07T07:00:00Z"}},
           {"RECURRENCE-ID;TZID=Europe/Paris:20250324T090000\r\n",
            {"2025-03-17T08:00:00Z", "2025-04-07T07:00:00Z"}}}) {
    SCOPED_TRACE(cancelled);
    Json where = deliver_calendar(
        "alice@example.org",
        calendar("CANCEL",
                 vevent("SEQUENCE:2\r\nSTATUS:CANCELLED\r\n" + cancelled +
                        "DTSTART;TZID=Europe/Paris:20250401T140000\r\nSUMMARY:Point\r\n")));
    where["partstat"] = "DECLINED";
    const auto answer = call("respond_invitation", where);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(agenda(), left);
  }
  EXPECT_EQ(smtp_->received().size(), mails);
}

}  // namespace
}  // namespace ovmail::calendar
