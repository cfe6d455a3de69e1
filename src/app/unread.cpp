#include "app/unread.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "app/config/config.h"

namespace ovmail::app {
namespace {

constexpr int kSide = platform::kBadgeSide;

// Rows top to bottom; the bit of value 4 is the left column.
constexpr std::uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr std::uint8_t kPlus[5] = {0, 2, 7, 2, 0};

void put(BadgePixels& pixels, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
         std::uint8_t a) {
  std::size_t at = (static_cast<std::size_t>(y) * kSide + x) * 4;
  pixels[at] = r;
  pixels[at + 1] = g;
  pixels[at + 2] = b;
  pixels[at + 3] = a;
}

void draw_disc(BadgePixels& pixels) {
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      float dx = static_cast<float>(x) - 15.5f;
      float dy = static_cast<float>(y) - 15.5f;
      float coverage = std::clamp(16.0f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
      if (coverage <= 0.0f) continue;
      auto alpha = static_cast<std::uint8_t>(std::clamp(coverage * 255.0f, 0.0f, 255.0f));
      put(pixels, x, y, 217, 45, 32, alpha);
    }
  }
}

}  // namespace

BadgePixels draw_badge(std::uint32_t count) {
  BadgePixels pixels{};
  draw_disc(pixels);

  std::vector<const std::uint8_t*> glyphs;
  if (count >= 100) {
    glyphs = {kDigits[9], kDigits[9], kPlus};
  } else if (count >= 10) {
    glyphs = {kDigits[count / 10], kDigits[count % 10]};
  } else if (count >= 1) {
    glyphs = {kDigits[count]};
  }
  if (glyphs.empty()) return pixels;

  const int n = static_cast<int>(glyphs.size());
  const int scale = n == 1 ? 4 : n == 2 ? 3 : 2;
  const int width = scale * (4 * n - 1);
  const int x0 = (kSide - width) / 2;
  const int y0 = (kSide - 5 * scale) / 2;
  for (int k = 0; k < n; ++k) {
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        if (!(glyphs[k][row] & (4 >> column))) continue;
        int left = x0 + 4 * scale * k + column * scale;
        int top = y0 + row * scale;
        for (int y = top; y < top + scale; ++y) {
          for (int x = left; x < left + scale; ++x) put(pixels, x, y, 255, 255, 255, 255);
        }
      }
    }
  }
  return pixels;
}

std::string unread_tooltip(std::uint32_t count) {
  std::string text(kProductName);
  if (count == 1) return text + " \u00b7 1 message non lu";
  if (count > 1) text += " \u00b7 " + std::to_string(count) + " messages non lus";
  return text;
}

Json set_unread(platform::Windows& host, std::uint32_t count) {
  if (count == 0) {
    host.set_badge("main", 0, {});
  } else {
    BadgePixels pixels = draw_badge(count);
    host.set_badge("main", count, pixels);
  }
  host.set_tray_tooltip(unread_tooltip(count));
  return nullptr;
}

}  // namespace ovmail::app
