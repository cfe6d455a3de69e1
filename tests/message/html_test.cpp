/*
 * Checks the message HTML helpers against fixed tables of input and expected output: escaping text
 * and attribute values, wrapping plain text in a styled div with links made clickable, taking the
 * inside of a body element, spotting references to remote images, and trimming or joining message
 * identifiers. Each table loop passes the input as the failure message, so a broken case names
 * itself. One test reads a hostile HTML fixture and a list of loadable path prefixes from the mail
 * directory beside the fixtures.
 */
#include "message/html.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fixture_files.h"

namespace ovmail::message {
namespace {

// Opening tag that text_to_html puts before every converted text; each expected result below is
// this tag, the converted run and a closing div.
const std::string kOpen =
    "<div style=\"font-family:Segoe UI,system-ui,sans-serif;font-size:14px;line-height:1.55;"
    "white-space:pre-wrap;word-wrap:break-word\">";

// Only escape_html_attr turns the double quote into &quot;. Neither function touches the
// apostrophe, and text that is already escaped is escaped again.
TEST(Escape, HtmlAndAttribute) {
  EXPECT_EQ(escape_html("&\"<>'"), "&amp;\"&lt;&gt;'");
  EXPECT_EQ(escape_html_attr("&\"<>'"), "&amp;&quot;&lt;&gt;'");
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
}

TEST(TextToHtml, Runs) {
  // Pins the opening tag at 129 bytes, so a change to the wrapper style fails here once rather
  // than in every case.
  EXPECT_EQ(kOpen.size(), 129u);
  const struct {
    const char* text;
    const char* inside;
  } cases[] = {
      {"", ""},
      {"& \" < > '", "&amp; &quot; &lt; &gt; '"},
      {"https://example.org/x.", "<a href=\"https://example.org/x.\">https://example.org/x.</a>"},
      {"HTTPS://example.org", "HTTPS://example.org"},
      {"<https://example.org>", "&lt;https://example.org&gt;"},
      {"http://", "<a href=\"http://\">http://</a>"},
      {"a\nhttp://x?a=1&b=\"2\"\tb",
       "a\n<a href=\"http://x?a=1&amp;b=&quot;2&quot;\">http://x?a=1&amp;b=&quot;2&quot;</a>\tb"},
      // U+3000 is white space and ends the link; U+200B is not.
      {"http://a\u3000http://b\u200bc",
       "<a href=\"http://a\">http://a</a>\u3000<a href=\"http://b\u200bc\">http://b\u200bc</a>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_to_html(c.text), kOpen + c.inside + "</div>") << c.text;
  }
}

// The cases show the result running from the '>' of the first opening body tag to the last closing
// tag. An empty body, a missing opening tag or an unclosed "<body" gives back the input as it was,
// though "text</body>tail" still loses its tail.
TEST(ExtractBodyHtml, Cases) {
  const struct {
    const char* html;
    const char* body;
  } cases[] = {
      {"<html><BODY class=\"a\" onload='x'>inside</BODY></html>", "inside"},
      {"<body>one</body><body>two</body>", "one</body><body>two"},
      {"<body></body>", "<body></body>"},
      {"no body tags", "no body tags"},
      {"<body>open only", "open only"},
      {"<body", "<body"},
      {"text</body>tail", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_body_html(c.html), c.body) << c.html;
}

// True for image-loading attributes and CSS url, @import and image-set. This holds for any letter
// case, for unquoted, protocol-relative and backslash forms, and for stray white space, including
// a tab inside the scheme. False for plain links, text outside tags, comments, data: and cid:
// sources, relative paths and a cut-off tag.
TEST(RemoteImages, Forms) {
  const struct {
    const char* html;
    bool remote;
  } cases[] = {
      {"<IMG SRC=\"HTTPS://x/a.gif\">", true},
      {"<img src='http://x/a.gif'>", true},
      {"<div style=\"background:url(http://x)\">", true},
      {"<div style=\"background:URL('https://x')\">", true},
      {"<div style='background:url(\"http://x\")'>", true},
      {"<div style=\"background: url( http://x)\">", true},
      {"<table background=\"http://x\">", true},
      {"<img src=http://x/a.gif>", true},
      {"<img alt=a src=http://x/a.gif/>", true},
      {"<img src=\"//x/a.gif\">", true},
      {"<img src=\"\\\\x/a.gif\">", true},
      {"<img src = \"http://x/a.gif\">", true},
      {"<img\nsrc=\n' http://x/a.gif'>", true},
      {"<img src=\"ht\ttp://x/a.gif\">", true},
      {"<img srcset=\"a.png 1x, http://x/b.png 2x\">", true},
      {"<video poster=http://x/p.png></video>", true},
      {"<link rel=stylesheet href=\"http://x/s.css\">", true},
      {"<base href=\"http://x/\">", true},
      {"<svg><image href=\"http://x/i.png\"/></svg>", true},
      {"<style>@import \"http://x/s.css\";</style>", true},
      {"<style>p { background: image-set(\"http://x/a.png\" 1x) }</style>", true},
      {"<a href=\"http://x/\">lien</a>", false},
      {"<p>src=\"http://x/a.gif\" dans le texte</p>", false},
      {"<!-- <img src=\"http://x/a.gif\"> -->", false},
      {"<img src=\"data:image/png;base64,aHR0cA==\">", false},
      {"<img srcset=\"data:image/png;base64,//8A 1x\">", false},
      {"<img src=\"cid:a@b\" alt=\"http://x\">", false},
      {"<img src=\"relative.png\">", false},
      {"<img src=", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refers_to_remote_images(c.html), c.remote) << c.html;
}

// Every load of the hostile fixture that remote images allow, alone in a message, is seen: the
// reader then offers to show it.
TEST(RemoteImages, EachLoadOfTheHostileFixture) {
  const auto mail = testing_support::kFixtures.parent_path() / "mail";
  std::vector<std::string> loadable;
  std::istringstream list(testing_support::read_all(mail / "hostile_loadable.txt"));
  // Each line of the list is a path prefix that follows "ORIGIN/" in the fixture.
  for (std::string prefix; std::getline(list, prefix);) loadable.push_back(prefix);
  ASSERT_FALSE(loadable.empty());

  std::istringstream fixture(testing_support::read_all(mail / "hostile.html"));
  int seen = 0;
  for (std::string line; std::getline(fixture, line);) {
    bool loads = false;
    // The offset 7 skips the seven characters of "ORIGIN/", so the path after it is compared with
    // each prefix. For example, a line with "ORIGIN/img/a" matches the prefix "img/".
    for (std::size_t at = line.find("ORIGIN/"); at != std::string::npos;
         at = line.find("ORIGIN/", at + 1)) {
      for (const std::string& prefix : loadable)
        loads = loads || line.compare(at + 7, prefix.size(), prefix) == 0;
    }
    if (!loads) continue;
    ++seen;
    std::string html = line;
    // The search restarts from the start after each replacement, which ends because the new text
    // contains no "ORIGIN".
    for (std::size_t at; (at = html.find("ORIGIN")) != std::string::npos;) {
      html.replace(at, 6, "http://127.0.0.1:9");
    }
    EXPECT_TRUE(refers_to_remote_images(html)) << line;
  }
  // Guards against a fixture whose lines no longer match the list, which would let the loop check
  // almost nothing.
  EXPECT_GE(seen, 15);
}

// The cases show every matching outer pair of angle brackets removed while inner ones stay.
// bracket_id puts back exactly one pair, and join_ids brackets each id, joins them with a space
// and gives nullopt for no ids.
TEST(Identifiers, TrimAndJoin) {
  EXPECT_EQ(trim_angle_brackets("<<a@b>>"), "a@b");
  EXPECT_EQ(trim_angle_brackets("<a<b>c>"), "a<b>c");
  EXPECT_EQ(trim_angle_brackets("<>"), "");
  EXPECT_EQ(bracket_id("<<a@b>>"), "<a@b>");
  EXPECT_EQ(join_ids({"a@b", "<c@d>"}), "<a@b> <c@d>");
  EXPECT_EQ(join_ids({}), std::nullopt);
}

}  // namespace
}  // namespace ovmail::message
