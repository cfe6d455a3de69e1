/*
 * Tests the logger under a temporary home. set_log_file gives the file and its size cap. Each
 * log_info, log_warning or log_error call adds one line holding the level and text; at the cap one
 * older copy is kept. If the file cannot be opened, entries still reach standard error. guarded
 * runs a task, catches whatever it throws and logs it as an error.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/guard.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace fs = std::filesystem;

namespace ovmail {
namespace {

using Log = testsupport::TempHomeTest;

// Splits at each '\n' and drops anything after the last one. start only reaches the end when the
// file ends with a newline, so a cut entry fails the test. A missing file gives no lines.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  const std::string text = read_file(file).value_or("");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the last entry is cut";
  return lines;
}

TEST_F(Log, OneLinePerEntryWithItsLevel) {
  const fs::path file = home / "ovmail.log";
  set_log_file(file, 1 << 20);
  log_info("started");
  // The newline and carriage return each become a space, so one entry cannot forge a second line.
  log_warning("forged\nline\r");
  log_error("failed");
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" info started"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" warning forged line "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" error failed"), std::string::npos) << lines[2];
}

TEST_F(Log, RotatesToOneOlderCopyUnderTheCap) {
  const fs::path file = home / "ovmail.log";
  const fs::path older = home / "ovmail.log.1";
  set_log_file(file, 1000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        log_info("writer " + std::to_string(t) + " entry " + std::to_string(i));
    });
  testsupport::join_within("the threads that log", writers);
  EXPECT_LE(fs::file_size(file), 1000u);
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(older), 1000u);
  // The older copy was only set aside when the next entry no longer fit: a cap set lower
  // would leave it shorter.
  EXPECT_GT(fs::file_size(older), 1000u - 64u);
  // Entries stay whole under concurrent writers and across the rotation.
  for (const fs::path& path : {file, older})
    for (const auto& line : lines_of(path))
      EXPECT_NE(line.find(" info writer "), std::string::npos) << line;
}

TEST_F(Log, UnopenableFileLeavesStandardErrorOnly) {
  // The parent folder does not exist and is not created; the entry must still end up on standard
  // error.
  set_log_file(home / "missing" / "ovmail.log", 1000);
  testing::internal::CaptureStderr();
  log_error("still works");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(home / "missing"));
  EXPECT_TRUE(written.ends_with(" error still works\n")) << written;
}

// throw 42 is not an exception object and is logged as "unknown exception". A task that returns
// normally logs nothing, so two lines are expected.
TEST_F(Log, GuardKeepsEveryExceptionInAndLogsItsDetail) {
  const fs::path file = home / "ovmail.log";
  set_log_file(file, 1 << 20);
  guarded("standard task", [] { throw std::runtime_error("disk full"); });
  guarded("odd task", [] { throw 42; });
  bool ran = false;
  guarded("quiet task", [&] { ran = true; });
  EXPECT_TRUE(ran);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("error standard task failed: disk full"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("error odd task failed: unknown exception"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace ovmail
