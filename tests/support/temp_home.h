#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace ovmail::testsupport
