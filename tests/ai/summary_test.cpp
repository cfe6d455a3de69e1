// The digest of a message given to the assistant, and the summary's texts.
#include "ai/summary.h"

#include <gtest/gtest.h>

namespace ovmail::ai {
namespace {

// Builds a raw message from the given header lines, then a MIME-Version header and the blank CRLF
// line that ends the header block, then the body as given. Each header passed in must already end
// with CRLF.
std::string message(const std::string& headers, const std::string& body) {
  return headers + "MIME-Version: 1.0\r\n\r\n" + body;
}

// Joins `count` copies of `unit`, so a count of 0 gives an empty string. The bound cases use it to
// build bodies of exactly kDigestBodyChars characters and one more.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(SummarizeInput, ReducesAMessageToItsDigest) {
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string name;
    std::string raw;
    MessageDigest digest;
  };
  // The cases cover several rules. Encoded-word From and Subject are decoded. The body is trimmed,
  // and its seven line breaks after "Bonjour" become one blank line. HTML becomes lines of text
  // with entities decoded. The bound counts characters, not bytes: "é" is 2 bytes and "😀" is 4,
  // yet each counts once. Past the bound, the body is cut to kDigestBodyChars and "\n[…]" is
  // added. In a multipart body, the text and HTML parts are joined by a blank line and the image
  // is skipped. An empty input gives three empty strings.
  const std::vector<Case> cases = {
      {"name and address",
       message("From: =?utf-8?q?Z=C3=A9lie?= <zelie@example.org>\r\nSubject: "
               "=?utf-8?q?R=C3=A9union?=\r\n" +
                   plain,
               "  Bonjour\r\n\r\n\r\n\r\n\r\n\r\n\r\nà jeudi  \r\n"),
       {"Zélie <zelie@example.org>", "Réunion", "Bonjour\n\nà jeudi"}},
      {"address only",
       message("From: bob@example.org\r\n" + plain, "x"),
       {"bob@example.org", "", "x"}},
      {"no From, no Subject", message(plain, "corps"), {"", "", "corps"}},
      {"HTML only",
       message("From: a@b.c\r\nContent-Type: text/html; charset=utf-8\r\n",
               "<html><body><p>Premier</p><p>Second &amp; fin</p></body></html>"),
       {"a@b.c", "", "Premier\nSecond & fin"}},
      {"exactly the bound",
       message(plain, repeat("é", kDigestBodyChars)),
       {"", "", repeat("é", kDigestBodyChars)}},
      {"one past the bound, characters outside the BMP count once",
       message(plain, repeat("😀", kDigestBodyChars + 1)),
       {"", "", repeat("😀", kDigestBodyChars) + "\n[…]"}},
      {"texts around a photo, each read",
       message("From: a@b.c\r\nContent-Type: multipart/mixed; boundary=b\r\n",
               "--b\r\n" + plain +
                   "\r\nVoici :\r\n--b\r\nContent-Type: image/jpeg\r\n"
                   "Content-Disposition: inline\r\n\r\nxx\r\n--b\r\n"
                   "Content-Type: text/html\r\n\r\n<p>Merci</p>\r\n--b--\r\n"),
       {"a@b.c", "", "Voici :\n\nMerci"}},
      {"not a message", "", {"", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_input(c.raw), c.digest) << c.name;
}

// The user text is "De : " and the sender, then "\nObjet : " and the subject, then a blank line
// and the body. Empty fields still keep their labels.
TEST(SummarizeInput, TheUserTextCarriesTheDigest) {
  EXPECT_EQ(summary_user_text({"", "", "corps"}), "De : \nObjet : \n\ncorps");
  EXPECT_EQ(summary_user_text({"a <b@c>", "s", "x"}), "De : a <b@c>\nObjet : s\n\nx");
}

}  // namespace
}  // namespace ovmail::ai
