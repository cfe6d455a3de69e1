#include "host/gtk/access_list.h"

#include <array>
#include <span>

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

bool opener_allows(std::string_view url) { return any_match(kOpenerScope, url); }

bool link_goes_to_system(const LinkClick& click) {
  if (click.button != 1 || click.alt) return false;
  if (!click.new_window && !click.ctrl && !click.shift) return false;
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (click.url.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace ovmail::host::gtk
