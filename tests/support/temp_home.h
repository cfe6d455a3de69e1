#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ovmail::testsupport {

// Each test runs with an empty HOME of its own, so that the data folder starts empty; the
// previous HOME comes back afterwards.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovmail-home-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    home = pattern;
    if (const char* old = std::getenv("HOME")) m_saved_home = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", m_saved_home.c_str(), 1);
    std::filesystem::remove_all(home);
  }

  std::filesystem::path home;

 private:
  std::string m_saved_home;
};

// Points XDG_RUNTIME_DIR at `folder`, made private, while it lives (a folder of the test's home,
// say); the old value comes back afterwards.
class RuntimeDirAt {
 public:
  explicit RuntimeDirAt(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_old = old;
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  ~RuntimeDirAt() {
    if (m_old) {
      ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeDirAt(const RuntimeDirAt&) = delete;
  RuntimeDirAt& operator=(const RuntimeDirAt&) = delete;

 private:
  std::optional<std::string> m_old;
};

}  // namespace ovmail::testsupport
