#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/file_locks.h"
#include "core/paths.h"
#include "support/wait_limit.h"

namespace fs = std::filesystem;

namespace ovmail {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovmail-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

using FileLocks = TempDir;

// The two atomic writers: the one that reaches the disk before it returns, and the one for
// caches that leaves that to later; both put the whole new content in place before returning.
struct Writer {
  const char* name;
  std::function<void(const fs::path&, std::string_view)> write;
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

class WriteFileAtomic : public TempDir, public testing::WithParamInterface<Writer> {
 protected:
  void write(const fs::path& path, std::string_view bytes) { GetParam().write(path, bytes); }
};

INSTANTIATE_TEST_SUITE_P(
    Writers, WriteFileAtomic,
    testing::Values(Writer{"synced",
                           [](const fs::path& path, std::string_view bytes) {
                             write_file_atomic(path, bytes);
                           }},
                    Writer{"synced_later",
                           [](const fs::path& path, std::string_view bytes) {
                             UnsyncedFile file = write_file_atomic_sync_later(path, bytes);
                             EXPECT_EQ(read_file(path), std::string(bytes)) << "before the sync";
                             file.sync();
                             file.sync();  // once is enough; again does nothing
                           }}),
    [](const testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

// Read, change, write back: with the path's lock held over all three, no increment is lost,
// however the threads spell the path.
TEST_F(FileLocks, SerialiseReadChangeRewrite) {
  const fs::path counter = dir / "counter";
  write_file_atomic(counter, "0");
  const std::vector<fs::path> spellings = {counter, dir / "." / "counter",
                                           dir / ".." / dir.filename() / "counter"};
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (const fs::path& path : spellings) {
    threads.emplace_back([path] {
      for (int i = 0; i < kRounds; ++i) {
        FileLock lock(path);
        const int value = std::stoi(read_file(path).value());
        write_file_atomic(path, std::to_string(value + 1));
      }
    });
  }
  testsupport::join_within("the threads that count under the lock", threads);
  EXPECT_EQ(read_file(counter), std::to_string(kRounds * spellings.size()));
}

TEST_P(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  fs::path file = dir / "settings.json";
  write(file, "old");
  write(file, "new content");
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(WriteFileAtomic, FailureKeepsTheOldFile) {
  fs::path file = dir / "settings.json";
  write(file, "old");
  fs::create_directory(dir / "folder");
  // A folder in the way of the rename: the write fails and nothing else changes.
  EXPECT_THROW(write(dir / "folder", "x"), Error);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  EXPECT_THROW(write(dir / "missing" / "f", "x"), Error);
}

// A write that fails after its bytes went out (here: over the process's file-size limit) keeps
// the target's old bytes and leaves no temporary file. Run in a child, which the limit binds.
TEST_P(WriteFileAtomic, FailureAfterTheBytesKeepsTheTargetAndLeavesNoTemporaryFile) {
  const fs::path file = dir / "settings.json";
  write(file, "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write(file, std::string(100'000, 'x'));
    } catch (const Error&) {
      ::_exit(0);
    }
    ::_exit(1);  // the write was reported as done
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

using CreatePrivateDirs = TempDir;

// Only what create_temporary_beside makes counts as a leftover: the next start removes those.
TEST(TemporaryName, MatchesOnlyTheWritersOwnNames) {
  for (const char* name : {".settings.json.tmp-a1B2c3", ".x.tmp-ZZZZZZ", ".12.eml.tmp-000000"}) {
    EXPECT_TRUE(is_temporary_name(name)) << name;
  }
  for (const char* name : {"settings.json", "settings.json.tmp-a1B2c3", ".settings.json.tmp-a1B2c",
                           ".tmp-a1B2c3", ".settings.json.tmp-a1B2c!", ".settings.json.tmp-a1B2c3d",
                           ".settings.json.bak-a1B2c3", "settings.json.tmp", ""}) {
    EXPECT_FALSE(is_temporary_name(name)) << name;
  }
  std::string temporary;
  int fd = create_temporary_beside(std::filesystem::temp_directory_path() / "a.json", temporary);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(is_temporary_name(std::filesystem::path(temporary).filename().string()));
  std::filesystem::remove(temporary);
}

TEST_F(CreatePrivateDirs, MakesParentsPrivate) {
  create_private_dirs(dir / "a" / "b");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  create_private_dirs(dir / "a" / "b");  // already there
  std::ofstream(dir / "file") << "x";
  EXPECT_THROW(create_private_dirs(dir / "file"), Error);
  EXPECT_THROW(create_private_dirs(dir / "file" / "sub"), Error);
}

using ReadFileStart = TempDir;

// The start of a file and its whole size; what is no regular file is not waited on.
TEST_F(ReadFileStart, GivesTheStartAndTheSize) {
  std::ofstream(dir / "short") << "abc";
  std::ofstream(dir / "long") << std::string(100'000, 'x');
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::optional<std::string> bytes;
    std::uint64_t size;
  } cases[] = {
      {"short", "abc", 3},       {"long", std::string(10, 'x'), 100'000},
      {"pipe", std::nullopt, 0}, {"missing", std::nullopt, 0},
      {".", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto start = read_file_start(dir / c.name, 10, &error);
    ASSERT_EQ(start.has_value(), c.bytes.has_value()) << c.name;
    if (!start) {
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(start->bytes, *c.bytes) << c.name;
    EXPECT_EQ(start->size, c.size) << c.name;
  }
}

TEST(DataDir, FollowsHome) {
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/tmp/someone", 1);
  EXPECT_EQ(data_dir(), fs::path("/tmp/someone/.ovmail"));
  EXPECT_EQ(data2_dir(), fs::path("/tmp/someone/.ovmail/ovmail2"));
  if (saved) ::setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace ovmail
