/*
 * Tests the autostart entry: where it is placed according to XDG_CONFIG_HOME, the text it holds
 * with its quoted Exec path, its file mode, and how it is removed and refused. The fixture gives
 * each test a fresh temporary HOME and unsets XDG_CONFIG_HOME, so every path lands under HOME;
 * TearDown deletes that folder.
 */
#include "host/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/error.h"
#include "core/files.h"

namespace ovmail::host {
namespace {

namespace fs = std::filesystem;

class AutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovmail-autostart-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the pattern's own buffer, which is why the path is read from
    // pattern after it.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(home); }
  fs::path home;
};

TEST_F(AutostartEntry, WhereTheSessionLooksForIt) {
  EXPECT_EQ(autostart_entry_path(), home / ".config/autostart/fr.orvelo.mail2.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(autostart_entry_path(), home / ".config/autostart/fr.orvelo.mail2.desktop");
  ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  EXPECT_EQ(autostart_entry_path(), home / "cfg/autostart/fr.orvelo.mail2.desktop");
}

TEST_F(AutostartEntry, LaunchesTheProgramHiddenWhateverItsPath) {
  EXPECT_FALSE(autostart_entry_enabled());
  set_autostart_entry(true, "/opt/my apps/$HOME `x` \"q\" \\ 100%/orvelo-mail");
  EXPECT_TRUE(autostart_entry_enabled());
  EXPECT_EQ(read_file(autostart_entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=ORVELO Mail\n"
            "Exec=\"/opt/my apps/\\\\$HOME \\\\`x\\\\` \\\\\"q\\\\\" \\\\\\\\ 100%%/orvelo-mail\""
            " --minimized\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(autostart_entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  set_autostart_entry(false, "");
  EXPECT_FALSE(fs::exists(autostart_entry_path()));
  // A second disable with no file left must not throw.
  set_autostart_entry(false, "");
  // A newline in the path is refused, and no entry is written.
  EXPECT_THROW(set_autostart_entry(true, "/bad\npath"), Error);
  EXPECT_FALSE(fs::exists(autostart_entry_path()));
}

TEST_F(AutostartEntry, HiddenOrUnreadableEntries) {
  create_private_dirs(autostart_entry_path().parent_path());
  // An entry marked Hidden=true counts as disabled.
  write_file_atomic(autostart_entry_path(), "[Desktop Entry]\nHidden=true\n");
  EXPECT_FALSE(autostart_entry_enabled());
  fs::remove(autostart_entry_path());
  // A directory at the entry's path makes both reading and removing fail with Error.
  fs::create_directories(autostart_entry_path() / "x");
  EXPECT_THROW(autostart_entry_enabled(), Error);
  EXPECT_THROW(set_autostart_entry(false, ""), Error);
}

}  // namespace
}  // namespace ovmail::host
