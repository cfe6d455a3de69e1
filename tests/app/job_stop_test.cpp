// A job stopped while its work runs on an account: the work it posted reads nothing the job
// freed (this binary runs under ASan and TSan in scripts/test), the job ends within a second,
// and the account's next command works on a new connection.
#include <date/date.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "calendar/event.h"
#include "calendar/flipping_zone.h"
#include "calendar/store.h"
#include "core/files.h"
#include "mail/rules.h"
#include "settings/store.h"
#include "support/call_command.h"
#include "support/fake_host.h"
#include "support/fake_http_server.h"
#include "support/fake_imap_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"
#include "support/wait_limit.h"

namespace ovmail::app {
namespace {

using namespace std::chrono_literals;
using testsupport::Conversation;
using testsupport::FakeImapServer;

// A stop reaches the work it stops within this, far inside every deadline of that work (20 s at
// the least): only a stop that waits a deadline out passes it, however busy the machine.
constexpr auto kPromptly = 10s;

// Up to the selection of the INBOX, which holds one message.
Conversation selected_inbox(Conversation rest) {
  Conversation script = {testsupport::greeting(),
                         "C: A1 LOGIN \"me\" \"secret\"",
                         "S: A1 OK Logged in",
                         "C: A2 SELECT \"INBOX\"",
                         "S: * 1 EXISTS",
                         "S: * OK [UIDNEXT 2] Predicted next UID",
                         "S: A2 OK [READ-WRITE] Select completed"};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

// The account's next command, on a connection of its own: marks message 1 read.
const Conversation kNextCommand =
    selected_inbox({"C: A3 UID STORE 1 +FLAGS.SILENT (\\Seen)", "S: A3 OK Store completed"});

// Waits until `check()` holds, for ten seconds at most.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 1000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until the server has received a line beginning with `prefix`.
bool received(const FakeImapServer& server, const std::string& prefix) {
  return eventually([&] {
    const auto lines = server.received();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  });
}

// Tells when a file has been read whole and closed: the work on what it read is under way,
// however fast or slow the machine is.
class FileRead {
 public:
  explicit FileRead(const std::filesystem::path& path)
      : m_events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(m_events.get(), path.c_str(), IN_CLOSE_NOWRITE), 0) << path;
  }
  // Waits until it was, for the tests' shared limit at most.
  bool wait() const {
    pollfd ready{m_events.get(), POLLIN, 0};
    const auto limit = std::chrono::milliseconds(testsupport::kWaitLimit).count();
    return ::poll(&ready, 1, static_cast<int>(limit)) == 1;
  }

 private:
  FileDescriptor m_events;
};

class JobStop : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    testsupport::TestCa::shared();
    settings::settings_store().forget();
  }
  void TearDown() override {
    app.jobs.stop();
    EXPECT_TRUE(app.jobs.join(std::chrono::steady_clock::now() + Jobs::kGrace));
    pool.stop();
    pool.join();
    settings::settings_store().forget();
    TempHomeTest::TearDown();
  }

  void use_server(const FakeImapServer& server) {
    app.engine.rebuild({testsupport::test_account(server.port())}, {});
  }

  // Runs the command until it has read the calendar file, then stops the program while it
  // works on its lines and zones: its answer, which comes within the stop's grace period.
  testsupport::CommandAnswer stopped_once_under_way(const std::string& command, const Json& args) {
    const FileRead calendar_read(calendar::calendar_file_path());
    auto answered = testsupport::start_command(host, app, command, args);
    EXPECT_TRUE(calendar_read.wait()) << command << " never read the calendar";
    EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout) << command << " ended at once";
    app.jobs.stop();
    pool.stop();
    const testsupport::WaitLimit limit(command + " after the program's stop", Jobs::kGrace);
    return answered.get();
  }

  // The account's next command answers, on the new connection.
  void next_command_works() {
    const auto answer = testsupport::call_command(
        host, app, "set_flags",
        {{"account", "a1"}, {"folder", "INBOX"}, {"uids", {1}}, {"flag", "seen"}, {"on", true}},
        30s);
    EXPECT_TRUE(answer.ok) << answer.value;
  }

  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  App app{host, pool};
};

// One FLAG rule on the inbox for subjects holding "facture".
void store_flag_rule() {
  settings::update_settings([](settings::Settings& s) {
    settings::Rule rule;
    rule.id = "r1";
    rule.name = "Factures";
    rule.scope = "INBOX";
    rule.conditions = {{"SUBJECT", "CONTAINS", "facture"}};
    rule.action = "FLAG";
    s.rules = {rule};
  });
}

// A FLAG rule's UID STORE stalls on the server; the job that runs it (the watcher, a sort) is
// stopped once the STORE is on the wire.
TEST_F(JobStop, WhileARulesStoreIsOnTheWire) {
  FakeImapServer server(
      {selected_inbox({"C: A3 UID STORE 1 +FLAGS.SILENT (\\Flagged)", "STALL"}), kNextCommand});
  use_server(server);
  store_flag_rule();
  mail::Summary summary;
  summary.uid = 1;
  summary.subject = "Votre facture";
  summary.fromAddress = "compta@example.org";

  std::promise<std::string> outcome;
  JobHandle job = app.job_starter.start("rules", [&](const mail::JobContext& context) {
    try {
      const auto handled = mail::apply_rules(context, "a1", "INBOX", "INBOX", {summary}, {});
      outcome.set_value(std::to_string(handled.size()) + " handled");
    } catch (const Stopped&) {
      outcome.set_value("stopped");
    }
  });
  ASSERT_TRUE(received(server, "A3 UID STORE")) << "the rule's STORE never reached the server";
  job.stop();
  EXPECT_TRUE(job.wait(kPromptly)) << "the stopped job still runs";
  EXPECT_EQ(outcome.get_future().get(), "stopped");
  next_command_works();
  EXPECT_TRUE(server.mismatches().empty());
}

// An AI summary's fetch of the message stalls on the server; the request is cancelled, or the
// program quits, once the FETCH is on the wire.
TEST_F(JobStop, WhileAnAiFetchOfTheMessageRuns) {
  // The model is never reached: the request stops while it reads the message.
  testsupport::FakeHttpServer model(testsupport::FakeHttpAnswer::text(200, "{}"), {.tls = false});
  const Json ai = {{"provider", "ollama"}, {"claudeKey", ""},   {"claudeModel", ""},
                   {"openaiKey", ""},      {"openaiModel", ""}, {"ollamaUrl", model.url("/")},
                   {"ollamaModel", ""},    {"style", ""}};
  ASSERT_TRUE(testsupport::call_command(host, app, "ai_settings_save", {{"ai", ai}}).ok);

  struct Case {
    const char* name;
    std::function<void(App&)> stop;
  };
  const Case cases[] = {
      {"the request is cancelled",
       [this](App& a) {
         ASSERT_TRUE(testsupport::call_command(host, a, "ai_cancel", {{"requestId", "r1"}}).ok);
       }},
      {"the program quits", [](App& a) { a.jobs.stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(
        {selected_inbox({"C: A3 UID FETCH 1 (UID BODY.PEEK[])", "STALL"}), kNextCommand});
    use_server(server);
    auto answered = testsupport::start_command(
        host, app, "ai_summarize",
        {{"requestId", "r1"}, {"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}});
    ASSERT_TRUE(received(server, "A3 UID FETCH")) << "the message's FETCH never reached the server";
    c.stop(app);
    ASSERT_EQ(answered.wait_for(kPromptly), std::future_status::ready)
        << "the stopped request still runs";
    EXPECT_FALSE(answered.get().ok);
    EXPECT_TRUE(app.jobs.join(std::chrono::steady_clock::now() + kPromptly));
    next_command_works();
    EXPECT_TRUE(server.mismatches().empty());
    EXPECT_TRUE(model.requests().empty());
  }
}

// The account is removed while its rules read a hung server and an AI request for it waits on
// its model: both end within a second, and the server sees the connection go.
TEST_F(JobStop, RemovingTheAccountEndsItsRulesAndItsAiRequest) {
  testsupport::FakeHttpAnswer silent;
  silent.silent = true;
  testsupport::FakeHttpServer model(silent, {.tls = false});
  const Json ai = {{"provider", "ollama"}, {"claudeKey", ""},   {"claudeModel", ""},
                   {"openaiKey", ""},      {"openaiModel", ""}, {"ollamaUrl", model.url("/")},
                   {"ollamaModel", ""},    {"style", ""}};
  ASSERT_TRUE(testsupport::call_command(host, app, "ai_settings_save", {{"ai", ai}}).ok);
  store_flag_rule();
  FakeImapServer server({selected_inbox({"C: A3 *", "STALL"})});
  use_server(server);

  auto written = testsupport::start_command(host, app, "ai_write",
                                            {{"req",
                                              {{"requestId", "w1"},
                                               {"account", "a1"},
                                               {"instruction", "Remercie"},
                                               {"to", ""},
                                               {"subject", ""},
                                               {"draft", ""},
                                               {"hasSignature", false}}}});
  auto sorted = testsupport::start_command(host, app, "rules_apply_now", Json::object());
  ASSERT_TRUE(received(server, "A3 ")) << "the rules' read never reached the server";
  ASSERT_TRUE(eventually([&] { return !model.requests().empty(); }))
      << "the AI request never reached the model";

  ASSERT_TRUE(testsupport::call_command(host, app, "account_delete", {{"id", "a1"}}).ok);
  ASSERT_EQ(sorted.wait_for(kPromptly), std::future_status::ready)
      << "the rules still run after the account went";
  ASSERT_EQ(written.wait_for(kPromptly), std::future_status::ready)
      << "the AI request still runs after the account went";
  EXPECT_EQ(sorted.get().value, "Compte inconnu");
  EXPECT_FALSE(written.get().ok);
  EXPECT_TRUE(server.wait_until_ended(1, kPromptly));
  EXPECT_TRUE(server.mismatches().empty());
}

// The account is removed while a sort's rule, or a command, waits on the server: each answers
// as work for an account that is gone.
TEST_F(JobStop, WorkCutByTheAccountsRemovalAnswersAsForAnUnknownAccount) {
  store_flag_rule();
  // The inbox's one message, which the rule takes.
  Conversation invoice = {
      "C: A3 FETCH *",
      "S: * 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 "
      "ENVELOPE (NIL \"Votre facture\" ((\"Compta\" NIL \"compta\" \"x.fr\")) NIL NIL NIL NIL "
      "NIL NIL NIL) BODY[HEADER.FIELDS (CONTENT-TYPE)] {2}",
      "S: ", "S: )", "S: A3 OK Fetch completed"};
  invoice.insert(invoice.end(), {"C: A4 UID STORE 1 +FLAGS.SILENT (\\Flagged)", "STALL"});
  struct Case {
    const char* name;
    Conversation script;
    std::string stalled;  // the command the server never answers
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"the rule's action of a sort", selected_inbox(invoice), "A4 UID STORE", "rules_apply_now",
       Json::object()},
      {"a command",
       selected_inbox({"C: A3 UID STORE 1 +FLAGS.SILENT (\\Seen)", "STALL"}),
       "A3 UID STORE",
       "set_flags",
       {{"account", "a1"}, {"folder", "INBOX"}, {"uids", {1}}, {"flag", "seen"}, {"on", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server({c.script});
    use_server(server);
    auto answered = testsupport::start_command(host, app, c.command, c.args);
    ASSERT_TRUE(received(server, c.stalled)) << "the work never reached the server";
    ASSERT_TRUE(testsupport::call_command(host, app, "account_delete", {{"id", "a1"}}).ok);
    ASSERT_EQ(answered.wait_for(kPromptly), std::future_status::ready)
        << "the work still runs after the account went";
    const auto answer = answered.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Compte inconnu");
    EXPECT_TRUE(server.mismatches().empty());
  }
}

// The program stops while a view of three centuries works out zones whose 1,000 rules each
// change the offset on every day, for ten weekly series in each, each from its own year (the
// weeks of seconds a series, minutes to the end): the view ends within the stop's grace period.
TEST_F(JobStop, WhileAViewWorksOutZonesThatChangeEveryDay) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  for (int i = 0; i < 6; ++i) {
    const std::string tzid = "Chaque jour " + std::to_string(i);
    text += calendar::testing::flipping_zone(tzid, 1'000);
    for (int k = 0; k < 10; ++k) {
      text += "BEGIN:VEVENT\r\nUID:f" + std::to_string(i * 10 + k) + "\r\nDTSTART;TZID=" + tzid +
              ":" + std::to_string(1970 + 25 * k) +
              "0301T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n";
    }
  }
  create_private_dirs(calendar::calendar_file_path().parent_path());
  write_file_atomic(calendar::calendar_file_path(), text + "END:VCALENDAR\r\n");

  const auto answer = stopped_once_under_way(
      "cal_between", {{"from", 0}, {"to", 9'000'000'000'000}});  // 1970 to 2255
  EXPECT_FALSE(answer.ok);
}

// A calendar of thirty zones whose 1,000 rules each change the offset on every day, each zone
// with single events in four seasons of 300 years: reading it works out 36,000 zone weeks (many
// seconds).
std::string calendar_of_heavy_zones() {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  for (int i = 0; i < 30; ++i) {
    const std::string tzid = "Chaque jour " + std::to_string(i);
    text += calendar::testing::flipping_zone(tzid, 1'000);
    for (int year = 1750; year < 2050; ++year) {
      for (const char* season : {"0301", "0601", "0901", "1201"}) {
        const std::string uid = std::to_string(i) + "-" + std::to_string(year) +
                                (season[1] == '3' ? std::string() : std::string("-") + season);
        text += "BEGIN:VEVENT\r\nUID:f" + uid + "\r\nDTSTART;TZID=" + tzid + ":" +
                std::to_string(year) + season +
                "T100000\r\nDURATION:PT1H\r\nSUMMARY:Revue\r\nEND:VEVENT\r\n";
      }
    }
  }
  return text + "END:VCALENDAR\r\n";
}

// A new event, as the page saves it.
Json new_event() {
  calendar::Event event;
  event.summary = "Nouvelle";
  event.start = calendar::Instant{date::sys_days{date::year{2025} / 3 / 14}};
  event.end = event.start + 1h;
  event.status = "CONFIRMED";
  return calendar::event_to_json(event);
}

struct CalendarCommand {
  const char* command;
  Json args;
};

class JobStopReadingACalendar : public JobStop,
                                public ::testing::WithParamInterface<CalendarCommand> {};

// The program stops while an event is opened or saved in that calendar: the command ends
// within the stop's grace period, as a view does, and the calendar is left as it was.
TEST_P(JobStopReadingACalendar, EndsWithinTheGracePeriodAndChangesNothing) {
  const std::string text = calendar_of_heavy_zones();
  create_private_dirs(calendar::calendar_file_path().parent_path());
  write_file_atomic(calendar::calendar_file_path(), text);
  EXPECT_FALSE(stopped_once_under_way(GetParam().command, GetParam().args).ok);
  EXPECT_TRUE(read_file(calendar::calendar_file_path()) == text) << "the calendar changed";
}

INSTANTIATE_TEST_SUITE_P(
    OpenedOrSaved, JobStopReadingACalendar,
    ::testing::Values(CalendarCommand{"cal_event",
                                      {{"uid", "f29-2049"}, {"recurrenceId", nullptr}}},
                      CalendarCommand{"cal_save", {{"event", new_event()}, {"notify", false}}}),
    [](const ::testing::TestParamInfo<CalendarCommand>& info) {
      return std::string(info.param.command);
    });

// The final "backup-progress" event of each account, by account; waits until `count` came.
std::map<std::string, Json> final_backup_events(testsupport::FakeHost& host, std::size_t count) {
  std::map<std::string, Json> finals;
  for (int i = 0; i < 1000; ++i) {
    finals.clear();
    for (const auto& delivery : host.deliveries()) {
      if (delivery.event != "backup-progress") continue;
      const Json payload = parse_json(delivery.payload).value_or(Json());
      if (payload.contains("finished") && !payload["finished"].is_null()) {
        finals[payload.value("account", "")] = payload;
      }
    }
    if (finals.size() >= count) break;
    std::this_thread::sleep_for(10ms);
  }
  return finals;
}

// backup_cancel stops every export and restore that runs, and none that starts after it.
TEST_F(JobStop, ABackupCancelStopsTheRunsUnderWayOnly) {
  const Conversation listed_nothing = {testsupport::greeting(),   "C: A1 LOGIN \"me\" \"secret\"",
                                       "S: A1 OK Logged in",      "C: A2 LIST *",
                                       "S: A2 OK List completed", "C: A3 LOGOUT",
                                       "S: * BYE Logging out",    "S: A3 OK Logout completed"};
  const Conversation stalled_list = {testsupport::greeting(), "C: A1 LOGIN \"me\" \"secret\"",
                                     "S: A1 OK Logged in", "C: A2 LIST *", "STALL"};
  FakeImapServer exported({stalled_list, listed_nothing});
  FakeImapServer restored({stalled_list});
  app.engine.rebuild({testsupport::test_account(exported.port(), "a1"),
                      testsupport::test_account(restored.port(), "a2")},
                     {});
  const auto source = home / "sauvegarde";
  std::filesystem::create_directories(source);
  std::ofstream(source / "INBOX.mbox") << "From a@x.fr Sat Jan  1 00:00:00 2000\nSubject: x\n\nx\n";

  const Json backup = {{"accounts", {"a1"}}, {"dest", (home / "dest").string()}};
  ASSERT_TRUE(testsupport::call_command(host, app, "backup_start", backup).ok);
  ASSERT_TRUE(
      testsupport::call_command(host, app, "restore_start",
                                {{"items", {{{"dir", source.string()}, {"account", "a2"}}}}})
          .ok);
  ASSERT_TRUE(received(exported, "A2 LIST")) << "the export never listed its folders";
  ASSERT_TRUE(received(restored, "A2 LIST")) << "the restore never listed its folders";
  ASSERT_TRUE(testsupport::call_command(host, app, "backup_cancel", Json::object()).ok);
  const auto stopped = final_backup_events(host, 2);
  ASSERT_EQ(stopped.size(), 2u) << "an export or a restore still runs after the cancel";
  EXPECT_TRUE(exported.wait_until_ended(1, kPromptly));
  EXPECT_TRUE(restored.wait_until_ended(1, kPromptly));

  // A backup started after the cancel runs to its end.
  host.run_on_main([] {});
  const std::size_t before = host.deliveries().size();
  ASSERT_TRUE(testsupport::call_command(host, app, "backup_start", backup).ok);
  Json later;
  for (int i = 0; i < 1000 && later.is_null(); ++i) {
    const auto deliveries = host.deliveries();
    for (std::size_t k = before; k < deliveries.size(); ++k) {
      const Json payload = parse_json(deliveries[k].payload).value_or(Json());
      if (deliveries[k].event == "backup-progress" &&
          !payload.value("finished", Json()).is_null()) {
        later = payload;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(later.is_null()) << "the later backup never ended";
  EXPECT_EQ(later["finished"], "0 message(s) dans 0 dossier(s)");
  EXPECT_EQ(later["error"], false);
  EXPECT_TRUE(exported.mismatches().empty());
}

}  // namespace
}  // namespace ovmail::app
