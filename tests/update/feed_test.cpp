/*
 * Tests the update feed code: how version strings are split into numbers and compared with the
 * running version, which feeds announce an update, how notes and size are read and written back,
 * and how OVMAIL_TEST_UPDATE_SITE chooses the update site.
 */
#include "update/feed.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace ovmail::update {
namespace {

TEST(UpdateVersion, PartsAndComparison) {
  // Surrounding spaces are trimmed and leading lowercase "v"s are dropped; an uppercase "V" leaves
  // a part that reads 0, and an empty part reads 0.
  EXPECT_EQ(parse_version(" vv2.1 "), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(parse_version("V2.1"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(parse_version("2..1"), (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(parse_version("2.0."), (std::vector<std::uint32_t>{2, 0, 0}));
  // A leading "+" still reads 3, while 4294967296 (one past the uint32 range) and "-1" read 0.
  EXPECT_EQ(parse_version("+3.4294967295.4294967296.-1"),
            (std::vector<std::uint32_t>{3, 4294967295u, 0, 0}));
  // These cases treat 2.0.9 as the running version: a trailing ".0" is not newer, "2.0.9-beta" is
  // not newer, "3.0-rc" is, and an empty string never is.
  const std::pair<const char*, bool> newer[] = {
      {"2.0.10", true},   {"2.1", true},    {"v2.1", true},        {"2.0.9", false},
      {"2.0.9.0", false}, {"2.0.8", false}, {"2.0.9-beta", false}, {"3.0-rc", true},
      {"", false},        {"10", true},
  };
  for (const auto& [version, expected] : newer) EXPECT_EQ(is_newer(version), expected) << version;
}

TEST(UpdateFeed, WhatTheFeedAnnounces) {
  const UpdateSite site;
  const std::string url = site.download_prefix + "orvelo-mail-2.1.run";
  struct Case {
    const char* name;
    Json feed;
    std::optional<std::string> version;  // none: no update
  };
  // The windows version overrides the top-level one, and an empty windows version means no update
  // instead of falling back. The address must be text and start with the download prefix compared
  // with case; it is judged after dot segments, escaped ones included, are resolved, so
  // "x/./../y.run" stays inside.
  const Case cases[] = {
      {"windows version wins",
       {{"version", "1.0"}, {"windows", {{"version", "2.1"}, {"url", url}}}},
       "2.1"},
      {"top-level version", {{"version", "2.2"}, {"windows", {{"url", url}}}}, "2.2"},
      {"top-level version without an address", {{"version", "2.2"}}, std::nullopt},
      {"empty windows version",
       {{"version", "2.2"}, {"windows", {{"version", ""}, {"url", url}}}},
       std::nullopt},
      {"not newer", {{"windows", {{"version", "2.0.9"}, {"url", url}}}}, std::nullopt},
      {"address of another site",
       {{"windows", {{"version", "3"}, {"url", "https://evil.example/downloads/x.run"}}}},
       std::nullopt},
      {"prefix in other letter cases",
       {{"windows", {{"version", "3"}, {"url", "HTTPS://www.orvelo.fr/downloads/x.run"}}}},
       std::nullopt},
      {"address not a text", {{"windows", {{"version", "3"}, {"url", 7}}}}, std::nullopt},
      // The prefix is checked on the address as the server reads it.
      {"address that climbs out of the folder",
       {{"windows", {{"version", "3"}, {"url", site.download_prefix + "x/../../setup.sh"}}}},
       std::nullopt},
      {"address that climbs out with escaped dots",
       {{"windows", {{"version", "3"}, {"url", site.download_prefix + "%2E%2e/setup.sh"}}}},
       std::nullopt},
      {"address with a dot segment that stays inside",
       {{"windows", {{"version", "3"}, {"url", site.download_prefix + "x/./../y.run"}}}},
       "3"},
      {"not an object", Json::array({1, 2}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto info = read_feed(c.feed, site);
    // Presence is asserted first, so the version is only compared when both sides have one.
    ASSERT_EQ(info.has_value(), c.version.has_value()) << c.name;
    if (info) {
      EXPECT_EQ(info->version, *c.version) << c.name;
    }
  }
}

TEST(UpdateFeed, NotesAndSize) {
  const UpdateSite site;
  Json feed = {
      {"windows", {{"version", "2.1"}, {"url", site.download_prefix + "x"}, {"sizeMb", 42.5}}},
      {"notes", {"1", "2", 3, "4", "5", "6", "7", "8", "9", "10"}}};
  auto info = read_feed(feed, site);
  ASSERT_TRUE(info);
  // The number 3 is dropped and only the first eight text notes are kept, which loses "10".
  EXPECT_EQ(info->notes, (std::vector<std::string>{"1", "2", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(info->sizeMb, 42.5);
  EXPECT_EQ(to_json(*info).dump(),
            R"({"version":"2.1","url":"https://www.orvelo.fr/downloads/x","sizeMb":42.5,)"
            R"("notes":["1","2","4","5","6","7","8","9"]})");
  // Fields of the wrong type are ignored and do not cancel the update: a text size reads 0 and
  // notes that are not an array read as none.
  feed["windows"]["sizeMb"] = "42";
  feed["notes"] = "none";
  info = read_feed(feed, site);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sizeMb, 0);
  EXPECT_TRUE(info->notes.empty());
  // An integer size is accepted as well and reads 42.0.
  feed["windows"]["sizeMb"] = 42;
  EXPECT_EQ(read_feed(feed, site)->sizeMb, 42.0);
}

TEST(UpdateFeed, SiteOfTheWholeProgramTests) {
  struct Case {
    const char* value;  // nullptr: unset
    UpdateSite expected;
  };
  const Case cases[] = {
      {nullptr, UpdateSite{}},
      {"", UpdateSite{}},
      {"http://127.0.0.1:8123/",
       {"127.0.0.1", "http://127.0.0.1:8123/downloads/ovmail-version.json",
        "http://127.0.0.1:8123/downloads/"}},
      {"http://localhost:9",
       {"localhost", "http://localhost:9/downloads/ovmail-version.json",
        "http://localhost:9/downloads/"}},
  };
  // Empty counts as unset. An address with or without a trailing slash gives the same feed and
  // prefix, and the host is taken without scheme or port. The variable is unset after the loop so
  // later tests see the default site.
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("OVMAIL_TEST_UPDATE_SITE", c.value, 1);
    } else {
      ::unsetenv("OVMAIL_TEST_UPDATE_SITE");
    }
    const UpdateSite site = update_site();
    EXPECT_EQ(site.host, c.expected.host) << (c.value ? c.value : "unset");
    EXPECT_EQ(site.feed_url, c.expected.feed_url);
    EXPECT_EQ(site.download_prefix, c.expected.download_prefix);
  }
  ::unsetenv("OVMAIL_TEST_UPDATE_SITE");
}

}  // namespace
}  // namespace ovmail::update
