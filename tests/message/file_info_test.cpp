/*
 * Tests file_info and file_infos against real files in a fresh temporary folder: a five-byte file,
 * an empty file, a folder, and links to the file and to the folder. The results are checked for
 * which inputs survive, their order, names, sizes and JSON form.
 */
#include "message/file_info.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace ovmail::message {
namespace {

namespace fs = std::filesystem;

class FileInfos : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovmail-files-XXXXXX").string();
    // mkdtemp fills in the XXXXXX, so concurrent runs get separate folders.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    m_dir = pattern;
    std::ofstream(m_dir / "a.txt") << "hello";
    std::ofstream(m_dir / "empty.bin");
    fs::create_directory(m_dir / "folder");
    fs::create_symlink(m_dir / "a.txt", m_dir / "link.txt");
    fs::create_directory_symlink(m_dir / "folder", m_dir / "link-folder");
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

// Of eight inputs, four survive: only regular files, followed through links, in input order with
// duplicates kept. The folder, the missing path, the link to a folder and ".." are dropped.
TEST_F(FileInfos, OnlyRegularFilesInOrder) {
  const std::string file = (m_dir / "a.txt").string();
  const auto infos = file_infos({file, (m_dir / "folder").string(), (m_dir / "missing").string(),
                                 (m_dir / "link.txt").string(), (m_dir / "link-folder").string(),
                                 (m_dir / "empty.bin").string(), file, (m_dir / "..").string()});
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0].path, file);
  EXPECT_EQ(infos[0].name, "a.txt");
  EXPECT_EQ(infos[0].size, 5u);
  EXPECT_EQ(infos[1].name, "link.txt");  // the link's own name, its target's size
  EXPECT_EQ(infos[1].size, 5u);
  EXPECT_EQ(infos[2].size, 0u);
  EXPECT_EQ(to_json(infos[3]).dump(), to_json(infos[0]).dump());
  // An empty list serializes as "[]".
  EXPECT_EQ(to_json(std::vector<FileInfo>{}).dump(), "[]");
}

TEST_F(FileInfos, RelativePathKeptAsGiven) {
  const fs::path old = fs::current_path();
  fs::current_path(m_dir);
  const auto info = file_info("./folder/../a.txt");
  // The working directory is restored before any assertion, so that a failure cannot leave it
  // changed.
  fs::current_path(old);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, "./folder/../a.txt");
  EXPECT_EQ(to_json(*info).dump(),
            "{\"path\":\"./folder/../a.txt\",\"name\":\"a.txt\",\"size\":5}");
}

// The 5 GiB size (5368709120 bytes) exceeds 32 bits. The name's invalid byte 0xFF shows as U+FFFD
// in UTF-8.
TEST_F(FileInfos, LargeFileSizeAndInvalidNameBytes) {
  const fs::path big = m_dir / "big\xff.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 5ull << 30);  // sparse: no disk used
  const auto info = file_info(big);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5ull << 30);
  EXPECT_EQ(info->name, "big\xef\xbf\xbd.bin");
}

}  // namespace
}  // namespace ovmail::message
