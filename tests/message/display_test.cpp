#include "message/display.h"

#include <gtest/gtest.h>

#include "message/html.h"

namespace ovmail::message {
namespace {

mime::Message parse(const std::string& raw) { return std::move(*mime::Message::parse(raw)); }

TEST(BodyHtml, PlainTextFirstAmongHtmlBodiesIsShownAsTextBlock) {
  // Both parts are body parts; the first one decides, and the HTML stays an attachment.
  const mime::Message message = parse(
      "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\n"
      "a < b\n--m\nContent-Type: text/html\n\n<p>second</p>\n--m--\n");
  const Display display = prepare_display(message);
  EXPECT_EQ(display.html, text_to_html("a < b"));
  EXPECT_EQ(display.attachments, std::vector<std::size_t>{1});
}

TEST(BodyHtml, HtmlThatNoBodyListKeepsIsAnAttachment) {
  const mime::Message message = parse(
      "From: a@b\nContent-Type: multipart/alternative; boundary=a\n\n--a\n"
      "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nplain\n"
      "--m\nContent-Type: text/html\n\n<p>html</p>\n--m--\n--a--\n");
  const Display display = prepare_display(message);
  EXPECT_EQ(display.html, text_to_html("plain"));
  EXPECT_EQ(display.attachments, std::vector<std::size_t>{1});
}

TEST(BodyHtml, NoTextPartGivesAnEmptyBlock) {
  const mime::Message message =
      parse("From: a@b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\nAAEC\n");
  EXPECT_EQ(body_html(message), text_to_html(""));
}

TEST(InlineReferences, LongestIdentifierAndFirstOwnerWin) {
  const mime::Message message = parse(
      "From: a@b\nContent-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<img src=\"cid:a b\"><img src=\"cid:a\">"
      "<img src=cid:dup><img src=\"cid:a\">\n"
      "--r\nContent-Type: image/gif\nContent-ID: <a>\n\nA\n"
      "--r\nContent-Type: image/gif\nContent-ID: <a b>\n\nAB\n"
      "--r\nContent-Type: image/gif\nContent-ID: <dup>\n\nD1\n"
      "--r\nContent-Type: image/gif\nContent-ID: dup\n\nD2\n--r--\n");
  const Display display = prepare_display(message);
  ASSERT_EQ(display.references.size(), 4u);
  EXPECT_EQ(display.references[0].part, 2u);  // "a b", not "a"
  EXPECT_EQ(display.references[1].part, 1u);
  EXPECT_EQ(display.references[2].part, 3u);
  // The second part named "dup" is shown nowhere, so it stays listed.
  EXPECT_EQ(display.attachments, std::vector<std::size_t>{4});
  EXPECT_EQ(inline_images(message, display),
            "<img src=\"data:image/gif;base64,QUI=\"><img src=\"data:image/gif;base64,QQ==\">"
            "<img src=data:image/gif;base64,RDE=><img src=\"data:image/gif;base64,QQ==\">");
}

}  // namespace
}  // namespace ovmail::message
