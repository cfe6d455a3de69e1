/*
 * Tests the argument reader Args and the command dispatcher. Args is built from a command name,
 * the argument text and a bytes-payload flag. Its typed readers throw on a bad value, and error_of
 * turns that into the text the cases compare. DispatchTest posts each call to the fake host's main
 * loop, dispatches it against a command table, and waits on a promise fed by the call's reply
 * callback. It counts the replies of every call so that a later check can require exactly one
 * answer each. Probe tables show where AtOnce and OnWorker bodies run and that a body must read
 * its declared arguments in order.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/error.h"
#include "core/pool.h"
#include "support/error_of.h"
#include "support/fake_host.h"

namespace ovmail::app {
namespace {

// The bytes flag is false, so the text is parsed as JSON; an accepted value yields "", which is
// what ArgCase rows expect.
std::string argument_error(std::string_view command, const std::string& args,
                           const std::function<void(const Args&)>& read) {
  return testsupport::error_of([&] { read(Args(command, args, false)); });
}

struct ArgCase {
  const char* args;
  const char* error;  // "" when the value is accepted
};

// Each failure is tagged with the command and argument text, so the failing row can be found among
// many.
void expect_cases(std::string_view command, const std::function<void(const Args&)>& read,
                  std::initializer_list<ArgCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(argument_error(command, c.args, read), c.error) << command << " " << c.args;
  }
}

// What each value reader accepts is the JSON readers' own table (json_test); here, how a
// command's argument frames their refusal, and what only arguments refuse.
TEST(Args, U32) {
  // 4294967295 is the largest u32 and passes, and an extra key is ignored. A top-level array is
  // refused before any key is looked at, so its message carries no "invalid args" frame.
  expect_cases("message", [](const Args& a) { a.u32("uid"); },
               {
                   {R"({"uid":4294967295})", ""},
                   {R"({"uid":0,"extra":"ignored"})", ""},
                   {R"({"uid":-1})",
                    "invalid args `uid` for command `message`: invalid value: integer `-1`, "
                    "expected u32"},
                   {R"({})",
                    "invalid args `uid` for command `message`: command message missing required "
                    "key uid"},
                   {R"([1])", "Arguments illisibles : un objet JSON est attendu, pas un tableau"},
                   {R"({"uid":1,"uid":2})",
                    "invalid args `uid` for command `message`: duplicate field `uid`"},
               });
}

// Both an absent key and a null value give an empty optional. Only a number fills it, and the
// string "150" is not converted.
TEST(Args, OptionalValues) {
  std::optional<std::uint32_t> limit = 7;
  auto read = [&](const Args& a) { limit = a.optional_u32("limit"); };
  EXPECT_EQ(argument_error("messages", "{}", read), "");
  EXPECT_FALSE(limit);
  // Reset so that the null case must itself empty the optional, not merely leave the previous
  // result.
  limit = 7;
  EXPECT_EQ(argument_error("messages", R"({"limit":null})", read), "");
  EXPECT_FALSE(limit);
  EXPECT_EQ(argument_error("messages", R"({"limit":40})", read), "");
  EXPECT_EQ(limit, 40u);
  EXPECT_EQ(argument_error("messages", R"({"limit":"150"})", read),
            "invalid args `limit` for command `messages`: invalid type: string \"150\", "
            "expected u32");
  std::optional<std::string> tab = "x";
  EXPECT_EQ(argument_error("open_settings", R"({"tab":null})",
                           [&](const Args& a) { tab = a.optional_text("tab"); }),
            "");
  EXPECT_FALSE(tab);
}

TEST(Args, OtherTypes) {
  // i64 accepts exactly -2^63 through 2^63-1. One past the top is refused as a value, and 1.5 is
  // refused as a type, not truncated.
  expect_cases("cal_between", [](const Args& a) { a.i64("from"); },
               {
                   {R"({"from":-9223372036854775808})", ""},
                   {R"({"from":9223372036854775807})", ""},
                   {R"({"from":9223372036854775808})",
                    "invalid args `from` for command `cal_between`: invalid value: integer "
                    "`9223372036854775808`, expected i64"},
                   {R"({"from":1.5})",
                    "invalid args `from` for command `cal_between`: invalid type: floating "
                    "point `1.5`, expected i64"},
               });
  // 18446744073709551615 is the u64 maximum.
  expect_cases("save_attachment", [](const Args& a) { a.u64("index"); },
               {
                   {R"({"index":18446744073709551615})", ""},
                   {R"({"index":-1})",
                    "invalid args `index` for command `save_attachment`: invalid value: integer "
                    "`-1`, expected u64"},
               });
  // An empty string counts as text.
  expect_cases("folders", [](const Args& a) { a.text("account"); },
               {
                   {R"({"account":""})", ""},
                   {R"({"account":5})",
                    "invalid args `account` for command `folders`: invalid type: integer `5`, "
                    "expected a string"},
               });
  // The string "true" is not read as a boolean.
  expect_cases("autostart_set", [](const Args& a) { a.boolean("on"); },
               {
                   {R"({"on":false})", ""},
                   {R"({"on":"true"})",
                    "invalid args `on` for command `autostart_set`: invalid type: string "
                    "\"true\", expected a boolean"},
               });
  // An empty list is accepted. Each element is type-checked, and a single string is not taken as a
  // one-element list.
  expect_cases("accounts_order", [](const Args& a) { a.texts("ids"); },
               {
                   {R"({"ids":[]})", ""},
                   {R"({"ids":["a",1]})",
                    "invalid args `ids` for command `accounts_order`: invalid type: integer `1`, "
                    "expected a string"},
                   {R"({"ids":"a"})",
                    "invalid args `ids` for command `accounts_order`: invalid type: string "
                    "\"a\", expected a sequence"},
               });
  // Each element is range-checked on its own, so one -1 fails the whole list.
  expect_cases("set_flags", [](const Args& a) { a.u32s("uids"); },
               {
                   {R"({"uids":[1,4294967295]})", ""},
                   {R"({"uids":[1,-1]})",
                    "invalid args `uids` for command `set_flags`: invalid value: integer `-1`, "
                    "expected u32"},
               });
}

TEST(Args, RecordsAreReadStrictly) {
  auto read = [](const Args& a) {
    // record hands the raw value to the callback. RecordReader names the struct "Prefs" in its
    // type error, while the argument frame still names `prefs`.
    a.record("prefs", [](const Json& v) {
      RecordReader r(v, "Prefs");
      return r.text("theme");
    });
  };
  expect_cases("prefs_save", read,
               {
                   {R"({"prefs":{"other":1,"theme":"dark"}})", ""},
                   {R"({"prefs":{"theme":"dark","theme":"light"}})",
                    "invalid args `prefs` for command `prefs_save`: duplicate field `theme`"},
                   {R"({"prefs":{}})",
                    "invalid args `prefs` for command `prefs_save`: missing field `theme`"},
                   {R"({"prefs":[]})",
                    "invalid args `prefs` for command `prefs_save`: invalid type: sequence, "
                    "expected struct Prefs"},
               });
}

// Arguments that are not JSON fail the call, whatever the command reads; the text says why.
TEST(Args, UnreadableJson) {
  // A reader that reads no key still fails on bad JSON. Positions count from 1: in {"a":1] the ]
  // is the seventh character. "[]" passes here because nothing asks for an object.
  expect_cases("accounts", [](const Args&) {},
               {
                   {"{",
                    "Arguments illisibles : JSON invalide, texte incomplet (il s'arrête avant "
                    "la fin de la valeur)"},
                   {R"({"a":1])",
                    "Arguments illisibles : JSON invalide, caractère inattendu à la "
                    "position 7"},
                   {"{} x",
                    "Arguments illisibles : JSON invalide, caractère inattendu à la "
                    "position 4"},
                   {"\xEF\xBB\xBF{}",
                    "Arguments illisibles : JSON invalide, marque d'ordre des "
                    "octets avant la valeur"},
                   {"{}", ""},
                   {"[]", ""},
               });
  // Arguments that are JSON but no object, for a command that reads one.
  expect_cases("message", [](const Args& args) { (void)args.text("id"); },
               {
                   {"[]", "Arguments illisibles : un objet JSON est attendu, pas un tableau"},
                   {"null", "Arguments illisibles : un objet JSON est attendu, pas null"},
                   {"7", "Arguments illisibles : un objet JSON est attendu, pas un nombre"},
                   {R"("id")", "Arguments illisibles : un objet JSON est attendu, pas un texte"},
                   {R"({"id":"x"})", ""},
               });
}

TEST(Args, BytesPayload) {
  // A bytes payload with nothing read is fine. Reading a key from it fails, and the message names
  // both the key and the payload kind.
  EXPECT_EQ(argument_error("file_infos", "", [](const Args&) {}), "");
  EXPECT_EQ(testsupport::error_of([] { Args("file_infos", "", true).texts("paths"); }),
            "invalid args `paths` for command `file_infos`: command file_infos expected a "
            "value for key paths but the IPC call used a bytes payload");
}

// A dispatcher over a table of probes, with the fake host's main loop as the main thread.
class DispatchTest : public ::testing::Test {
 protected:
  // The reply as the callback received it: its success flag and its JSON text.
  struct Answer {
    bool ok;
    std::string json;
  };

  Answer call(std::string command, std::string args,
              std::span<const Command> table = command_table()) {
    // Shared because the reply may run on a worker thread after call has returned on timeout.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    // Kept in the fixture so the count outlives the call and can be checked after the workers are
    // joined.
    replies.push_back(count);
    Call c{std::move(command), std::move(args), false, "main",
           [answer, count](bool ok, std::string json) {
             // Only the first reply fills the promise. A second set_value would throw, and the
             // count still records it.
             if (count->fetch_add(1) == 0) answer->set_value({ok, std::move(json)});
           }};
    host.post_to_main([this, c = std::move(c), table]() mutable {
      // Name and reply are copied out before c is moved into dispatch, since c is unusable
      // afterwards.
      std::string name = c.command;
      Reply reply = c.reply;
      // dispatch returns false for a name absent from the table. The test then answers itself with
      // the same not-found text it expects later.
      if (!dispatch(app, std::move(c), table)) {
        reply(false, dump_json(Json("Command " + name + " not found")));
      }
    });
    auto future = answer->get_future();
    // A lost reply fails the test after 60 s instead of hanging it.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, "no answer"};
    }
    return future.get();
  }

  testsupport::FakeHost host;
  // Declared before app, so both are built before app and destroyed after it.
  WorkerPool pool;
  App app{host, pool};
  std::vector<std::shared_ptr<std::atomic<int>>> replies;
};

// Atomic because a worker writes it while the test thread reads it.
std::atomic<std::thread::id> g_ran_on;

// The output follows reading order, [first, second], whatever order the keys have in the JSON.
Json record_thread(CommandContext&, const Args& a) {
  g_ran_on = std::this_thread::get_id();
  Json out = Json::array();
  out.push_back(a.u32("first"));
  out.push_back(a.text("second"));
  return out;
}

Json failing(CommandContext&, const Args&) { throw Error("Compte inconnu"); }

// The third field lists the argument names a body may read, in the order it reads them.
constexpr Command kProbes[] = {
    {"now", Runs::AtOnce, "first second", record_thread},
    {"later", Runs::OnWorker, "first second", record_thread},
    {"fails", Runs::OnWorker, "", failing},
};

TEST_F(DispatchTest, AtOnceOnMainThreadTasksOnWorkers) {
  // Keys are given out of order, yet the answer is [1,"x"].
  auto answer = call("now", R"({"second":"x","first":1})", kProbes);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"([1,"x"])");
  EXPECT_EQ(g_ran_on.load(), host.main_thread_id());

  answer = call("later", R"({"first":2,"second":"y"})", kProbes);
  EXPECT_EQ(answer.json, R"([2,"y"])");
  EXPECT_NE(g_ran_on.load(), host.main_thread_id());
}

// Both arguments are bad (-1 for a u32, 2 for text), but only the first read's error is sent.
TEST_F(DispatchTest, OnlyTheFirstBadArgumentIsReportedExactlyOnce) {
  for (const char* name : {"now", "later"}) {
    auto answer = call(name, R"({"first":-1,"second":2})", kProbes);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, "\"invalid args `first` for command `" + std::string(name) +
                               "`: invalid value: integer `-1`, expected u32\"");
  }
  auto answer = call("fails", "{}", kProbes);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"Compte inconnu\"");
  host.run_on_main([] {});
  pool.~WorkerPool();  // joins the workers: every reply has been made
  // The pool is rebuilt in place so the fixture's own destruction of it acts on a live object.
  new (&pool) WorkerPool();
  // Every call, failed or not, was answered exactly once.
  for (const auto& count : replies) EXPECT_EQ(count->load(), 1);
}

// Set only if a body gets past both reads. Atomic because the swapped probe runs on a worker.
std::atomic<bool> g_undeclared_acted = false;

Json reads_undeclared(CommandContext&, const Args& a) {
  a.u32("first");
  a.text("second");
  g_undeclared_acted = true;
  return Json();
}

// "short" does not declare second, so reading it fails. "swapped" declares second first, so
// reading first as the opening read breaks the declared order.
constexpr Command kUndeclared[] = {
    {"short", Runs::AtOnce, "first", reads_undeclared},
    {"swapped", Runs::OnWorker, "second first", reads_undeclared},
};

TEST_F(DispatchTest, ABodyIsHeldToItsDeclaredArgumentsBeforeItActs) {
  struct Case {
    const char* command;
    const char* error;
  };
  for (const auto& c : {
           Case{"short",
                "\"invalid args `second` for command `short`: argument not declared in this order "
                "by the command table\""},
           Case{"swapped",
                "\"invalid args `first` for command `swapped`: argument not declared in this order "
                "by the command table\""},
       }) {
    auto answer = call(c.command, R"({"first":1,"second":"x"})", kUndeclared);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.error);
  }
  // The body stopped at the refused read and never reached its effect.
  EXPECT_FALSE(g_undeclared_acted);
}

TEST_F(DispatchTest, NamesMatchExactly) {
  // These are the default table's names: case, trailing space, a near prefix or suffix, and the
  // empty name are not matched.
  for (const char* name : {"Messages", "messages ", "account", "accounts_", "", "backup"}) {
    auto answer = call(name, "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, dump_json(Json("Command " + std::string(name) + " not found")));
  }
}

// Runs against the real table. With no accounts the list is "[]", and backup_default_root ignores
// keys it does not read.
TEST_F(DispatchTest, BuiltInCommands) {
  auto answer = call("accounts", "{}");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "[]");
  answer = call("backup_default_root", R"({"ignored":1})");
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.json.ends_with("ORVELO-Mail-Sauvegardes\"")) << answer.json;
}

TEST(CommandTable, NamesAreUniqueAndWellFormed) {
  auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto name = table[i].name;
    // Names must be 6 to 19 characters of lowercase letters or underscores; "accounts", at 8
    // characters, passes.
    EXPECT_GE(name.size(), 6u) << name;
    EXPECT_LE(name.size(), 19u) << name;
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << name;
    // Each name is compared with every later one, so any duplicate pair is reported.
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(name, table[j].name);
  }
}

}  // namespace
}  // namespace ovmail::app
