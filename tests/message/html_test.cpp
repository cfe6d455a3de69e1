#include "message/html.h"

#include <gtest/gtest.h>

namespace ovmail::message {
namespace {

const std::string kOpen =
    "<div style=\"font-family:Segoe UI,system-ui,sans-serif;font-size:14px;line-height:1.55;"
    "white-space:pre-wrap;word-wrap:break-word\">";

TEST(Escape, HtmlAndAttribute) {
  EXPECT_EQ(escape_html("&\"<>'"), "&amp;\"&lt;&gt;'");
  EXPECT_EQ(escape_html_attr("&\"<>'"), "&amp;&quot;&lt;&gt;'");
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
}

TEST(TextToHtml, Runs) {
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
      {"<table background=\"http://x\">", true},
      {"<img src=http://x/a.gif>", false},
      {"<img src=\"//x/a.gif\">", false},
      {"<img src = \"http://x/a.gif\">", false},
      {"<img src=\"data:image/png;base64,aHR0cA==\">", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refers_to_remote_images(c.html), c.remote) << c.html;
}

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
