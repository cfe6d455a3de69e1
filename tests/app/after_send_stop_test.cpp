// The program stopped right after "Message envoyé": the work that follows an accepted mail (its
// Sent copy, the answered mark, the draft's removal) against a real Dovecot 50 ms away each way
// and a real SMTP server. Whenever the stop comes, with the IMAP server reachable or not, the
// mail ends with one Sent copy, the answered mark and no draft once the program has ended or
// started again, and it was received once. A link lost for a while is tried again while the
// program runs, two programs on one data folder never both run a follow-up, and a record finds
// nothing on the server but the mail whose Message-ID is its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "core/files.h"
#include "core/log.h"
#include "message/after_send.h"
#include "settings/store.h"
#include "support/call_command.h"
#include "support/delay_proxy.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/memory.h"
#include "support/smtp_server.h"
#include "support/temp_home.h"
#include "support/test_ca.h"
#include "support/wait_limit.h"

namespace fs = std::filesystem;

namespace ovmail::app {
namespace {

using namespace std::chrono_literals;
using testsupport::SmtpServer;
using Mode = testsupport::SmtpServerOptions::Mode;

// One run of the program: started as both programs start, stopped as both stop once their main
// loop has returned.
struct Program {
  Program() {
    settings::settings_store().forget();
    start_backend(app);
  }
  ~Program() { stop(); }

  testsupport::CommandAnswer call(const std::string& command, const Json& args) {
    return testsupport::call_command(host, app, command, args);
  }
  void stop(std::chrono::milliseconds after_send_grace = kAfterSendGrace) {
    if (stopped) return;
    stopped = true;
    testsupport::within(
        "the program's stop",
        [&] { stop_background(app, 0, std::chrono::milliseconds(Jobs::kGrace), after_send_grace); },
        kAfterSendGrace + 10s);
  }

  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  App app{host, pool};
  bool stopped = false;
};

// Waits until `check()` holds, for the tests' shared limit at most.
bool eventually(const std::function<bool()>& check) {
  const auto limit = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The follow-ups waiting in the data folder.
std::size_t kept_records() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(message::AfterSend::folder(), error)) {
    if (entry.path().extension() == ".record") ++count;
  }
  // A folder that cannot be read (no descriptor left) is not empty.
  if (error && error != std::errc::no_such_file_or_directory) return SIZE_MAX;
  return count;
}

class AfterSendStop : public testsupport::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    testsupport::TestCa::shared();
    imap_ = new testsupport::Dovecot({.special_use = {{"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}}});
  }
  static void TearDownTestSuite() { delete imap_; }
  void TearDown() override {
    settings::settings_store().forget();
    TempHomeTest::TearDown();
  }

  // A mailbox of its own, with a message to answer, reached through a link `delay` each way;
  // the account is saved as the settings window saves it.
  void use_mailbox(const std::string& name, Program& program,
                   std::chrono::milliseconds delay = 50ms) {
    user = name;
    imap_->add_user(user, "secret");
    imap_->add_folder(user, "Sent");
    imap_->add_folder(user, "Drafts");
    imap_->add_messages(
        user, "INBOX",
        {{testsupport::simple_message("Alice <alice@example.net>", user + "@example.org",
                                      "Question", "?", 1'700'000'000),
          1'700'000'000, "S"}});
    link = std::make_unique<testsupport::DelayProxy>(imap_->port(), delay);
    smtp = std::make_unique<SmtpServer>(
        testsupport::SmtpServerOptions{.mode = Mode::Plain, .user = user, .hold = true});
    const Json form = {{"id", ""},
                       {"name", "Perso"},
                       {"email", user + "@example.org"},
                       {"displayName", ""},
                       {"username", user},
                       {"password", "secret"},
                       {"imapHost", "localhost"},
                       {"imapPort", link->port()},
                       {"imapSsl", true},
                       {"smtpHost", "localhost"},
                       {"smtpPort", smtp->port()},
                       {"smtpSecurity", "NONE"},
                       {"signature", ""},
                       {"colorIndex", 0}};
    const auto saved = program.call("account_save", {{"account", form}});
    ASSERT_TRUE(saved.ok) << saved.value;
    account = saved.value.get<std::string>();
  }

  // A reply with an attachment of `size` bytes (none for 0), saved as a draft first.
  Json saved_reply(Program& program, std::size_t size) {
    Json draft = {{"account", account},
                  {"to", {"Alice <alice@example.net>"}},
                  {"cc", Json::array()},
                  {"bcc", Json::array()},
                  {"subject", "Re: Question"},
                  {"html", "<p>Réponse</p>"},
                  {"attachments", Json::array()},
                  {"messageId", "<" + user + "@orvelo-mail>"},
                  {"replyOf", {{"folder", "INBOX"}, {"uid", 1}}}};
    if (size > 0) {
      std::string bytes(size, '\0');
      std::mt19937 random(7);
      for (char& c : bytes) c = static_cast<char>(random());
      write_file_atomic(home / "annexe.bin", bytes);
      draft["attachments"] = {{{"kind", "file"}, {"path", (home / "annexe.bin").string()}}};
    }
    const auto saved = program.call("save_draft", {{"draft", draft}});
    EXPECT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(stored("Drafts").size(), 1u);
    return draft;
  }

  // The files of a folder as the server keeps them.
  std::vector<fs::path> stored(const std::string& folder) const {
    std::vector<fs::path> files;
    for (const char* sub : {"new", "cur"}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(imap_->maildir(user, folder) / sub, error)) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  bool answered() const {
    const auto inbox = stored("INBOX");
    return inbox.size() == 1 && inbox[0].filename().string().ends_with("RS");
  }

  void expect_all_done(const char* when) const {
    SCOPED_TRACE(when);
    EXPECT_EQ(stored("Sent").size(), 1u);
    EXPECT_TRUE(stored("Drafts").empty());
    EXPECT_TRUE(answered());
    EXPECT_EQ(kept_records(), 0u);
    EXPECT_EQ(smtp->received().size(), 1u);
  }

  // Sends the draft; `meanwhile` runs while the SMTP server holds the message, before its
  // acceptance and so before any step of the follow-up.
  void send(Program& program, const Json& draft, const std::function<void()>& meanwhile) {
    auto answer =
        testsupport::start_command(program.host, program.app, "send_mail", {{"draft", draft}});
    if (!smtp->wait_holding()) {
      FAIL() << "the SMTP server got nothing: "
             << testsupport::get_within("the answer of send_mail", answer).value;
    }
    meanwhile();
    smtp->release();
    const auto answered = testsupport::get_within("the answer of send_mail", answer);
    ASSERT_TRUE(answered.ok) << answered.value;
  }

  // A first run of the program: the saved reply sent, the IMAP link broken by `breaking` (when
  // given) while the SMTP server holds the mail, then the stop `stop_after` after the answer.
  // With the link broken nothing could be done, and all of it waits in the data folder.
  void first_run(const std::string& name, void (testsupport::DelayProxy::*breaking)(),
                 std::chrono::milliseconds stop_after = 0ms, std::size_t attachment = 0,
                 std::chrono::milliseconds after_send_grace = kAfterSendGrace) {
    Program first;
    use_mailbox(name, first);
    const Json draft = saved_reply(first, attachment);
    send(first, draft, [&] {
      if (breaking) ((*link).*breaking)();
    });
    std::this_thread::sleep_for(stop_after);
    first.stop(after_send_grace);
    if (breaking) {
      EXPECT_TRUE(stored("Sent").empty());
      EXPECT_EQ(stored("Drafts").size(), 1u);
      EXPECT_EQ(kept_records(), 1u);
    }
  }

  // The program started again finishes what is left, storing nothing twice.
  void start_again() {
    Program again;
    // The record goes once the last step is over.
    EXPECT_TRUE(eventually([] { return kept_records() == 0; }));
    again.stop();
    expect_all_done("once the program has started again");
  }

  static inline testsupport::Dovecot* imap_ = nullptr;
  std::unique_ptr<SmtpServer> smtp;
  std::unique_ptr<testsupport::DelayProxy> link;
  std::string user;
  std::string account;
};

struct StopCase {
  const char* name;
  std::chrono::milliseconds stop_after;  // from the answer to the stop
  bool unreachable;                      // the IMAP server out of reach from the answer on
  std::size_t attachment = 0;
};

class AfterSendStopAt : public AfterSendStop, public ::testing::WithParamInterface<StopCase> {};

TEST_P(AfterSendStopAt, LeavesOneSentCopyAndNoDraft) {
  const StopCase& c = GetParam();
  if (c.unreachable) {
    // Nothing could be done: all of it waits in the data folder, the mail's bytes with it.
    first_run(c.name, &testsupport::DelayProxy::cut, c.stop_after, c.attachment);
    link->restore();
  } else {
    first_run(c.name, nullptr, c.stop_after, c.attachment);
    expect_all_done("once the program has ended");
  }
  start_again();
  if (c.attachment > 0) {
    // The copy is the mail as it left.
    const auto sent = stored("Sent");
    ASSERT_EQ(sent.size(), 1u);
    std::string copy = read_file(sent[0]).value_or("");
    std::string received = smtp->received().at(0).data;
    std::erase(copy, '\r');
    std::erase(received, '\r');
    EXPECT_GT(copy.size(), 8'000'000u);
    EXPECT_TRUE(copy == received);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, AfterSendStopAt,
    ::testing::Values(StopCase{"now", 0ms, false}, StopCase{"after50ms", 50ms, false},
                      StopCase{"after200ms", 200ms, false}, StopCase{"after1s", 1000ms, false},
                      StopCase{"cutnow", 0ms, true}, StopCase{"cut50ms", 50ms, true},
                      StopCase{"cut200ms", 200ms, true}, StopCase{"cut1s", 1000ms, true},
                      StopCase{"big", 0ms, false, 6'000'000},
                      StopCase{"bigcut", 0ms, true, 6'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

// A run ended after storing the Sent copy and before its record changed (killed, say): the
// next start finds the copy by its Message-ID and stores no second one.
TEST_F(AfterSendStop, ACopyStoredBeforeTheEndIsNotStoredTwice) {
  first_run("deja", &testsupport::DelayProxy::cut);
  imap_->add_messages(user, "Sent", {{smtp->received().at(0).data, 1'700'000'100, "S"}});
  link->restore();
  start_again();
}

// A server that takes the connection and never answers holds the stop no longer than the
// follow-up's grace (2 s here): the stop ends while the server is still held, the work waiting
// in the data folder, and the next start does it. The server is held 15 s, the grace's bound
// being 20 s: a stop that waited past its grace would see the server answer and finish the work.
TEST_F(AfterSendStop, ASilentServerHoldsTheStopNoLongerThanItsGrace) {
  constexpr auto kHold = 15s;
  {
    Program first;
    use_mailbox("muet", first);
    const Json draft = saved_reply(first, 0);
    send(first, draft, [&] { link->silence(); });
    std::mutex lock;
    std::condition_variable ended;
    bool stopped = false;
    bool answered = false;
    std::thread holder([&] {
      std::unique_lock held(lock);
      if (!ended.wait_for(held, kHold, [&] { return stopped; })) {
        answered = true;
        link->answer_held();
      }
    });
    first.stop(2s);
    {
      std::lock_guard held(lock);
      stopped = true;
      ended.notify_all();
    }
    holder.join();
    EXPECT_FALSE(answered) << "the stop outlasted its grace";
    EXPECT_EQ(kept_records(), 1u);
    EXPECT_TRUE(stored("Sent").empty());
    EXPECT_EQ(stored("Drafts").size(), 1u);
  }
  link->restore();
  start_again();
}

// The link lost while the mail leaves and back 2 s later: the program, still running, stores
// the Sent copy, marks the message answered and removes the draft once the server answers.
TEST_F(AfterSendStop, ALinkBackWhileTheProgramRunsFinishesTheWork) {
  const fs::path log = home / "journal";
  set_log_file(log, 1 << 20);
  Program program;
  use_mailbox("retour", program);
  const Json draft = saved_reply(program, 0);
  send(program, draft, [&] { link->cut(); });
  // The link's loss was met: the work waits for the server.
  EXPECT_TRUE(eventually([&] {
    return read_file(log).value_or("").find("after send of <retour@orvelo-mail> kept") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(2s);
  link->restore();
  EXPECT_TRUE(eventually([&] {
    return kept_records() == 0 && stored("Sent").size() == 1 && stored("Drafts").empty() &&
           answered();
  }));
  program.stop();
  expect_all_done("once the server came back");
}

// With no try of its own due for an hour, the work a lost link left is done as soon as a
// command of the account reaches the server again.
TEST_F(AfterSendStop, ACommandThatReachesTheServerAgainFinishesTheWork) {
  const fs::path log = home / "journal";
  set_log_file(log, 1 << 20);
  Program program;
  program.app.after_send.retry_pauses = {1h, 1h};
  use_mailbox("commande", program);
  // The command after the link's return reaches the server at once.
  program.app.engine.slot(account)->limits.backoff = 0ms;
  const Json draft = saved_reply(program, 0);
  send(program, draft, [&] { link->cut(); });
  EXPECT_TRUE(eventually([&] {
    return read_file(log).value_or("").find("after send of <commande@orvelo-mail> kept") !=
           std::string::npos;
  }));
  link->restore();
  const auto listed = program.call("folders", {{"account", account}});
  EXPECT_TRUE(listed.ok) << listed.value;
  EXPECT_TRUE(eventually([&] {
    return kept_records() == 0 && stored("Sent").size() == 1 && stored("Drafts").empty() &&
           answered();
  }));
  program.stop();
  expect_all_done("once a command reached the server");
}

// A server that takes the login but whose link breaks under the Sent copy's upload: the
// connection each try makes itself is no news of the server, and the next try waits its pause
// (an hour here) instead of following at once, again and again. Only a hurry fails the check:
// a try that follows at once is logged within the second watched.
TEST_F(AfterSendStop, ATryThatConnectsItselfDoesNotHurryTheNext) {
  const fs::path log = home / "journal";
  set_log_file(log, 1 << 20);
  Program program;
  program.app.after_send.retry_pauses = {1h, 1h};
  use_mailbox("boucle", program, 0ms);
  program.app.engine.slot(account)->limits.backoff = 0ms;
  const Json draft = saved_reply(program, 300'000);
  send(program, draft, [&] { link->cut(); });
  const std::string left = "tried again once the server answers";
  auto tries = [&] {
    const std::string logged = read_file(log).value_or("");
    std::size_t count = 0;
    for (auto at = logged.find(left); at != std::string::npos; at = logged.find(left, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return tries() == 1; }));
  link->cut_after(100'000);
  link->restore();
  // The command's login is news of the server: the work is tried once, and its copy left.
  EXPECT_TRUE(program.call("folders", {{"account", account}}).ok);
  EXPECT_TRUE(eventually([&] { return tries() >= 2; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(tries(), 2u) << "tries that followed at once";
  EXPECT_TRUE(stored("Sent").empty());
}

// A kill as the answer leaves the program keeps what the data folder holds at that moment: the
// record is there already, and the next start does the work.
TEST_F(AfterSendStop, TheWorkIsOnTheDiskBeforeTheSendAnswers) {
  const fs::path at_answer = home / "at-the-answer";
  {
    Program first;
    use_mailbox("avant", first);
    const Json draft = saved_reply(first, 0);
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    // Called by the thread that answers, as the answer leaves.
    Call call{
        "send_mail", dump_json({{"draft", draft}}), false, "main",
        [answer, at_answer](bool ok, std::string) {
          fs::create_directories(at_answer);
          std::error_code none;
          for (const auto& entry : fs::directory_iterator(message::AfterSend::folder(), none)) {
            if (entry.path().extension() == ".record") {
              fs::copy_file(entry.path(), at_answer / entry.path().filename());
            }
          }
          answer->set_value(ok);
        }};
    first.host.post_to_main(
        [&first, call = std::move(call)]() mutable { handle_call(first.app, std::move(call)); });
    ASSERT_TRUE(smtp->wait_holding());
    link->cut();
    smtp->release();
    ASSERT_TRUE(testsupport::get_within("the answer of send_mail", answered));
  }
  // The data folder as the kill left it.
  fs::remove_all(message::AfterSend::folder());
  fs::rename(at_answer, message::AfterSend::folder());
  link->restore();
  start_again();
}

// Two programs started at once on one data folder that holds a follow-up, many times over, with
// the server near and 50 ms away: one of them runs it, and one Sent copy is stored.
TEST_F(AfterSendStop, TwoProgramsOnOneDataFolderRunAFollowUpOnce) {
  const fs::path log = home / "journal";
  set_log_file(log, 1 << 20);
  constexpr int kRounds = 8;
  int round = 0;
  for (const auto delay : {0ms, 50ms}) {
    {
      Program setup;
      use_mailbox("deux" + std::to_string(delay.count()), setup, delay);
    }
    fs::create_directories(message::AfterSend::folder());
    for (int i = 0; i < kRounds; ++i, ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string id = "<deux-" + std::to_string(round) + "@example.org>";
      const std::string message = "Message-ID: " + id + "\r\nSubject: Deux\r\n\r\nUne fois.\r\n";
      imap_->add_messages(user, "Drafts", {{message, 1'700'000'100, "S"}});
      write_file_atomic(message::AfterSend::folder() / ("1-" + std::to_string(round) + ".record"),
                        "{\"account\":\"" + account + "\",\"messageId\":\"" + id +
                            "\",\"sentCopy\":true,\"size\":" + std::to_string(message.size()) +
                            ",\"answered\":null,\"drafts\":true}\n" + message);
      {
        std::unique_ptr<Program> one, two;
        std::thread other([&] { two = std::make_unique<Program>(); });
        one = std::make_unique<Program>();
        other.join();
        EXPECT_TRUE(eventually([] { return kept_records() == 0; }));
      }
      std::size_t copies = 0;
      for (const fs::path& file : stored("Sent")) {
        if (read_file(file).value_or("").find(id) != std::string::npos) ++copies;
      }
      EXPECT_EQ(copies, 1u);
      EXPECT_TRUE(stored("Drafts").empty());
      const std::string logged = read_file(log).value_or("");
      std::size_t runs = 0;
      const std::string done = "after send of " + id + " done";
      for (auto at = logged.find(done); at != std::string::npos; at = logged.find(done, at + 1)) {
        ++runs;
      }
      EXPECT_EQ(runs, 1u) << "programs that ran it";
      std::size_t claims = 0;
      for (const auto& entry : fs::directory_iterator(message::AfterSend::folder())) {
        if (entry.path().extension() == ".claim") ++claims;
      }
      EXPECT_EQ(claims, 0u) << "claims left beside no record";
    }
  }
}

// Two or three programs started in a drawn order on one data folder holding drawn records, each
// stopped at a drawn moment with or without time to finish, then one more start: each mail
// ends with one Sent copy and no draft, and no record or claim is left.
TEST_F(AfterSendStop, ProgramsStartedAndStoppedAtRandomDoEachRecordOnce) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  {
    Program setup;
    use_mailbox("hasard", setup, 0ms);
  }
  const fs::path folder = message::AfterSend::folder();
  fs::create_directories(folder);
  int n = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> ids;
    for (int i = random() % 4 + 1; i > 0; --i, ++n) {
      const std::string id = "<hasard-" + std::to_string(n) + "@example.org>";
      const std::string message = "Message-ID: " + id + "\r\nSubject: H\r\n\r\nUne fois.\r\n";
      if (random() % 2) imap_->add_messages(user, "Drafts", {{message, 1'700'000'100, "S"}});
      if (random() % 3 == 0) imap_->add_messages(user, "Sent", {{message, 1'700'000'100, "S"}});
      const std::string name = std::to_string(n);
      write_file_atomic(folder / (name + ".record"),
                        "{\"account\":\"" + account + "\",\"messageId\":\"" + id +
                            "\",\"sentCopy\":true,\"size\":" + std::to_string(message.size()) +
                            ",\"answered\":null,\"drafts\":true}\n" + message);
      if (random() % 3 == 0) write_file_atomic(folder / (name + ".claim"), "");
      ids.push_back(id);
    }
    struct Plan {
      std::chrono::milliseconds start, life;
      bool grace;
    };
    std::vector<Plan> plans(2 + random() % 2);
    for (Plan& plan : plans) {
      plan = {std::chrono::milliseconds(random() % 40), std::chrono::milliseconds(random() % 150),
              random() % 2 == 0};
    }
    std::vector<std::thread> programs;
    for (const Plan& plan : plans) {
      programs.emplace_back([plan] {
        std::this_thread::sleep_for(plan.start);
        Program program;
        std::this_thread::sleep_for(plan.life);
        program.stop(plan.grace ? kAfterSendGrace : 0ms);
      });
    }
    for (std::thread& program : programs) program.join();
    {
      Program last;
      EXPECT_TRUE(eventually([] { return kept_records() == 0; }));
    }
    for (const std::string& id : ids) {
      std::size_t copies = 0, drafts = 0;
      for (const fs::path& file : stored("Sent")) {
        if (read_file(file).value_or("").find(id) != std::string::npos) ++copies;
      }
      for (const fs::path& file : stored("Drafts")) {
        if (read_file(file).value_or("").find(id) != std::string::npos) ++drafts;
      }
      EXPECT_EQ(copies, 1u) << id;
      EXPECT_EQ(drafts, 0u) << id;
    }
    std::size_t claims = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".claim") ++claims;
    }
    EXPECT_EQ(claims, 0u) << "claims left";
  }
}

// Records look on the server for the mail whose Message-ID is theirs, byte for byte: drafts and
// Sent copies whose identifiers differ in case, contain theirs or are contained in it are not
// theirs, and a record naming no identifier of the form <…@…> touches nothing. Drawn mailboxes
// and records, against what a user expects to find left.
TEST_F(AfterSendStop, RecordsTouchOnlyTheirOwnMail) {
  const std::vector<std::string> ids = {"<ABC-1@x>",  "<abc-1@x>",  "<ABC-1@X>", "<ABC-1@x.y>",
                                        "<xABC-1@x>", "<ABC-12@x>", "<ABC@x>",   "ABC"};
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto message_of = [](const std::string& id, const std::string& subject) {
    return "Message-ID: " + id + "\r\nSubject: " + subject + "\r\n\r\nTexte.\r\n";
  };
  // The Message-IDs of a folder's messages, as a user reads them.
  auto ids_in = [&](const std::string& folder) {
    std::multiset<std::string> found;
    for (const fs::path& file : stored(folder)) {
      const std::string text = read_file(file).value_or("");
      const auto start = text.find("Message-ID: ") + 12;
      found.insert(text.substr(start, text.find_first_of("\r\n", start) - start));
    }
    return found;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Program setup;
      use_mailbox("ids" + std::to_string(round), setup);
    }
    fs::create_directories(message::AfterSend::folder());
    std::multiset<std::string> drafts, sent;
    std::size_t unreadable = 0;
    for (const std::string& id : ids) {
      if (random() % 2) {
        imap_->add_messages(user, "Drafts", {{message_of(id, "Brouillon"), 1'700'000'000, "S"}});
        drafts.insert(id);
      }
      if (random() % 3 == 0) {
        imap_->add_messages(user, "Sent", {{message_of(id, "Copie"), 1'700'000'000, "S"}});
        sent.insert(id);
      }
    }
    std::set<std::string> recorded;
    for (const std::string& id : ids) {
      if (random() % 2) recorded.insert(id);
    }
    int n = 0;
    for (const std::string& id : recorded) {
      const std::string copy = message_of(id, "Envoyé");
      write_file_atomic(message::AfterSend::folder() / ("1-" + std::to_string(n++) + ".record"),
                        "{\"account\":\"" + account + "\",\"messageId\":" + dump_json(Json(id)) +
                            ",\"sentCopy\":true,\"size\":" + std::to_string(copy.size()) +
                            ",\"answered\":null,\"drafts\":true}\n" + copy);
      // What a user expects: the record's own draft gone, its copy stored once.
      if (id.front() != '<') {
        ++unreadable;
        continue;
      }
      drafts.erase(id);
      if (sent.count(id) == 0) sent.insert(id);
    }
    {
      Program again;
      EXPECT_TRUE(eventually([&] { return kept_records() == unreadable; }));
    }
    EXPECT_EQ(ids_in("Drafts"), drafts);
    EXPECT_EQ(ids_in("Sent"), sent);
    for (const auto& entry : fs::directory_iterator(message::AfterSend::folder())) {
      if (entry.path().extension() == ".record") fs::remove(entry.path());
    }
  }
}

// A draft whose Message-ID field is folded, or has blanks or comments around the identifier,
// is the record's when the identifier is; one whose identifier differs is not.
TEST_F(AfterSendStop, ARecordKnowsItsIdentifierWrittenAnyWay) {
  {
    Program setup;
    use_mailbox("ecrit", setup, 0ms);
  }
  const std::vector<std::pair<std::string, bool>> fields = {
      {"Message-ID: <ecrit@x> (brouillon)", true},    {"Message-ID:\r\n\t<ecrit@x>", true},
      {"Message-ID: (c) <ecrit@x>  ", true},          {"Message-ID: <ecrit@x>(a (b) \\))", true},
      {"Message-ID: <ecrit@x.y> (brouillon)", false}, {"Message-ID: <(ecrit)@x>", false},
  };
  for (const auto& [field, ours] : fields) {
    imap_->add_messages(user, "Drafts",
                        {{field + "\r\nSubject: B\r\n\r\nTexte.\r\n", 1'700'000'000, "S"}});
  }
  fs::create_directories(message::AfterSend::folder());
  write_file_atomic(message::AfterSend::folder() / "1-ecrit.record",
                    "{\"account\":\"" + account +
                        "\",\"messageId\":\"<ecrit@x>\",\"sentCopy\":false,"
                        "\"answered\":null,\"drafts\":true}\n");
  {
    Program again;
    EXPECT_TRUE(eventually([] { return kept_records() == 0; }));
  }
  std::multiset<std::string> left, expected;
  for (const fs::path& file : stored("Drafts")) {
    const std::string text = read_file(file).value_or("");
    left.insert(text.substr(0, text.find("\r\nSubject")));
  }
  for (const auto& [field, ours] : fields) {
    if (!ours) expected.insert(field);
  }
  EXPECT_EQ(left, expected);
}

// The follow-up of an account removed while it waited is given up at the next start, never
// tried again.
TEST_F(AfterSendStop, AnAccountGoneByTheNextStartIsGivenUp) {
  first_run("parti", &testsupport::DelayProxy::cut);
  {
    Program again;
    const auto removed = again.call("account_delete", {{"id", account}});
    ASSERT_TRUE(removed.ok) << removed.value;
  }
  link->restore();
  Program last;
  EXPECT_TRUE(eventually([] { return kept_records() == 0; }));
  last.stop();
  EXPECT_TRUE(stored("Sent").empty());
  EXPECT_EQ(smtp->received().size(), 1u);
}

// Many records left by killed runs, their Sent copies stored already: the start holds none of
// their messages at once, reading a copy only when the server is there to take it.
TEST_F(AfterSendStop, ManyRecordsAreNotHeldInMemoryAtOnce) {
  first_run("nombreux", &testsupport::DelayProxy::cut);
  constexpr int kRecords = 16;
  constexpr std::size_t kMessage = 6'000'000;
  {
    std::string message = "Message-ID: <nombreux-copie@example.org>\r\nSubject: Copie\r\n\r\n";
    while (message.size() < kMessage) message += std::string(76, 'a') + "\r\n";
    imap_->add_messages(user, "Sent", {{message, 1'700'000'100, "S"}});
    const std::string record = "{\"account\":\"" + account +
                               "\",\"messageId\":\"<nombreux-copie@example.org>\","
                               "\"sentCopy\":true,\"size\":" +
                               std::to_string(message.size()) +
                               ",\"answered\":null,\"drafts\":true}\n" + message;
    for (int i = 0; i < kRecords; ++i) {
      write_file_atomic(message::AfterSend::folder() / ("1-" + std::to_string(i) + ".record"),
                        record);
    }
  }
  link->restore();
  const std::size_t before = testsupport::reset_peak_kib();
  {
    Program again;
    EXPECT_TRUE(eventually([] { return kept_records() == 0; }));
  }
  const std::size_t growth = testsupport::status_kib("VmHWM") - before;
  EXPECT_LT(growth, kRecords * kMessage / 2 / 1024) << "KiB more at the peak";
  EXPECT_EQ(stored("Sent").size(), 2u);
  EXPECT_TRUE(stored("Drafts").empty());
}

// More records left than the program may open files: each waits without a descriptor of its
// own, and the start does them all, its sessions still connecting.
TEST_F(AfterSendStop, MoreRecordsThanDescriptorsAreAllDone) {
  {
    Program setup;
    use_mailbox("descripteurs", setup, 0ms);
  }
  constexpr int kRecords = 300;
  fs::create_directories(message::AfterSend::folder());
  for (int i = 0; i < kRecords; ++i) {
    write_file_atomic(message::AfterSend::folder() / ("1-" + std::to_string(i) + ".record"),
                      "{\"account\":\"" + account + "\",\"messageId\":\"<d-" + std::to_string(i) +
                          "@example.org>\",\"sentCopy\":false,\"answered\":null,"
                          "\"drafts\":true}\n");
  }
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open + kRecords / 3);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    Program again;
    EXPECT_TRUE(eventually([] { return kept_records() == 0; }));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(kept_records(), 0u);
}

// A data folder that cannot hold the work when the mail is accepted: the mail is sent once, and
// the log says that what the server's absence left undone is lost, never that it was kept.
TEST_F(AfterSendStop, WorkTheDataFolderCannotKeepIsSaidLost) {
  const fs::path log = home / "journal";
  set_log_file(log, 1 << 20);
  {
    Program first;
    use_mailbox("sansdossier", first);
    const Json draft = saved_reply(first, 0);
    // A file where the records' folder goes.
    write_file_atomic(message::AfterSend::folder(), "");
    send(first, draft, [&] { link->cut(); });
    EXPECT_TRUE(eventually([&] {
      return read_file(log).value_or("").find("after send of <sansdossier@orvelo-mail> lost") !=
             std::string::npos;
    }));
  }
  EXPECT_EQ(read_file(log).value_or("").find("kept for the next start"), std::string::npos);
  EXPECT_EQ(smtp->received().size(), 1u);
  EXPECT_TRUE(stored("Sent").empty());
}

// A Sent copy that the server refuses at the next start is over, and the log says so: nobody is
// left to be told otherwise.
TEST_F(AfterSendStop, ACopyRefusedAtTheNextStartIsLogged) {
  first_run("refus", &testsupport::DelayProxy::cut);
  // A message of no bytes, which the server does not store.
  write_file_atomic(message::AfterSend::folder() / "1-vide.record",
                    "{\"account\":\"" + account +
                        "\",\"messageId\":\"<refus-vide@example.org>\",\"sentCopy\":true,"
                        "\"size\":0,\"answered\":null,\"drafts\":false}\n");
  const fs::path log = home / "journal";
  set_log_file(log, 1 << 20);
  link->restore();
  start_again();
  const std::string logged = read_file(log).value_or("");
  EXPECT_NE(logged.find("after send of <refus-vide@example.org>: Sent copy not stored: "),
            std::string::npos)
      << logged;
}

// The claim of a record finished by a program that ended before it removed the claim goes at
// the next start; the claim of a record still there stays.
TEST_F(AfterSendStop, ClaimsOfFinishedRecordsGoAtTheNextStart) {
  first_run("claims", &testsupport::DelayProxy::cut);
  const fs::path folder = message::AfterSend::folder();
  write_file_atomic(folder / "1-gone.claim", "");
  link->restore();
  start_again();
  EXPECT_FALSE(fs::exists(folder / "1-gone.claim"));
}

// Records that cannot be read (cut, not ours, not a record at all) are left where they are and
// logged, and hold back neither the start nor the follow-up of a readable one beside them.
TEST_F(AfterSendStop, UnreadableRecordsAreLeftAndHoldNothingBack) {
  first_run("illisible", &testsupport::DelayProxy::cut);
  const fs::path folder = message::AfterSend::folder();
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"0-empty.record", ""},
      {"0-no-line.record", "{\"account\":\"x\""},
      {"0-not-json.record", "De : quelqu'un\nbonjour"},
      {"0-no-account.record",
       "{\"messageId\":\"<a@b>\",\"sentCopy\":false,"
       "\"answered\":null,\"drafts\":true}\n"},
      {"0-wrong-type.record",
       "{\"account\":1,\"messageId\":\"<a@b>\",\"sentCopy\":true,"
       "\"answered\":null,\"drafts\":true}\nbytes"},
      // Cut inside the message: its copy would be stored cut.
      {"0-cut-copy.record",
       "{\"account\":\"" + account +
           "\",\"messageId\":\"<cut@b>\",\"sentCopy\":true,\"size\":4000,"
           "\"answered\":null,\"drafts\":false}\nMessage-ID: <cut@b>\r\n\r\nle d\xc3"},
  };
  for (const auto& [name, bytes] : unreadable) write_file_atomic(folder / name, bytes);
  link->restore();
  {
    Program again;
    EXPECT_TRUE(eventually([&] { return kept_records() == unreadable.size(); }));
  }
  EXPECT_EQ(stored("Sent").size(), 1u);
  EXPECT_TRUE(stored("Drafts").empty());
  for (const auto& [name, bytes] : unreadable) EXPECT_EQ(read_file(folder / name), bytes);
}

}  // namespace
}  // namespace ovmail::app
