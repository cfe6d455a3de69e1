#include "app/unread.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell_fixture.h"

namespace ovmail::app {
namespace {

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

Pixel at(const BadgePixels& badge, int x, int y) {
  std::size_t i = (static_cast<std::size_t>(y) * platform::kBadgeSide + x) * 4;
  return {badge[i], badge[i + 1], badge[i + 2], badge[i + 3]};
}

constexpr Pixel kRed{217, 45, 32, 255};
constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Pixel kClear{0, 0, 0, 0};

TEST(Badge, DiscCoverage) {
  BadgePixels disc = draw_badge(0);
  int opaque = 0;
  int partial = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      Pixel p = at(disc, x, y);
      if (p.a == 255) ++opaque;
      if (p.a > 0 && p.a < 255) ++partial;
      if (p.a > 0) {
        EXPECT_EQ((Pixel{p.r, p.g, p.b, 0}), (Pixel{217, 45, 32, 0})) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(opaque, 716);
  EXPECT_EQ(partial, 96);
  for (auto [x, y] :
       {std::pair{15, 0}, {16, 0}, {0, 15}, {0, 16}, {31, 15}, {31, 16}, {15, 31}, {16, 31}}) {
    EXPECT_EQ(at(disc, x, y).a, 125) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(at(disc, x, y), kClear);
  }
}

struct GlyphCase {
  std::uint32_t count;
  int white;  // glyph pixels: set font bits times the scale squared
  int left, right, top, bottom;
};

// The box of the white pixels, and their number, for each way the count is written.
TEST(Badge, GlyphGeometry) {
  const GlyphCase cases[] = {
      {1, 8 * 16, 10, 21, 6, 25},   {9, 12 * 16, 10, 21, 6, 25},
      {10, 20 * 9, 5, 25, 8, 22},   {99, 24 * 9, 5, 25, 8, 22},
      {100, 29 * 4, 5, 26, 11, 20}, {4294967295u, 29 * 4, 5, 26, 11, 20},
  };
  for (const auto& c : cases) {
    BadgePixels badge = draw_badge(c.count);
    int white = 0;
    int left = 32, right = -1, top = 32, bottom = -1;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        Pixel p = at(badge, x, y);
        if (p != kWhite) continue;
        ++white;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    EXPECT_EQ(white, c.white) << c.count;
    EXPECT_EQ((std::array{left, right, top, bottom}),
              (std::array{c.left, c.right, c.top, c.bottom}))
        << c.count;
    EXPECT_EQ(at(badge, 16, 2), kRed) << c.count;
    EXPECT_EQ(at(badge, 0, 0), kClear) << c.count;
  }
}

// The glyph 1 at scale 4: its rows .#. ##. .#. .#. ### as 4 x 4 squares from (10, 6).
TEST(Badge, GlyphShape) {
  BadgePixels badge = draw_badge(1);
  const char* rows[] = {".#.", "##.", ".#.", ".#.", "###"};
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 3; ++c) {
      bool set = rows[r][c] == '#';
      EXPECT_EQ(at(badge, 10 + 4 * c + 3, 6 + 4 * r + 3) == kWhite, set) << r << "," << c;
      EXPECT_EQ(at(badge, 10 + 4 * c, 6 + 4 * r) == kWhite, set) << r << "," << c;
    }
  }
}

TEST(Tooltip, Texts) {
  EXPECT_EQ(unread_tooltip(0), "ORVELO Mail");
  EXPECT_EQ(unread_tooltip(1), "ORVELO Mail \u00b7 1 message non lu");
  EXPECT_EQ(unread_tooltip(2), "ORVELO Mail \u00b7 2 messages non lus");
  EXPECT_EQ(unread_tooltip(4294967295u), "ORVELO Mail \u00b7 4294967295 messages non lus");
}

using SetUnread = ShellTest;

TEST_F(SetUnread, BadgeOnMainAndTooltip) {
  host.create_tray("ORVELO Mail", {}, nullptr, nullptr);
  EXPECT_EQ(call("set_unread", R"({"count":12})").json, "null");
  auto main = host.window("main");
  EXPECT_EQ(main->badge_count, 12u);
  BadgePixels expected = draw_badge(12);
  EXPECT_TRUE(std::equal(main->badge.begin(), main->badge.end(), expected.begin(), expected.end()));
  EXPECT_EQ(host.tray()->tooltip, "ORVELO Mail \u00b7 12 messages non lus");

  EXPECT_EQ(call("set_unread", R"({"count":0})").json, "null");
  EXPECT_TRUE(host.window("main")->badge.empty());
  EXPECT_EQ(host.tray()->tooltip, "ORVELO Mail");
}

TEST_F(SetUnread, HiddenOrMissingWindowAndTray) {
  host.hide_window("main");
  EXPECT_EQ(call("set_unread", R"({"count":3})").json, "null");
  EXPECT_EQ(host.window("main")->badge_count, 3u);
  host.close_window("main");
  EXPECT_EQ(call("set_unread", R"({"count":4})").json, "null");
}

TEST_F(SetUnread, CountMustBeU32) {
  for (const char* args : {R"({"count":-1})", R"({"count":4294967296})", R"({"count":"3"})",
                           R"({"count":1.0})", "{}"}) {
    auto answer = call("set_unread", args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `count` for command `set_unread`"))
        << answer.json;
  }
}

}  // namespace
}  // namespace ovmail::app
