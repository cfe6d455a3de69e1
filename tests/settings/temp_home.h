#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/paths.h"
#include "settings/store.h"
#include "support/error_of.h"
#include "support/temp_home.h"

namespace ovmail::settings {

using testsupport::error_of;

// Each test gets an empty HOME of its own and a store that has read nothing yet.
class TempHome : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    settings_store().forget();
  }
  void TearDown() override {
    settings_store().forget();
    TempHomeTest::TearDown();
  }

  // Writes `text` to `path` below the data folder, making its folders.
  static void put(const std::filesystem::path& path, std::string_view text) {
    create_private_dirs(path.parent_path());
    write_file_atomic(path, text);
  }
  static std::string content(const std::filesystem::path& path) {
    return read_file(path).value_or("<unreadable>");
  }
};

}  // namespace ovmail::settings
