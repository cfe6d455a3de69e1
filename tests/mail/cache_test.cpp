#include "mail/cache.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <filesystem>

#include "core/files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

class CacheTest : public testsupport::TempHomeTest {
 protected:
  void write_list(const std::string& folder, const std::string& bytes) {
    fs::path path = summary_list_path("acc", folder);
    fs::create_directories(path.parent_path());
    write_file_atomic(path, bytes);
  }
};

TEST(SanitizeFileName, Table) {
  EXPECT_EQ(sanitize_file_name("INBOX/Sous dossier"), "INBOX_Sous_dossier");
  EXPECT_EQ(sanitize_file_name("INBOX.Archives"), "INBOX.Archives");
  EXPECT_EQ(sanitize_file_name("Éléments envoyés"), "_l_ments_envoy_s");
  EXPECT_EQ(sanitize_file_name("jean.dupont@x.fr"), "jean.dupont@x.fr");
  EXPECT_EQ(sanitize_file_name("a b😀\xFF"), "a_b__");
  EXPECT_EQ(sanitize_file_name(".."), "..");
  EXPECT_EQ(sanitize_file_name("../../etc"), ".._.._etc");
}

// Ids that sanitising keeps whole keep their folder name, so existing caches stay in use; any
// other id gets the sanitised text, "~" and a digest, never "", "." or "..".
TEST(AccountCacheName, KeepsSafeIdsAndGivesOthersANameOfTheirOwn) {
  for (const char* id : {"acc", "a1", "jean.dupont@x.fr", "x_y", "_t_", "1702550000000"}) {
    EXPECT_EQ(account_cache_name(id), id);
  }
  struct Case {
    std::string id;
    std::string readable;  // what comes before the "~"
  } cases[] = {{"x/y", "x_y"},  {"été", "_t_"},
               {".", "."},      {"..", ".."},
               {"", ""},        {"a b", "a_b"},
               {"a\xFF", "a_"}, {std::string(300, 'a'), std::string(64, 'a')}};
  for (const Case& c : cases) {
    std::string name = account_cache_name(c.id);
    EXPECT_EQ(name, c.readable + "~" + name.substr(c.readable.size() + 1)) << c.id;
    EXPECT_EQ(name.size(), c.readable.size() + 1 + 32) << c.id;
    EXPECT_EQ(name.find('/'), std::string::npos) << c.id;
    EXPECT_EQ(account_cache_name(c.id), name) << "the same id always maps to one folder";
  }
  EXPECT_NE(account_cache_name("x/y"), account_cache_name("x?y"));
}

TEST_F(CacheTest, StoreThenLoadIsExactAndCompact) {
  Summary s;
  s.uid = 7;
  s.subject = "Réunion \"projet\"";
  s.date = -5;
  s.seen = false;
  s.category = 2;
  store_cached_summaries("acc", "INBOX/Clients", {s});
  EXPECT_EQ(read_file(summary_list_path("acc", "INBOX_Clients")),
            "[{\"uid\":7,\"subject\":\"Réunion \\\"projet\\\"\",\"fromName\":\"\",\"fromAddress\":"
            "\"\",\"date\":-5,\"seen\":false,\"flagged\":false,\"answered\":false,\"size\":0,\"to\":"
            "\"\",\"hasAttachment\":false,\"category\":2}]");
  EXPECT_EQ(load_cached_summaries("acc", "INBOX/Clients"), std::vector<Summary>{s});
  // The writer's temporary file is gone: nothing but the list is left beside it.
  const fs::path list = summary_list_path("acc", "INBOX_Clients");
  for (const auto& entry : fs::directory_iterator(list.parent_path())) {
    EXPECT_EQ(entry.path(), list);
  }
}

TEST_F(CacheTest, StrictReadingOfListFiles) {
  struct Case {
    const char* bytes;
    const char* answer;  // cached_messages as JSON
  } cases[] = {
      {"[]", "[]"},
      {" \n[ ]\t", "[]"},
      {R"([{"uid":3,"account":"x"}])",
       R"([{"uid":3,"subject":"","fromName":"","fromAddress":"","date":0,"seen":true,"flagged":false,"answered":false,"size":0,"to":"","hasAttachment":false,"category":0}])"},
      {"null", "null"},
      {"", "null"},
      {"[{},]", "null"},
      {"[{}", "null"},
      {"[] x", "null"},
      {R"([{"uid":-1}])", "null"},
      {R"([{"category":256}])", "null"},
      {R"([{"uid":1,"uid":2}])", "null"},
      {R"([{"seen":null}])", "null"},
      {"[\"\xFF\"]", "null"},
  };
  for (const auto& c : cases) {
    write_list("INBOX", c.bytes);
    EXPECT_EQ(dump_json(cached_messages("acc", "INBOX")), c.answer) << c.bytes;
  }
  EXPECT_EQ(dump_json(cached_messages("acc", "Never")), "null");
}

TEST_F(CacheTest, FoldersRequireTheirKeys) {
  EXPECT_EQ(dump_json(cached_folders("acc")), "null");
  fs::create_directories(account_cache_dir("acc"));
  write_file_atomic(account_cache_dir("acc") / "dossiers.json",
                    R"([{"path":"INBOX","name":"Réception","depth":0,"role":"inbox","unread":2,"x":1}])");
  EXPECT_EQ(dump_json(cached_folders("acc")),
            R"([{"path":"INBOX","name":"Réception","depth":0,"role":"inbox","unread":2,"duplicateOf":""}])");
  write_file_atomic(account_cache_dir("acc") / "dossiers.json",
                    R"([{"path":"INBOX","name":"R","depth":0,"role":"inbox"}])");
  EXPECT_EQ(dump_json(cached_folders("acc")), "null");
  Folder f{"A/B", "B", 1, "", 0, "sent"};
  store_cached_folders("acc", {f});
  EXPECT_EQ(load_cached_folders("acc"), std::vector<Folder>{f});
}

TEST_F(CacheTest, RemoveCachedUids) {
  remove_cached_uids("acc", "INBOX", {1});
  EXPECT_FALSE(fs::exists(summary_list_path("acc", "INBOX")));
  std::vector<Summary> list(3);
  list[0].uid = 1, list[1].uid = 2, list[2].uid = 3;
  store_cached_summaries("acc", "INBOX", list);
  remove_cached_uids("acc", "INBOX", {9});
  EXPECT_EQ(load_cached_summaries("acc", "INBOX")->size(), 3u);
  remove_cached_uids("acc", "INBOX", {3, 1});
  auto left = load_cached_summaries("acc", "INBOX");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].uid, 2u);
}

std::vector<Summary> numbered(std::uint32_t first, std::uint32_t count) {
  std::vector<Summary> list(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    list[i].uid = first + i;
    list[i].subject = std::string(200, 'a' + static_cast<char>(i % 26));
  }
  return list;
}

// Whole lists stored and uids removed at once: every list read, and the last one, is one that
// was stored, or one of them without the removed uids; never a mix or a broken file.
TEST_F(CacheTest, ConcurrentRewritesLeaveAWholeList) {
  const std::vector<Summary> a = numbered(1, 60);
  const std::vector<Summary> b = numbered(100, 40);
  const auto without = [](std::vector<Summary> list, std::uint32_t uid) {
    std::erase_if(list, [&](const Summary& s) { return s.uid == uid; });
    return list;
  };
  const std::vector<std::vector<Summary>> allowed = {a, b, without(a, 1), without(b, 100)};
  store_cached_summaries("acc", "INBOX", a);
  std::atomic<bool> running = true;
  std::atomic<int> bad_reads = 0;
  std::vector<std::thread> threads;
  for (const auto* list : {&a, &b}) {
    threads.emplace_back([&, list] {
      for (int i = 0; i < 150; ++i) store_cached_summaries("acc", "INBOX", *list);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) remove_cached_uids("acc", "INBOX", {1, 100});
  });
  std::thread reader([&] {
    while (running) {
      const auto list = load_cached_summaries("acc", "INBOX");
      if (!list || std::find(allowed.begin(), allowed.end(), *list) == allowed.end()) ++bad_reads;
    }
  });
  for (auto& thread : threads) thread.join();
  running = false;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  const auto last = load_cached_summaries("acc", "INBOX");
  ASSERT_TRUE(last);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), *last), allowed.end());
  // Nothing but the list is left in its folder.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(summary_list_path("acc", "INBOX").parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "INBOX.json");
  }
  EXPECT_EQ(files, 1);
}

TEST_F(CacheTest, FoldersArePrivate) {
  store_cached_summaries("acc", "INBOX", numbered(1, 2));
  store_cached_folders("other", {});
  for (const fs::path& dir : {account_cache_dir("acc").parent_path(), account_cache_dir("acc"),
                              summary_list_path("acc", "INBOX").parent_path(),
                              account_cache_dir("other")}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(fs::status(summary_list_path("acc", "INBOX")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ovmail::mail
