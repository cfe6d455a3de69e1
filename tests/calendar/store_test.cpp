#include "calendar/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "calendar/instants.h"
#include "calendar/paris_zone.h"
#include "core/files.h"
#include "support/file_faults.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace ovmail::calendar {
namespace {

using testing::utc;

class StoreTest : public testsupport::TempHomeTest {
 protected:
  static Event event(const std::string& uid, const std::string& summary = "") {
    Event e;
    e.uid = uid;
    e.summary = summary.empty() ? uid : summary;
    e.start = utc("2025-03-14T08:30:00Z");
    e.end = utc("2025-03-14T09:30:00Z");
    return e;
  }
  static std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const Event& e : load_calendar()) out.push_back(e.summary);
    return out;
  }
};

TEST_F(StoreTest, FirstSaveCreatesTheFolderAndFile) {
  EXPECT_TRUE(load_calendar().empty());
  upsert_event_in_store(event("a"));
  EXPECT_EQ(summaries(), std::vector<std::string>{"a"});
  const std::string text = read_file(calendar_file_path()).value();
  EXPECT_EQ(text.find("METHOD"), std::string::npos);
  EXPECT_EQ(calendar_file_path(), home / ".ovmail" / "calendar.ics");
}

TEST_F(StoreTest, SavingReplacesEveryCopyAndGoesLast) {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:a1\r\nEND:VEVENT\r\n"
                    "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:b\r\nEND:VEVENT\r\n"
                    "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:a2\r\nEND:VEVENT\r\n");
  upsert_event_in_store(event("a", "a3"));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"b", "a3"}));
  remove_event_from_store("nobody");
  EXPECT_EQ(summaries(), (std::vector<std::string>{"b", "a3"}));
  remove_event_from_store("b");
  EXPECT_EQ(summaries(), std::vector<std::string>{"a3"});
}

TEST_F(StoreTest, AccountAndNoReminderSurviveASaveAndALoad) {
  Event e = event("a");
  e.accountId = "acc";
  e.reminderMinutes = -1;
  upsert_event_in_store(e);
  const auto loaded = load_calendar();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].accountId, "acc");
  EXPECT_EQ(loaded[0].reminderMinutes, -1);
}

TEST_F(StoreTest, UnreadableFileIsLeftAsItIsAndSaid) {
  struct Case {
    const char* what;
    std::string bytes;
    bool unreadable_mode;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:caf\xe9\r\nEND:VEVENT\r\n", false},
      {"no right to read", "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = calendar_file_path();
    create_private_dirs(path.parent_path());
    write_file_atomic(path, c.bytes, c.unreadable_mode ? 0200 : 0600);
    {
      const testsupport::HeldToFileModes modes;  // root too
      EXPECT_TRUE(load_calendar().empty());
      for (int i = 0; i < 2; ++i) {
        try {
          if (i == 0)
            upsert_event_in_store(event("new"));
          else
            remove_event_from_store("a");
          ADD_FAILURE() << "saved over an unreadable file";
        } catch (const Error& e) {
          EXPECT_TRUE(std::string(e.what()).starts_with(
              "Agenda non enregistré : le fichier « calendar.ics » est illisible"))
              << e.what();
        }
      }
    }
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(read_file(path).value(), c.bytes);
  }
}

// A save that cannot be written, before its first byte or part of the way, leaves the file as
// it was and says why.
TEST_F(StoreTest, FailedSaveLeavesTheFile) {
  const auto folder = calendar_file_path().parent_path();
  for (const bool read_only_folder : {true, false}) {
    SCOPED_TRACE(read_only_folder ? "read-only folder" : "file-size limit reached");
    upsert_event_in_store(event("a"));
    const std::string before = read_file(calendar_file_path()).value();
    Event bigger = event("b");
    bigger.description = std::string(4096, 'x');
    try {
      std::optional<testsupport::HeldToFileModes> modes;
      std::optional<testsupport::FileSizeLimit> size;
      if (read_only_folder) {
        ::chmod(folder.c_str(), 0500);
        modes.emplace();  // root too
      } else {
        size.emplace(before.size() + 100);
      }
      upsert_event_in_store(bigger);
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Agenda non enregistré : ")) << e.what();
    }
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(read_file(calendar_file_path()).value(), before);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"calendar.ics"}) << "no part of a file stays";
  }
}

TEST_F(StoreTest, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) upsert_event_in_store(event(std::to_string(t * 100 + i)));
    });
  }
  testsupport::join_within("the threads that save", threads);
  EXPECT_EQ(load_calendar().size(), 40u);
}

}  // namespace
}  // namespace ovmail::calendar
