#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ovmail::message::testing_support {

// The folder of the .eml fixtures and their golden views.
inline const std::filesystem::path kFixtures = OVMAIL_MIME_FIXTURES;

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Points XDG_RUNTIME_DIR at a fresh folder for the test, so that the private temporary folder
// lands in it; the folder goes and the old value comes back afterwards.
class WithRuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_old = old;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ovmail-runtime-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    m_runtime = pattern;
    ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
  }
  void TearDown() override {
    if (m_old) {
      ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(m_runtime);
  }

  std::filesystem::path m_runtime;
  std::optional<std::string> m_old;
};

}  // namespace ovmail::message::testing_support
