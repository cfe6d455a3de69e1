/*
 * Checks the mail cache on disk inside a temporary home: how account and folder names become file
 * names that never collide or climb out of their folder, how summary and folder lists are written
 * compactly and read back strictly, how a new UIDVALIDITY or the older naming drops files, and
 * that concurrent rewrites never leave a partial list. CacheTest writes raw bytes where a folder's
 * list file lives, so malformed files the writer would never produce can be fed to the reader.
 * Results are judged by the files and permissions left behind.
 */
#include "mail/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

class CacheTest : public testsupport::TempHomeTest {
 protected:
  // Puts arbitrary bytes at the exact path the cache reads for account "acc", creating the parent
  // folder first, then writes them atomically.
  void write_list(const std::string& folder, const std::string& bytes) {
    fs::path path = summary_list_path("acc", folder);
    fs::create_directories(path.parent_path());
    write_file_atomic(path, bytes);
  }
};

// Judging by these rows, every character outside the kept set becomes one "_" whatever its byte
// length, and "/" does too, so "../../etc" cannot climb out; ".." alone comes back unchanged, a
// case account_cache_name below handles.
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
  // These ids sanitise to themselves, so their cache folder is named by the id as it is.
  for (const char* id : {"acc", "a1", "jean.dupont@x.fr", "x_y", "_t_", "1702550000000"}) {
    EXPECT_EQ(account_cache_name(id), id);
  }
  // Each id here sanitises to something else or to a forbidden name; the expected name is the
  // readable part, "~", then 32 characters, and for the 300-character id the readable part is cut
  // to 64.
  struct Case {
    std::string id;
    std::string readable;  // what comes before the "~"
  } cases[] = {{"x/y", "x_y"},  {"été", "_t_"},
               {".", "."},      {"..", ".."},
               {"", ""},        {"a b", "a_b"},
               {"a\xFF", "a_"}, {std::string(300, 'a'), std::string(64, 'a')}};
  for (const Case& c : cases) {
    std::string name = account_cache_name(c.id);
    // Only the readable prefix and the "~" are checked here; the digest after it is taken from the
    // result itself.
    EXPECT_EQ(name, c.readable + "~" + name.substr(c.readable.size() + 1)) << c.id;
    // For "x/y": 3 readable characters, 1 for "~", 32 for the digest, 36 in all.
    EXPECT_EQ(name.size(), c.readable.size() + 1 + 32) << c.id;
    EXPECT_EQ(name.find('/'), std::string::npos) << c.id;
    EXPECT_EQ(account_cache_name(c.id), name) << "the same id always maps to one folder";
  }
  // "x/y" and "x?y" both sanitise to "x_y", so only the digest keeps their folders apart.
  EXPECT_NE(account_cache_name("x/y"), account_cache_name("x?y"));
}

// Folder paths get cache names by the same rule: paths that sanitise alike keep files apart.
TEST(FolderCacheName, OneNamePerPath) {
  for (const char* path : {"INBOX", "INBOX.Archives", "Clients_Acme", "Sent-2024"}) {
    EXPECT_EQ(folder_cache_name(path), path);
  }
  // Several of these sanitise alike, since "/", " " and "?" each become "_"; every pair must still
  // get its own list file and message file.
  const std::vector<std::string> alike = {"Clients/Acme", "Clients Acme", "Clients_Acme",
                                          "Clients?Acme", "Clients&AOk-Acme"};
  for (std::size_t i = 0; i < alike.size(); ++i) {
    for (std::size_t j = i + 1; j < alike.size(); ++j) {
      // With five paths there are ten pairs i < j, each checked for the list and for message 5.
      EXPECT_NE(summary_list_path("a1", alike[i]), summary_list_path("a1", alike[j]));
      EXPECT_NE(raw_message_path("a1", alike[i], 5), raw_message_path("a1", alike[j], 5));
    }
  }
}

// A new UIDVALIDITY drops what the folder had cached, and nothing of another folder.
TEST_F(CacheTest, ANewValidityDropsTheFoldersListAndMessagesOnly) {
  // "A-1" and "A/B" sit beside "A" so that dropping A's files can be seen not to reach names that
  // start with A or continue under it.
  const std::vector<std::string> folders = {"A", "A-1", "A/B", "B"};
  auto fill = [&] {
    for (const auto& folder : folders) {
      store_cached_summaries("acc", folder, {});
      for (std::uint32_t uid : {1u, 12u}) {
        fs::create_directories(raw_message_path("acc", folder, uid).parent_path());
        write_file_atomic(raw_message_path("acc", folder, uid), folder);
      }
    }
  };
  // Three digits per folder, for the list, message 1 and message 12, each 1 when the file exists:
  // "A:111" means all three are there.
  auto kept = [&] {
    std::string out;
    for (const auto& folder : folders) {
      out += folder + ":" + std::to_string(fs::exists(summary_list_path("acc", folder))) +
             std::to_string(fs::exists(raw_message_path("acc", folder, 1))) +
             std::to_string(fs::exists(raw_message_path("acc", folder, 12))) + " ";
    }
    return out;
  };
  fill();
  // The first validity seen for a folder is only recorded and returns false; the same value again
  // also returns false.
  EXPECT_FALSE(note_folder_validity("acc", "A", 100)) << "the first one recorded drops nothing";
  EXPECT_FALSE(note_folder_validity("acc", "A", 100));
  EXPECT_EQ(kept(), "A:111 A-1:111 A/B:111 B:111 ");
  // A different value returns true and deletes A's list and both messages, giving "A:000", while
  // the other three folders stay whole.
  EXPECT_TRUE(note_folder_validity("acc", "A", 200));
  EXPECT_EQ(kept(), "A:000 A-1:111 A/B:111 B:111 ");
  EXPECT_FALSE(note_folder_validity("acc", "A", 200));
  // A/B's first value 7 is only recorded, then 8 drops its files; A stays at 000 since nothing
  // refills it.
  EXPECT_FALSE(note_folder_validity("acc", "A/B", 7));
  EXPECT_TRUE(note_folder_validity("acc", "A/B", 8));
  EXPECT_EQ(kept(), "A:000 A-1:111 A/B:000 B:111 ");
}

// Once: the files of the older naming that two folders could share go, the others stay.
TEST_F(CacheTest, CachesNamedTheOlderWayAreDroppedOnce) {
  // Builds the older layout under the account's folder: "listes" and "messages" subfolders and
  // "dossiers.json".
  const fs::path account = account_cache_dir("acc");
  fs::create_directories(account / "listes");
  fs::create_directories(account / "messages");
  for (const char* file : {"listes/INBOX.json", "listes/Clients_Acme.json", "messages/INBOX-3.eml",
                           "messages/Clients_Acme-3.eml"}) {
    write_file_atomic(account / file, "x");
  }
  write_file_atomic(account / "dossiers.json", "[]");
  drop_caches_named_the_older_way();
  EXPECT_TRUE(fs::exists(account / "listes/INBOX.json"));
  EXPECT_TRUE(fs::exists(account / "messages/INBOX-3.eml"));
  EXPECT_TRUE(fs::exists(account / "dossiers.json"));
  EXPECT_FALSE(fs::exists(account / "listes/Clients_Acme.json"));
  EXPECT_FALSE(fs::exists(account / "messages/Clients_Acme-3.eml"));
  // Files written since under the names of today stay.
  write_file_atomic(account / "listes/Clients_Acme.json", "x");
  // The drop happens once, so the file written since under the same name survives this second
  // call.
  drop_caches_named_the_older_way();
  EXPECT_TRUE(fs::exists(account / "listes/Clients_Acme.json"));
}

// A negative date and quotes inside the subject must round-trip exactly; the stored JSON has no
// spaces and lists every key in a fixed order, defaults included.
TEST_F(CacheTest, StoreThenLoadIsExactAndCompact) {
  Summary s;
  s.uid = 7;
  s.subject = "Réunion \"projet\"";
  s.date = -5;
  s.seen = false;
  s.category = 2;
  store_cached_summaries("acc", "INBOX/Clients", {s});
  EXPECT_EQ(
      read_file(summary_list_path("acc", "INBOX/Clients")),
      "[{\"uid\":7,\"subject\":\"Réunion \\\"projet\\\"\",\"fromName\":\"\",\"fromAddress\":"
      "\"\",\"date\":-5,\"seen\":false,\"flagged\":false,\"answered\":false,\"size\":0,\"to\":"
      "\"\",\"hasAttachment\":false,\"category\":2}]");
  EXPECT_EQ(load_cached_summaries("acc", "INBOX/Clients"), std::vector<Summary>{s});
  // The writer's temporary file is gone: nothing but the list is left beside it.
  const fs::path list = summary_list_path("acc", "INBOX/Clients");
  // Only the list may remain in its folder, so the writer's temporary file must be gone.
  for (const auto& entry : fs::directory_iterator(list.parent_path())) {
    EXPECT_EQ(entry.path(), list);
  }
}

// The reader allows surrounding whitespace and ignores unknown keys, filling missing ones with
// defaults (seen becomes true), but a syntax error, trailing text, a negative uid, category 256, a
// repeated key, a null value or bad bytes in a string make the whole answer null, never a partial
// list.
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
  // A folder never written reads as null, the same as a broken file.
  EXPECT_EQ(dump_json(cached_messages("acc", "Never")), "null");
}

// Without "unread" the folder list reads as null; an unknown key "x" is dropped and "duplicateOf"
// is added as "".
TEST_F(CacheTest, FoldersRequireTheirKeys) {
  EXPECT_EQ(dump_json(cached_folders("acc")), "null");
  fs::create_directories(account_cache_dir("acc"));
  write_file_atomic(
      account_cache_dir("acc") / "dossiers.json",
      R"([{"path":"INBOX","name":"Réception","depth":0,"role":"inbox","unread":2,"x":1}])");
  EXPECT_EQ(
      dump_json(cached_folders("acc")),
      R"([{"path":"INBOX","name":"Réception","depth":0,"role":"inbox","unread":2,"duplicateOf":""}])");
  write_file_atomic(account_cache_dir("acc") / "dossiers.json",
                    R"([{"path":"INBOX","name":"R","depth":0,"role":"inbox"}])");
  EXPECT_EQ(dump_json(cached_folders("acc")), "null");
  Folder f{"A/B", "B", 1, "", 0, "sent"};
  store_cached_folders("acc", {f});
  EXPECT_EQ(load_cached_folders("acc"), std::vector<Folder>{f});
}

// Removing from a list never stored creates no file; an unknown uid leaves all three; uids given
// out of order are removed together, leaving only uid 2.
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

// Uids run from first to first + count - 1, each with a 200-character subject, so list a carries
// over 12,000 bytes of subjects alone.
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
  // Removing uids 1 and 100 can only turn a into a without 1 and b into b without 100; these four
  // are the only lists a reader may ever see.
  const std::vector<std::vector<Summary>> allowed = {a, b, without(a, 1), without(b, 100)};
  store_cached_summaries("acc", "INBOX", a);
  std::atomic<bool> running = true;
  std::atomic<int> bad_reads = 0;
  std::vector<std::thread> threads;
  // Two writers each store their own list 150 times and a third thread removes uids 1 and 100 150
  // times, while the reader loads in a loop until they end.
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
      // A null load counts as bad too: the file exists from the first store on, so null would mean
      // a broken or missing file during a rewrite.
      if (!list || std::find(allowed.begin(), allowed.end(), *list) == allowed.end()) ++bad_reads;
    }
  });
  testsupport::join_within("the threads that store and remove", threads);
  running = false;
  testsupport::within("the reader", [&] { reader.join(); });
  EXPECT_EQ(bad_reads, 0);
  const auto last = load_cached_summaries("acc", "INBOX");
  ASSERT_TRUE(last);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), *last), allowed.end());
  // Nothing but the list is left in its folder.
  int files = 0;
  // Exactly one file, INBOX.json, must remain once the writers are done.
  for (const auto& entry :
       fs::directory_iterator(summary_list_path("acc", "INBOX").parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "INBOX.json");
  }
  EXPECT_EQ(files, 1);
}

// Every directory from the cache root down to the list folder, and another account's folder, must
// be rwx for the owner only, and the list file rw for the owner only.
TEST_F(CacheTest, FoldersArePrivate) {
  store_cached_summaries("acc", "INBOX", numbered(1, 2));
  store_cached_folders("other", {});
  for (const fs::path& dir :
       {account_cache_dir("acc").parent_path(), account_cache_dir("acc"),
        summary_list_path("acc", "INBOX").parent_path(), account_cache_dir("other")}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(fs::status(summary_list_path("acc", "INBOX")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ovmail::mail
