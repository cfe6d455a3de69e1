/*
 * Checks the host's access rules against tables of inputs and expected answers: which window
 * labels carry grants, which addresses the opener accepts, a wildcard matcher, whether a link
 * click leaves for the system handler, and which relative addresses become page addresses. Each
 * table row streams its input into the failure message, so a failing row names itself.
 */
#include "host/gtk/access_list.h"

#include <gtest/gtest.h>

#include "host/gtk/page_scheme.h"

namespace ovmail::host::gtk {
namespace {

// Labels are either exact names or dash-ended prefixes: "compose-" with nothing after it still
// counts, but "message" and "print" without the dash do not. A capital letter, a trailing space or
// a leading character each refuse a label.
TEST(AccessList, WindowLabels) {
  struct Case {
    const char* label;
    bool granted;
  } cases[] = {
      {"main", true},         {"settings", true},   {"calendar", true},    {"compose-", true},
      {"compose-1734", true}, {"message-99", true}, {"print-1", true},     {"Main", false},
      {"calendar-2", false},  {"settings ", false}, {"xcompose-1", false}, {"", false},
      {"message", false},     {"print", false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_has_grants(c.label), c.granted) << c.label;
}

TEST(AccessList, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"mailto:a@example.org", true}, {"tel:+33102030405", true},
      {"http://example.org/", true},  {"https://example.org/x?y", true},
      {"ftp://example.org/", false},  {"file:///etc/passwd", false},
      {"/etc/passwd", false},         {"javascript:alert(1)", false},
      {"HTTPS://example.org", true},  {"Mailto:a@example.org", true},
      {"HTTPS:example.org", false},   {"FILE:///etc/passwd", false},
      {"https:example.org", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

// "*" matches the empty string, and "**x" matches "x", so consecutive stars act as one. Without a
// star the match is whole: "x" does not match "xx", and "a*b*c" fails on a trailing "d".
TEST(AccessList, GlobMatch) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXbYbcd"));
  EXPECT_TRUE(glob_match("**x", "x"));
  EXPECT_FALSE(glob_match("x", "xx"));
}

// Each row changes one field from the first. With the first field false, only the third or fourth
// field sends an allowed address to the system, and an ovmail: page address stays even then.
// "Https" without a colon stays.
TEST(LinkClicks, GoToTheSystemOrStay) {
  struct Case {
    LinkClick click;
    bool system;
  } cases[] = {
      {{true, 1, false, false, false, "https://example.org"}, true},
      {{true, 1, false, false, false, "mailto:a@b.c"}, true},
      {{true, 1, false, false, false, "tel:1"}, true},
      {{false, 1, true, false, false, "http://example.org"}, true},
      {{false, 1, false, true, false, "http://example.org"}, true},
      {{false, 1, false, false, false, "https://example.org"}, false},  // followed in the window
      {{true, 1, false, false, true, "https://example.org"}, false},    // Alt held
      {{true, 2, false, false, false, "https://example.org"}, false},   // middle button
      {{true, 1, false, false, false, "ftp://example.org"}, false},
      {{true, 1, false, false, false, "file:///tmp/x"}, false},
      {{true, 1, false, false, false, "HTTPS://example.org"}, true},
      {{true, 1, false, false, false, "Https"}, false},
      {{false, 1, true, false, false, "ovmail://app/index.html"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_goes_to_system(c.click), c.system) << c.click.url;
}

TEST(PageScheme, AddressesStayOnThePage) {
  EXPECT_EQ(page_address("index.html"), "ovmail://app/index.html");
  EXPECT_EQ(page_address("index.html?settings=1&tab=rules"),
            "ovmail://app/index.html?settings=1&tab=rules");
  EXPECT_EQ(page_address("/index.html?x=a:b"), "ovmail://app/index.html?x=a:b");
  for (const char* away : {"https://example.org/", "//example.org/", "javascript:alert(1)",
                           "ovmail://other/index.html", "data:text/html,x", "\\\\host\\x"}) {
    EXPECT_FALSE(page_address(away)) << away;
  }
  EXPECT_TRUE(is_page_address("ovmail://app/index.html"));
  EXPECT_FALSE(is_page_address("ovmail://app.example/index.html"));
  EXPECT_FALSE(is_page_address("ovmail://application/"));
  EXPECT_FALSE(is_page_address("about:blank"));
}

}  // namespace
}  // namespace ovmail::host::gtk
