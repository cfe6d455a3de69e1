/*
 * Checks the naming rules of a backup against fixed examples: how an account becomes a folder
 * name, how an IMAP folder name becomes a .mbox file name and back, how both are escaped for a
 * properties text that parse_properties reads back, and which entries count as mbox files. Only
 * the last test touches the disk, in a temporary home.
 */
#include "backup/naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/properties.h"
#include "support/temp_home.h"

namespace ovmail::backup {
namespace {

TEST(BackupNaming, AccountFolderKeepsOneCharacterPerCharacter) {
  EXPECT_EQ(account_folder_name("jean.dupont@exemple.fr"), "jean.dupont@exemple.fr");
  // Each character becomes one underscore, not each byte: the two bytes of "é" give one "_", and
  // "+" gives another.
  EXPECT_EQ(account_folder_name("jé+news@x-y_z.fr"), "j__news@x-y_z.fr");
  // Space, slash and backslash are replaced while dots stay, so ".." remains but no path separator
  // does.
  EXPECT_EQ(account_folder_name("a b/c\\..@x"), "a_b_c_..@x");
  EXPECT_EQ(account_folder_name(""), "");
}

TEST(BackupNaming, MboxFileNamesFormEncodeTheBytesAsListed) {
  const std::pair<const char*, const char*> cases[] = {
      {"INBOX", "INBOX.mbox"},
      {"INBOX.Archives", "INBOX.Archives.mbox"},
      {"INBOX/Sent Items", "INBOX%2FSent+Items.mbox"},
      {"Réunions #1", "R%C3%A9unions+%231.mbox"},
      {"&AMk-l&AOk-ments envoy&AOk-s", "%26AMk-l%26AOk-ments+envoy%26AOk-s.mbox"},
      {"../..", "..%2F...mbox"},
  };
  // Each pair is checked both ways, so these names survive encoding and decoding unchanged; in the
  // last, the name's final dot runs into ".mbox".
  for (const auto& [folder, file] : cases) {
    EXPECT_EQ(mbox_file_name(folder), file) << folder;
    EXPECT_EQ(folder_of_file_name(file), folder) << file;
  }
}

TEST(BackupNaming, FileNamesDecodeAsTheRestoreReadsThem) {
  EXPECT_EQ(folder_of_file_name("a.mbox.mbox"), "a");
  // A "%" without two hex digits after it stays as it is, while "+" still reads as a space.
  EXPECT_EQ(folder_of_file_name("50%+off%zz%4.mbox"), "50% off%zz%4");
  EXPECT_EQ(folder_of_file_name("%c3%a9t%C3%A9.mbox"), "été");
  // A decoded byte that is not valid UTF-8 comes back as the replacement character.
  EXPECT_EQ(folder_of_file_name("bad%FF.mbox"), "bad\xEF\xBF\xBD");
}

TEST(BackupNaming, PropertyEscapesReadBackByThePropertiesReader) {
  EXPECT_EQ(escape_property("R%C3%A9unions+%231.mbox"), "R%C3%A9unions+%231.mbox");
  EXPECT_EQ(escape_property("Réunions #1", true), "R\\u00e9unions \\#1");
  EXPECT_EQ(escape_property("a!b:c=d\\e", true), "a\\!b\\:c\\=d\\\\e");
  EXPECT_EQ(escape_property("\xF0\x9F\x93\xA7", true), "\\ud83d\\udce7");
  // Leading spaces of a folder name survive the reader, which skips them before a value.
  const std::string folders[] = {"  Archives", "Réunions #1", "a=b: c!", "\xF0\x9F\x93\xA7 x"};
  std::string text = "#ORVELO Mail - fichier -> dossier IMAP\n";
  for (const std::string& folder : folders) {
    text += escape_property(mbox_file_name(folder)) + "=" + escape_property(folder, true) + "\n";
  }
  auto read = parse_properties(text);
  ASSERT_TRUE(read);
  for (const std::string& folder : folders) EXPECT_EQ(read->at(mbox_file_name(folder)), folder);
}

TEST(BackupNaming, MboxExtensionIsExactAndCaseSensitive) {
  const std::pair<const char*, bool> cases[] = {
      {"INBOX.mbox", true},  {"a.b.mbox", true}, {".mbox", false},   {"x.MBOX", false},
      {"x.mbox.bak", false}, {"mbox", false},    {"x.mboxx", false}, {"..mbox", true},
  };
  // ".mbox" must end the name, in lowercase, with at least one character before it.
  for (const auto& [name, expected] : cases) EXPECT_EQ(has_mbox_extension(name), expected) << name;
}

using BackupFolders = testsupport::TempHomeTest;

TEST_F(BackupFolders, CountsFilesAndFoldersWithTheExtension) {
  const auto dir = home / "b";
  std::filesystem::create_directories(dir / "sub.mbox");
  for (const char* name : {"INBOX.mbox", "x.MBOX", ".mbox", "notes.txt"}) {
    std::ofstream(dir / name) << "x";
  }
  // Only "INBOX.mbox" and the directory "sub.mbox" count, and a missing directory gives zero
  // rather than failing.
  EXPECT_EQ(count_mbox_files(dir), 2u);
  EXPECT_EQ(count_mbox_files(home / "missing"), 0u);
}

}  // namespace
}  // namespace ovmail::backup
