// Every fixture message gives exactly its golden MessageView. UPDATE_GOLDEN=1 rewrites the
// golden files instead; review each change by eye before committing it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture_files.h"
#include "message/view.h"

namespace ovmail::message {
namespace {

using testing_support::kFixtures;
using testing_support::read_all;

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    if (entry.path().extension() == ".eml") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ViewGolden : public testing::TestWithParam<std::string> {};

TEST_P(ViewGolden, MatchesGolden) {
  const std::string raw = read_all(kFixtures / (GetParam() + ".eml"));
  // Indented for review; the writer's key order is part of what is compared.
  const std::string actual = to_json(build_message_view(raw)).dump(2) + "\n";
  const std::filesystem::path golden = kFixtures / (GetParam() + ".json");
  if (const char* update = std::getenv("UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << actual;
    GTEST_SKIP() << "rewrote " << golden;
  }
  ASSERT_TRUE(std::filesystem::exists(golden)) << "no golden file; run with UPDATE_GOLDEN=1";
  EXPECT_EQ(read_all(golden), actual);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ViewGolden, testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ovmail::message
