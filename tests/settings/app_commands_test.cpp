// The settings and account commands as the interface calls them: through the command table,
// on the fake host's main thread, with their follow-up in the Engine and the pages.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/account_sync.h"
#include "app/dispatcher.h"
#include "core/pool.h"
#include "mail/cache.h"
#include "settings/secrets.h"
#include "support/fake_host.h"
#include "temp_home.h"

namespace ovmail::settings {
namespace {

namespace fs = std::filesystem;
using Delivery = testsupport::FakeHost::Delivery;

// Runs each command as the interface does: handle_call is posted to the fake host's main thread,
// and the test waits for its reply callback.
class SettingsCalls : public TempHome {
 protected:
  struct Answer {
    bool ok = false;
    std::string json;
    bool operator==(const Answer&) const = default;
  };

  // The promise is shared with the callback, so a reply that comes after the 10 s give-up still
  // finds it. On a timeout the test fails and a default Answer (not ok, empty text) is returned.
  Answer call(std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    app::Call c{std::move(command), std::move(args), false, "main",
                [answer](bool ok, std::string json) {
                  answer->set_value({ok, std::move(json)});
                }};
    // c is moved into the task, and handle_call runs on the main thread as in the real interface.
    host.post_to_main([this, c = std::move(c)]() mutable { app::handle_call(app, std::move(c)); });
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  std::vector<Delivery> settings_events() {
    // Running an empty task on the main thread first lets earlier queued work finish before the
    // deliveries are read.
    host.run_on_main([] {});
    std::vector<Delivery> events;
    for (auto& d : host.deliveries()) {
      if (d.event == "settings-changed") events.push_back(d);
    }
    return events;
  }

  // Declared before app, which is built from host and pool, because members are built in
  // declaration order. Both windows, main and settings, receive settings events.
  testsupport::FakeHost host{{"main", "settings"}};
  WorkerPool pool;
  app::App app{host, pool};
};

// The two %s are the id and then the password, filled in that order by account_form_json.
const char* kForm =
    R"({"account":{"id":"%s","name":"Travail","email":"moi@x.fr","password":"%s",)"
    R"("imapHost":"imap.x.fr","imapPort":993,"imapSsl":true,"smtpHost":"smtp.x.fr",)"
    R"("smtpPort":465,"smtpSecurity":"SSL","signature":"<p>S</p>","colorIndex":-1}})";

std::string account_form_json(const std::string& id, const std::string& password = "pw") {
  std::string form = kForm;
  // Each replace takes the first %s that remains. The values go in without JSON escaping, so they
  // must need none.
  form.replace(form.find("%s"), 2, id);
  form.replace(form.find("%s"), 2, password);
  return form;
}

TEST_F(SettingsCalls, SavedAccountIsInTheEngineBeforeThePagesHear) {
  Answer saved = call("account_save", account_form_json("a1"));
  EXPECT_EQ(saved, (Answer{true, R"("a1")"}));
  // The account list carries no password, and colorIndex -1 at position 0 gives the first colour.
  EXPECT_EQ(call("accounts", "{}"),
            (Answer{true, R"([{"id":"a1","name":"Travail","email":"moi@x.fr","displayName":"",)"
                          R"("signature":"<p>S</p>","color":"#E0A100"}])"}));
  // The Engine already holds the opened password when the save answers.
  EXPECT_EQ(app.engine.account("a1").password, "pw");
  // Both windows hear "accounts", main first.
  EXPECT_EQ(settings_events(),
            (std::vector<Delivery>{{"main", "settings-changed", R"("accounts")"},
                                   {"settings", "settings-changed", R"("accounts")"}}));
}

TEST_F(SettingsCalls, RefusedCallsChangeNothingAndTellNobody) {
  struct {
    const char* command;
    std::string args;
    const char* error;
  } cases[] = {
      {"account_save", R"({"account":{"email":"none","imapHost":"i","smtpHost":"s"}})",
       R"("Adresse email invalide")"},
      {"account_save", R"({"account":{"imapPort":"993"}})",
       R"("invalid args `account` for command `account_save`: invalid type: string \"993\", )"
       R"(expected u16")"},
      {"prefs_save", R"({"prefs":{"theme":"dark","notifications":true,"closeToTray":true}})",
       R"("invalid args `prefs` for command `prefs_save`: missing field `sound`")"},
      {"rules_save", R"({})",
       R"("invalid args `form` for command `rules_save`: command rules_save missing required )"
       R"(key form")"},
      {"ai_settings_save", R"({"ai":[]})",
       R"("invalid args `ai` for command `ai_settings_save`: invalid length 0, expected struct )"
       R"(AiForm with 8 elements")"},
      {"accounts_order", R"({"ids":"a"})",
       R"("invalid args `ids` for command `accounts_order`: invalid type: string \"a\", expected )"
       R"(a sequence")"},
  };
  // Each refusal answers its text as a JSON string, and leaves the settings and the events as they
  // were.
  const Settings before = load_settings();
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), (Answer{false, c.error})) << c.command;
  }
  EXPECT_EQ(load_settings(), before);
  EXPECT_TRUE(settings_events().empty());
}

// A hostile page nests its form deeper than any stack: the call answers a clear error, the
// settings stay as they were and the process goes on answering.
TEST_F(SettingsCalls, DeeplyNestedFormsAreRefusedAndTheProcessLives) {
  const Settings before = load_settings();
  // Depths far past the 128-level bound, up to a million brackets, must all get the same refusal,
  // and the process must still answer afterwards.
  for (std::size_t depth : {1'000, 10'000, 100'000, 1'000'000}) {
    for (auto [command, key] : {std::pair{"prefs_save", "prefs"}, std::pair{"rules_save", "form"},
                                std::pair{"ai_settings_save", "ai"}}) {
      std::string form(depth, '[');
      form.append(depth, ']');
      EXPECT_EQ(call(command, "{\"" + std::string(key) + "\":" + form + "}"),
                (Answer{false, "\"invalid args `" + std::string(key) + "` for command `" + command +
                                   "`: JSON nested deeper than 128 levels\""}))
          << command << " " << depth;
    }
  }
  EXPECT_EQ(load_settings(), before);
  // A normal call still succeeds after the deep forms; prefs can also be read as an array of four.
  EXPECT_EQ(call("prefs_save", R"({"prefs":["dark",true,true,false]})"), (Answer{true, "null"}));
}

TEST_F(SettingsCalls, EachSaveAnnouncesItsSection) {
  // The prefs and ai forms are given as arrays, read by position.
  EXPECT_EQ(call("prefs_save", R"({"prefs":["dark",true,true,false]})"), (Answer{true, "null"}));
  EXPECT_EQ(
      call("rules_save", R"({"form":{"rules":[],"protectFlagged":true,"protectWritten":true}})"),
      (Answer{true, "null"}));
  EXPECT_EQ(call("ai_settings_save", R"({"ai":["","k","","","","","",""]})"),
            (Answer{true, "null"}));
  EXPECT_EQ(call("accounts_order", R"({"ids":[]})"), (Answer{true, "null"}));
  std::vector<std::string> sections;
  for (const auto& d : settings_events()) {
    // Only the events sent to the main window are kept.
    if (d.window == "main") sections.push_back(d.payload);
  }
  EXPECT_EQ(sections,
            (std::vector<std::string>{R"("prefs")", R"("rules")", R"("ai")", R"("accounts")"}));
  Answer view = call("settings_get", "{}");
  EXPECT_NE(view.json.find(R"("theme":"dark")"), std::string::npos);
  // The "k" in the second slot of the ai array shows up as a Claude key.
  EXPECT_NE(view.json.find(R"("hasClaudeKey":true)"), std::string::npos);
}

TEST_F(SettingsCalls, FailedSaveAnswersItsTextAndTellsNobody) {
  call("account_save", account_form_json("a1"));
  const Settings before = load_settings();
  host.run_on_main([] {});
  const std::size_t events = settings_events().size();
  // A directory where the settings file belongs makes each later save fail with the system's text.
  fs::remove(settings_path());
  fs::create_directories(settings_path() / "x");
  const Answer failed{false, R"("Réglages non enregistrés : Is a directory")"};
  EXPECT_EQ(call("account_save", account_form_json("a2")), failed);
  // Deleting a stored account fails the same way, and the Engine keeps its one account.
  EXPECT_EQ(call("account_delete", R"({"id":"a1"})"), failed);
  EXPECT_EQ(call("prefs_save", R"({"prefs":["dark",true,true,false]})"), failed);
  EXPECT_EQ(load_settings(), before);
  EXPECT_EQ(app.engine.accounts().size(), 1u);
  EXPECT_EQ(settings_events().size(), events);
}

// Ids are free text: ids that sanitise alike, and ids that sanitise to "", "." or "..", each
// get a folder of their own directly inside the cache root, and deleting an account removes
// exactly its own. Ids that are not stored remove nothing.
TEST_F(SettingsCalls, DeletingAnAccountRemovesExactlyItsOwnCacheFolder) {
  // Each id, however odd, must map to a folder of its own directly under the cache root, never
  // empty, "." or "..": eight ids, eight folders.
  const fs::path cache = data2_dir() / "cache";
  const std::vector<std::string> ids = {"x/y", "x_y", "été", "_t_", ".", "..", "", "a/.."};
  std::set<fs::path> folders;
  for (const std::string& id : ids) {
    const fs::path folder = mail::account_cache_dir(id);
    EXPECT_EQ(folder.parent_path(), cache) << id;
    EXPECT_NE(folder.filename(), ".") << id;
    EXPECT_NE(folder.filename(), "..") << id;
    EXPECT_FALSE(folder.filename().empty()) << id;
    folders.insert(folder);
    put(folder / "dossiers.json", "[]");
  }
  EXPECT_EQ(folders.size(), ids.size());
  put(cache / "keep" / "dossiers.json", "[]");
  update_settings([&](Settings& s) {
    for (const std::string& id : ids) {
      AccountCfg account;
      account.id = id;
      s.accounts.push_back(account);
    }
  });
  auto cached = [&](const std::string& id) {
    return fs::exists(mail::account_cache_dir(id) / "dossiers.json");
  };
  // Ids that are not stored, even prefixes or near twins of stored ones, answer success and remove
  // no folder.
  for (const char* id : {"unknown", "kept/", "x", "_t"}) {
    EXPECT_EQ(call("account_delete", dump_json(Json{{"id", id}})), (Answer{true, "null"})) << id;
    for (const std::string& other : ids) EXPECT_TRUE(cached(other)) << id << " " << other;
  }
  // Deleting in list order: each delete removes only its own folder. Later folders, the settings
  // file and the unrelated "keep" folder stay.
  for (std::size_t gone = 0; gone < ids.size(); ++gone) {
    const std::string& id = ids[gone];
    EXPECT_EQ(call("account_delete", dump_json(Json{{"id", id}})), (Answer{true, "null"})) << id;
    EXPECT_FALSE(fs::exists(mail::account_cache_dir(id))) << id;
    for (std::size_t other = gone + 1; other < ids.size(); ++other) {
      EXPECT_TRUE(cached(ids[other])) << id << " removed the cache of " << ids[other];
    }
    EXPECT_TRUE(fs::exists(settings_path())) << id;
    EXPECT_TRUE(fs::exists(cache / "keep" / "dossiers.json")) << id;
  }
  EXPECT_TRUE(load_settings().accounts.empty());
}

TEST_F(SettingsCalls, AutostartThroughTheHost) {
  // Autostart goes to the fake host, which starts with it off.
  EXPECT_EQ(call("autostart_get", "{}"), (Answer{true, "false"}));
  EXPECT_EQ(call("autostart_set", R"({"on":true})"), (Answer{true, "null"}));
  EXPECT_EQ(call("autostart_get", "{}"), (Answer{true, "true"}));
  host.set_autostart_failure("Permission denied");
  // The host's failure text becomes the call's error.
  EXPECT_EQ(call("autostart_set", R"({"on":false})"), (Answer{false, R"("Permission denied")"}));
  EXPECT_EQ(call("autostart_get", "{}"), (Answer{true, "false"}));
}

}  // namespace
}  // namespace ovmail::settings
