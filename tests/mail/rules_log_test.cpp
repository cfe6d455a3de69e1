// The rules log file, and the sender actions' refusals that store, log and send nothing.
#include "mail/rules_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/paths.h"
#include "mail/engine.h"
#include "mail/sender_actions.h"
#include "settings/store.h"
#include "support/error_of.h"
#include "support/fake_host.h"
#include "support/process.h"
#include "support/queued.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

using testsupport::error_of;

class RulesLogTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(data_dir());
  }
  fs::path log_file() const { return data_dir() / "rules-log.txt"; }
  void write_lines(std::size_t count, const std::string& end = "\n") {
    std::string text;
    for (std::size_t i = 1; i <= count; ++i) text += "line " + std::to_string(i) + end;
    testsupport::write_file(log_file(), text);
  }
  // Splits the log on '\n' and drops the line feeds; text after the last line feed is not
  // returned, and the check at the end reports it, e.g. "a\nb" gives {"a"} with start 2 against
  // size 3.
  std::vector<std::string> file_lines() {
    std::vector<std::string> lines;
    std::string text = testsupport::read_file(log_file());
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the file ends with a line feed";
    return lines;
  }
};

// The stored line is a day/month/year hour:minute stamp, two spaces, then the text as given;
// reading the log back returns the same line without its line feed.
TEST_F(RulesLogTest, AMissingLogIsEmptyAndTheFirstLineCreatesIt) {
  EXPECT_EQ(dump_json(rules_log()), "[]");
  append_rules_log("rangement : a@b.fr -> « Amis » · 2 message(s)");
  auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex("[0-3][0-9]/[01][0-9]/20[0-9]{2} [0-2][0-9]:[0-5][0-9]  "
                                          "rangement : a@b.fr -> « Amis » · 2 message\\(s\\)")))
      << lines[0];
  EXPECT_EQ(rules_log()[0], lines[0]);
}

// A subject from mail with an (encoded) line break or another control character cannot start
// a line of its own, nor hide part of its line: each becomes a space.
TEST_F(RulesLogTest, ControlCharactersOfMailTextsNeverMakeOrHideALine) {
  // A full log line with its own stamp, appended after each control sequence, so a split would
  // show it as a second entry.
  const std::string forged = "01/01/2025 10:00  « Faux » · Perso · 9 message(s) : déplacé";
  const struct {
    const char* name;
    std::string inside;
  } cases[] = {{"line feed", "\n"},
               {"carriage return", "\r"},
               {"both", "\r\n"},
               {"escape", "\x1b[2K"},
               {"next line", "\xc2\x85"},
               {"line separator", "\xe2\x80\xa8"},
               {"paragraph separator", "\xe2\x80\xa9"},
               {"tabulation and nul", std::string("\t\0", 2)}};
  for (const auto& c : cases) {
    fs::remove(log_file());
    append_rules_log("« Factures » · Perso · 1 message(s) : marqué comme lu · Facture" + c.inside +
                     forged);
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const Json shown = rules_log();
    ASSERT_EQ(shown.size(), 1u) << c.name;
    const std::string line = shown[0].get<std::string>();
    // The would-be line stays at the end of the real one.
    EXPECT_TRUE(line.ends_with(forged)) << c.name;
    EXPECT_NE(line.find(" · Facture "), std::string::npos) << c.name;
    // Every byte below 0x20 fails here, the tab and the nul of the last case included, not only
    // line ends.
    for (const char byte : line) EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20) << c.name;
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << c.name;
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << c.name;
    EXPECT_EQ(line.find("\xe2\x80\xa9"), std::string::npos) << c.name;
  }
}

TEST_F(RulesLogTest, TheBoundKeepsTheNewestTwoThousandOnceTwentyFiveHundredAreReached) {
  struct Case {
    std::size_t before, after;
    std::string first;  // the oldest line kept
  };
  for (const Case& c :
       {Case{2499, 2500, "line 1"}, Case{2500, 2000, "line 502"}, Case{3000, 2000, "line 1002"}}) {
    // write_file rewrites the whole log, so each row starts from exactly c.before lines.
    write_lines(c.before);
    append_rules_log("new");
    auto lines = file_lines();
    ASSERT_EQ(lines.size(), c.after) << c.before;
    EXPECT_EQ(lines.front(), c.first) << c.before;
    EXPECT_TRUE(lines.back().ends_with("  new"));
  }
}

TEST_F(RulesLogTest, AnswersTheNewestThreeHundredLinesFirstWithoutLineEnds) {
  write_lines(1000, "\r\n");
  Json answer = rules_log();
  ASSERT_EQ(answer.size(), 300u);
  EXPECT_EQ(answer[0], "line 1000");
  EXPECT_EQ(answer[299], "line 701");
}

// Bytes 0xff 0xfe are not UTF-8, so the whole file reads as empty, and the next append keeps only
// the new line instead of the old "ok".
TEST_F(RulesLogTest, TextThatIsNotUtf8ReadsAsNoLogAndIsReplaced) {
  testsupport::write_file(log_file(), "ok\n\xff\xfe broken\n");
  EXPECT_EQ(dump_json(rules_log()), "[]");
  append_rules_log("new");
  EXPECT_EQ(file_lines().size(), 1u);
}

// Appending must not create the missing folder.
TEST_F(RulesLogTest, WithoutTheDataFolderTheLineIsLostAndNothingIsCreated) {
  fs::remove_all(data_dir());
  append_rules_log("lost");
  EXPECT_FALSE(fs::exists(data_dir()));
}

// 8 threads each add 25 lines; all 200 arriving shows concurrent appends neither lose nor merge
// lines.
TEST_F(RulesLogTest, LinesAddedFromSeveralThreadsAtOnceAreAllKept) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) append_rules_log("writer " + std::to_string(t));
    });
  }
  testsupport::join_within("the threads that add lines", writers);
  EXPECT_EQ(file_lines().size(), 200u);
}

// The store is forgotten before and after, so the rule count below starts at zero and the rule
// this test saves does not reach other tests.
TEST_F(RulesLogTest, SenderActionsRefuseAddressesThatWouldTakeEveryone) {
  settings::settings_store().forget();
  Engine engine;  // no account: a refusal comes before the lookup
  testsupport::FakeHost host;
  WorkerPool pool;
  // outcome_of turns the action's done callback into a returned value or a thrown Error, which
  // error_of reads as text and EXPECT_THROW catches.
  auto sort_sender = [&](Engine& e, testsupport::FakeHost& h, const std::string& account,
                         const std::string& address, const std::string& folder) {
    return testsupport::outcome_of<Json>([&](Done<Json> done) {
      mail::sort_sender(e, pool, pool.stop_token(), h, account, address, folder, done);
    });
  };
  auto block_sender = [&](Engine& e, testsupport::FakeHost& h, const std::string& account,
                          const std::string& address, bool domain) {
    return testsupport::outcome_of<Json>([&](Done<Json> done) {
      mail::block_sender(e, pool, pool.stop_token(), h, account, address, domain, done);
    });
  };
  struct Case {
    const char* name;
    std::function<void()> action;
    const char* text;
  };
  // Blank addresses and folder names are refused even when made only of spaces or tabs; in domain
  // mode, an address needs something after an "@".
  const Case cases[] = {
      {"sort, empty address", [&] { sort_sender(engine, host, "a1", "  ", "Amis"); },
       "Adresse de l'expéditeur invalide"},
      {"sort, empty folder name", [&] { sort_sender(engine, host, "a1", "a@b.fr", " \t"); },
       "Donnez un nom au dossier"},
      {"block, empty address", [&] { block_sender(engine, host, "a1", "", false); },
       "Adresse de l'expéditeur invalide"},
      {"block a domain, address without one",
       [&] { block_sender(engine, host, "a1", "paul", true); }, "Adresse de l'expéditeur invalide"},
      {"block a domain, nothing after the at sign",
       [&] { block_sender(engine, host, "a1", "paul@", true); },
       "Adresse de l'expéditeur invalide"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.action), c.text) << c.name;
  }
  // A refusal leaves no rule saved, no log file and no delivery to the host.
  EXPECT_TRUE(settings::load_settings().rules.empty());
  EXPECT_FALSE(fs::exists(log_file()));
  EXPECT_TRUE(host.deliveries().empty());
  // Without domain mode an address without "@" is an ordinary sender.
  EXPECT_THROW(block_sender(engine, host, "a1", "paul", false), Error);
  EXPECT_EQ(settings::load_settings().rules.size(), 1u);
  settings::settings_store().forget();
}

}  // namespace
}  // namespace ovmail::mail
