/*
 * Tests the settings store against files under a fresh HOME that TempHome gives each test. The
 * cases are: loading with no file, with a current file, or with unusable or unreadable files; the
 * one-time import of config.properties; saves that fail or changes that throw; and changes or
 * first loads racing from two threads. An unusable file must end up as a byte-for-byte copy named
 * settings.json.bad-*, which bad_copies() collects, with the defaults written in its place. Each
 * test starts from a store that has read nothing, since TempHome forgets the cache before and
 * after.
 */
#include "settings/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/error.h"
#include "support/wait_limit.h"
#include "temp_home.h"

namespace ovmail::settings {
namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) {
  // value() fails loudly when the fixture cannot be read, so a missing fixture never compares
  // equal to an empty text.
  return read_file(std::string(OVMAIL_SETTINGS_FIXTURES) + "/" + name).value();
}

// The copies that a load kept of settings files it could not use.
std::vector<fs::path> bad_copies() {
  std::vector<fs::path> found;
  // The error_code form keeps a missing data folder from throwing: the iterator is then at its end
  // and the list comes back empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data2_dir(), ec)) {
    // Matched by prefix only, since copies made at the same instant must still get different
    // names.
    if (entry.path().filename().string().starts_with("settings.json.bad-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

using SettingsStoreTest = TempHome;

TEST_F(SettingsStoreTest, NoFileGivesTheDefaultsAndWritesThem) {
  // With no file, the load answers new_settings() and also writes it, byte for byte as the
  // defaults fixture.
  EXPECT_EQ(load_settings(), new_settings());
  EXPECT_EQ(content(settings_path()), fixture("defaults.json"));
  EXPECT_TRUE(bad_copies().empty());
}

TEST_F(SettingsStoreTest, CurrentFileIsUsedAsItIs) {
  // A count of 7 is taken as current, while the table below sets aside 1 and a missing count.
  const std::string stored = R"({"theme":"dark","imported":7})";
  put(settings_path(), stored);
  Settings loaded = load_settings();
  EXPECT_EQ(loaded.theme, "dark");
  EXPECT_EQ(loaded.imported, 7u);
  // A usable file is not rewritten: its bytes stay exactly as stored.
  EXPECT_EQ(content(settings_path()), stored);
  EXPECT_TRUE(bad_copies().empty());
}

struct UnusableFile {
  const char* name;
  std::string text;
};

// Each row of kUnusableFiles becomes a case of its own.
class UnusableSettingsFile : public TempHome, public ::testing::WithParamInterface<UnusableFile> {};

// Whatever is wrong with the file, the defaults are answered and written, and the old file is
// kept byte for byte beside them.
TEST_P(UnusableSettingsFile, IsKeptAsideAndReplacedByTheDefaults) {
  put(settings_path(), GetParam().text);
  EXPECT_EQ(load_settings(), new_settings());
  EXPECT_EQ(content(settings_path()), fixture("defaults.json"));
  auto copies = bad_copies();
  // Exactly one copy: the bad file is set aside once, and the defaults written after it are not.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(content(copies[0]), GetParam().text);
}

// Rows cover a stale or missing imported count, a wrong JSON type, text after the object, a
// leading byte order mark, text that is not JSON, and an empty file.
const UnusableFile kUnusableFiles[] = {
    {"imported_1", R"({"theme":"dark","imported":1})"},
    {"imported_missing", R"({"theme":"dark"})"},
    {"imported_true", R"({"imported":true})"},
    {"trailing_text", R"({"imported":2} x)"},
    {"byte_order_mark", "\xEF\xBB\xBF{\"imported\":2}"},
    {"wrong_type", R"({"sound":null,"imported":2})"},
    {"not_json", "theme=dark"},
    {"empty", ""},
};

// The name generator names each case after its row, e.g.
// .../IsKeptAsideAndReplacedByTheDefaults/empty.
INSTANTIATE_TEST_SUITE_P(Table, UnusableSettingsFile, ::testing::ValuesIn(kUnusableFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStoreTest, UnreadableFileIsKeptAside) {
  // A folder at the settings path cannot be read as a file; it is set aside whole, so the copy is
  // a folder that still holds inside.
  fs::create_directories(settings_path() / "inside");
  EXPECT_EQ(load_settings(), new_settings());
  EXPECT_EQ(content(settings_path()), fixture("defaults.json"));
  auto copies = bad_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(fs::is_directory(copies[0] / "inside"));
}

// Two unusable files set aside within one millisecond: the second copy must not replace the
// first, which is the user's file too.
TEST_F(SettingsStoreTest, TwoFilesSetAsideInOneMillisecondKeepBothCopies) {
  // One time point for both calls forces the same millisecond, so the copies' names must differ by
  // more than their time.
  const auto now = std::chrono::system_clock::now();
  put(settings_path(), "first");
  ASSERT_TRUE(set_aside(settings_path(), now));
  put(settings_path(), "second");
  ASSERT_TRUE(set_aside(settings_path(), now));
  // set_aside moves the file, so nothing is left at the settings path.
  EXPECT_FALSE(fs::exists(settings_path()));
  std::multiset<std::string> kept;
  for (const fs::path& copy : bad_copies()) kept.insert(content(copy));
  EXPECT_EQ(kept, (std::multiset<std::string>{"first", "second"}));
}

TEST_F(SettingsStoreTest, ImportRunsOnceAndIsSaved) {
  // The first load imports from config.properties and saves. The second load, after the file has
  // changed, gives the same theme, so the import does not run again. After forget(), the saved
  // file still gives it and records imported as 2.
  put(data_dir() / "config.properties", "theme=ocean\n");
  EXPECT_EQ(load_settings().theme, "dark");
  put(data_dir() / "config.properties", "theme=light\n");
  EXPECT_EQ(load_settings().theme, "dark");
  // forget() drops the cache, so the next load reads settings.json from disk.
  settings_store().forget();
  EXPECT_EQ(load_settings().theme, "dark");
  EXPECT_EQ(read_settings(content(settings_path())).imported, 2u);
}

TEST_F(SettingsStoreTest, FailedSavesKeepFileAndCache) {
  Settings before = load_settings();

  // The folder cannot be made: the system's text alone.
  fs::remove_all(data_dir());
  // A plain file where the data folder should be makes creating the folder fail; the error is the
  // system's text with no prefix.
  put(data_dir(), "a file where the folder should be");
  EXPECT_EQ(error_of([&] { update_settings([](Settings& s) { s.theme = "dark"; }); }),
            "Not a directory");
  // The cache keeps the earlier value: a failed save leaves the changed theme invisible.
  EXPECT_EQ(load_settings(), before);

  // The file cannot be replaced.
  fs::remove(data_dir());
  // Now the folder exists but the settings path is a folder, so replacing it fails, and that error
  // gets the store's prefix.
  fs::create_directories(settings_path() / "inside");
  EXPECT_EQ(error_of([&] { update_settings([](Settings& s) { s.theme = "dark"; }); }),
            "Réglages non enregistrés : Is a directory");
  EXPECT_EQ(load_settings(), before);
}

TEST_F(SettingsStoreTest, ChangeThatThrowsChangesNothing) {
  Settings before = load_settings();
  // The change edits and then throws; the store must drop the edited copy, keeping both the cache
  // and the file.
  EXPECT_THROW(update_settings([](Settings& s) {
                 s.theme = "dark";
                 throw Error("refused");
               }),
               Error);
  EXPECT_EQ(load_settings(), before);
  EXPECT_EQ(content(settings_path()), fixture("defaults.json"));
}

TEST_F(SettingsStoreTest, RacingChangesAllSurvive) {
  // 40 rules from each of two threads: if one update's save wrote over another's, fewer than 80
  // rules would remain.
  constexpr int kPerThread = 40;
  auto add_rules = [](std::string prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      update_settings([&](Settings& s) {
        Rule rule;
        rule.id = prefix + std::to_string(i);
        s.rules.push_back(rule);
      });
    }
  };
  std::vector<std::thread> changers;
  changers.emplace_back(add_rules, "window-");
  changers.emplace_back(add_rules, "sorter-");
  testsupport::join_within("the threads that add rules", changers);
  EXPECT_EQ(load_settings().rules.size(), 2u * kPerThread);
  // Checked on disk too: the last save must hold every rule.
  EXPECT_EQ(read_settings(content(settings_path())).rules.size(), 2u * kPerThread);
}

TEST_F(SettingsStoreTest, FirstLoadsAtOnceImportOnceAndAgree) {
  // Two first loads at once with one account to import: both must answer the same settings,
  // holding exactly one account.
  put(data_dir() / "config.properties", "accounts=1\n");
  Settings first;
  Settings second;
  std::vector<std::thread> loaders;
  loaders.emplace_back([&] { first = load_settings(); });
  loaders.emplace_back([&] { second = load_settings(); });
  testsupport::join_within("the threads that load", loaders);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.accounts.size(), 1u);
}

}  // namespace
}  // namespace ovmail::settings
