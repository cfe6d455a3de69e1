#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/paths.h"
#include "settings/store.h"

namespace ovmail::settings {

// The text of the ovmail::Error that `run` throws; "" when it throws nothing.
inline std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Each test gets an empty HOME of its own and a store that has read nothing yet.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovmail-home-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    settings_store().forget();
  }
  void TearDown() override {
    settings_store().forget();
    std::filesystem::remove_all(home);
  }

  // Writes `text` to `path` below the data folder, making its folders.
  static void put(const std::filesystem::path& path, std::string_view text) {
    create_private_dirs(path.parent_path());
    write_file_atomic(path, text);
  }
  static std::string content(const std::filesystem::path& path) {
    return read_file(path).value_or("<unreadable>");
  }

  std::filesystem::path home;
};

}  // namespace ovmail::settings
