#include "host/gtk/access_list.h"

#include <array>
#include <span>
#include <string>

#include "core/utf8.h"

namespace ovmail::host::gtk {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

constexpr std::array<std::string_view, 6> kWindowPatterns = {"calendar",  "compose-*", "main",
                                                             "message-*", "print-*",   "settings"};
constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:*", "tel:*", "http://*",
                                                          "https://*"};

bool any_match(std::span<const std::string_view> patterns, std::string_view text) {
  for (auto pattern : patterns) {
    if (glob_match(pattern, text)) return true;
  }
  return false;
}

}  // namespace

bool window_has_grants(std::string_view label) { return any_match(kWindowPatterns, label); }

// Schemes are compared without case, as addresses treat them (and as the page does).
bool opener_allows(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  return any_match(kOpenerScope,
                   ascii_lower(url.substr(0, colon)) + std::string(url.substr(colon)));
}

bool link_goes_to_system(const LinkClick& click) {
  if (click.button != 1 || click.alt) return false;
  if (!click.new_window && !click.ctrl && !click.shift) return false;
  const std::string start = ascii_lower(click.url.substr(0, click.url.find(':') + 1));
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (start == scheme) return true;
  }
  return false;
}

}  // namespace ovmail::host::gtk
