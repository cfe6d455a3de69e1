/*
 * Exercises Message::parse end to end: how the part tree is numbered and sorted into HTML, text
 * and attachment lists, what each part records, how file names, charsets and transfer encodings
 * are decoded, and how envelope headers, message identifiers, media types and header text are
 * read. The local parse helper, with_parts and the k* part strings build every message these tests
 * feed in. The randomized tests seed their generators with fixed numbers, so each run draws the
 * same inputs and a failure repeats. The last tests parse from several threads at once and through
 * very deep nesting.
 */
#include "mime/message.h"
#include "core/utf8.h"
#include "support/wait_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ovmail::mime {
namespace {

// Turns a refused parse into an exception, so a test that expected a message fails there instead
// of reading an empty optional; the parsed message is moved out of the optional.
Message parse(const std::string& raw) {
  auto message = Message::parse(raw);
  if (!message) throw std::runtime_error("no message");
  return std::move(*message);
}

// Empty input, a line with no colon and control bytes all yield no message, while a blank line
// followed by a body is accepted as an empty header block.
TEST(MessageParse, RefusesBytesWithoutAnyHeader) {
  for (const char* raw : {"", "hello world", "\x01\x02\x03"}) {
    EXPECT_FALSE(Message::parse(raw)) << raw;
  }
  // A message with an empty header block is still a message.
  EXPECT_TRUE(Message::parse("\n\nbody"));
}

// How the leaves sort into the body lists and the attachment list.
struct StructureCase {
  // Also names each instantiated case through the lambda given to INSTANTIATE_TEST_SUITE_P, so it
  // must hold only letters, digits and underscores and be unique.
  const char* name;
  std::string body;  // everything after the top-level Content-Type value
  // Indexes into parts(), which numbers the leaves in the order they appear: in
  // alternative_with_related the plain part is 0, the HTML part 1 and the image 2.
  std::vector<std::size_t> html, text, attachments;
};

// Each part follows its own delimiter line and the close delimiter ends the list; with_parts("a",
// {"x"}) gives "--a\nx\n--a--\n". A nested multipart is passed as one part string that holds its
// own with_parts output.
std::string with_parts(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "--" + boundary + "\n" + part + "\n";
  return out + "--" + boundary + "--\n";
}

// Each constant is a header block, a blank line and content. kPdf alone carries an attachment
// disposition.
const std::string kPlain = "Content-Type: text/plain\n\ntext";
const std::string kHtml = "Content-Type: text/html\n\n<p>html</p>";
const std::string kImage = "Content-Type: image/png\n\npng";
const std::string kPdf = "Content-Type: application/pdf\nContent-Disposition: attachment\n\npdf";

class Structure : public testing::TestWithParam<StructureCase> {};

// The top-level header line is "Content-Type: " followed by c.body, so every body string begins
// with a media type value and holds the rest of the message.
TEST_P(Structure, SortsParts) {
  const StructureCase& c = GetParam();
  const Message message = parse("From: a@b\nContent-Type: " + c.body);
  EXPECT_EQ(message.html_body(), c.html);
  EXPECT_EQ(message.text_body(), c.text);
  EXPECT_EQ(message.attachments(), c.attachments);
}

// Where a list holds no choice of its own, the lone body part fills both lists: single_text and
// html_only_alternative put part 0 in html and text. In mixed_inline_image_and_more_text every
// leaf is a body part, and the image and the later text are listed as attachments as well. Digest
// parts begin with a blank line, so they have no header and take the digest's default type. A
// multipart with no boundary stays one part, listed only as an attachment.
INSTANTIATE_TEST_SUITE_P(
    Cases, Structure,
    testing::Values(
        StructureCase{"single_text", "text/plain\n\nhello", {0}, {0}, {}},
        StructureCase{"alternative",
                      "multipart/alternative; boundary=a\n\n" + with_parts("a", {kPlain, kHtml}),
                      {1},
                      {0},
                      {}},
        StructureCase{"html_only_alternative",
                      "multipart/alternative; boundary=a\n\n" + with_parts("a", {kHtml}),
                      {0},
                      {0},
                      {}},
        StructureCase{"related_image_is_attachment",
                      "multipart/related; boundary=r\n\n" + with_parts("r", {kHtml, kImage}),
                      {0},
                      {0},
                      {1}},
        StructureCase{
            "alternative_with_related",
            "multipart/alternative; boundary=a\n\n" +
                with_parts("a", {kPlain, "Content-Type: multipart/related; boundary=r\n\n" +
                                             with_parts("r", {kHtml, kImage})}),
            {1},
            {0},
            {2}},
        StructureCase{"mixed_with_attachment",
                      "multipart/mixed; boundary=m\n\n" + with_parts("m", {kPlain, kPdf}),
                      {0},
                      {0},
                      {1}},
        // Only the first body part is shown: an inline picture and a later text part must
        // stay reachable as attachments.
        StructureCase{"mixed_inline_image_and_more_text",
                      "multipart/mixed; boundary=m\n\n" + with_parts("m", {kPlain, kImage, kPlain}),
                      {0, 1, 2},
                      {0, 1, 2},
                      {1, 2}},
        StructureCase{"alternative_then_footer",
                      "multipart/mixed; boundary=m\n\n" +
                          with_parts("m", {"Content-Type: multipart/alternative; boundary=a\n\n" +
                                               with_parts("a", {kPlain, kHtml}),
                                           kPlain}),
                      {1, 2},
                      {0, 2},
                      {2}},
        StructureCase{
            "named_text_after_first_is_attachment",
            "multipart/mixed; boundary=m\n\n" +
                with_parts("m", {kPlain, "Content-Type: text/plain; name=notes.txt\n\nx"}),
            {0},
            {0},
            {1}},
        StructureCase{"attached_message_not_opened",
                      "multipart/mixed; boundary=m\n\n" +
                          with_parts("m", {kPlain,
                                           "Content-Type: message/rfc822\n\n"
                                           "Subject: inner\nContent-Type: multipart/mixed;"
                                           " boundary=i\n\n" +
                                               with_parts("i", {kPlain, kPdf})}),
                      {0},
                      {0},
                      {1}},
        StructureCase{"digest_parts_default_to_messages",
                      "multipart/digest; boundary=d\n\n" +
                          with_parts("d", {"\nSubject: one\n\nfirst", "\nSubject: two\n\nsecond"}),
                      {},
                      {},
                      {0, 1}},
        StructureCase{
            "signed",
            "multipart/signed; boundary=s; protocol=\"application/pgp-signature\"\n\n" +
                with_parts("s", {kPlain, "Content-Type: application/pgp-signature\n\nsig"}),
            {0},
            {0},
            {1}},
        StructureCase{"multipart_without_boundary_is_one_attachment",
                      "multipart/mixed\n\nno boundary here",
                      {},
                      {},
                      {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Four parts test the fields one at a time: case folding of type names, trimming of Content-ID, a
// type with no subtype, a part with no Content-Type, an empty quoted filename and a Content-Type
// name competing with a disposition filename.
TEST(MessageParse, PartFields) {
  const Message message = parse(
      "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n" +
      with_parts("m", {"Content-Type: Image/GIF; name=\"a.gif\"\nContent-ID:  <x@y> \n\nGIF",
                       "Content-Type: image\nContent-Disposition: ATTACHMENT; filename=b.bin\n\nb",
                       "Content-Disposition: attachment; filename=\"\"\n\nc",
                       "Content-Type: text/plain; charset=ISO-8859-1; name=ignored\n"
                       "Content-Disposition: attachment; filename=wins.txt\n\nd"}));
  const auto& parts = message.parts();
  ASSERT_EQ(parts.size(), 4u);
  // "Image/GIF" is stored lower-cased as "image" and "gif"; the Content-ID keeps its brackets but
  // loses the spaces around them.
  EXPECT_EQ(parts[0].content_type->type, "image");
  EXPECT_EQ(parts[0].content_type->subtype, "gif");
  EXPECT_EQ(parts[0].content_id, "<x@y>");
  EXPECT_EQ(parts[0].name, "a.gif");
  // A name given only on Content-Type does not make the part an attachment by disposition.
  EXPECT_FALSE(parts[0].disposition_attachment);
  EXPECT_EQ(parts[1].content_type->type, "image");
  EXPECT_EQ(parts[1].content_type->subtype, "");
  // The disposition value "ATTACHMENT" is matched without regard to case.
  EXPECT_TRUE(parts[1].disposition_attachment);
  // With no Content-Type header, content_type stays empty while effective_type falls back to
  // text/plain.
  EXPECT_FALSE(parts[2].content_type);
  EXPECT_TRUE(parts[2].effective_type.is("text", "plain"));
  EXPECT_EQ(parts[2].name, "");
  // The disposition's filename wins over the Content-Type name; charset keeps the case it was
  // written in.
  EXPECT_EQ(parts[3].name, "wins.txt");
  EXPECT_EQ(parts[3].charset, "ISO-8859-1");
}

// A name of encoded words reads as its subject would, split words whole; a name of RFC 2231
// is read as that standard says.
TEST(MessageParse, PartNamesOfEncodedWords) {
  // Each header yields one part whose name is checked. Numbered pieces are put in order and their
  // escapes read in the charset of piece 0: "filename*1*=%C3%A9.pdf;
  // filename*0*=UTF-8''Bilan-ann%C3%A9" joins as "Bilan-ann", é, é, ".pdf". Of two pieces with one
  // number the first is kept, so "*1=b … *1=c" gives "ab"; a parameter named "filenames" is
  // another parameter and is ignored.
  const struct {
    const char* header;
    const char* name;
  } cases[] = {
      {"Content-Disposition: attachment; filename=\"=?UTF-8?B?UsOpdQ==?= "
       "=?UTF-8?B?bmlvbi5wZGY=?=\"",
       "Réunion.pdf"},
      {"Content-Type: application/pdf; name=\"=?UTF-8?B?UsOpdQ==?=\n =?UTF-8?B?bmlvbi5wZGY=?=\"",
       "Réunion.pdf"},
      {"Content-Disposition: attachment; size=3;\n filename==?utf-8?q?R=C3=A9u.pdf?=", "Réu.pdf"},
      {"Content-Disposition: attachment; filename*=utf-8''R%C3%A9union.pdf", "Réunion.pdf"},
      {"Content-Disposition: attachment; filename*=utf-8''%3D%3Fx%3F", "=?x?"},
      {"Content-Disposition: attachment; filename=\"plain.pdf\"", "plain.pdf"},
      // Pieces are joined by their numbers, the charset named by piece 0 wherever it stands.
      {"Content-Disposition: attachment; filename*1*=%C3%A9.pdf; "
       "filename*0*=UTF-8''Bilan-ann%C3%A9",
       "Bilan-annéé.pdf"},
      {"Content-Type: text/plain; name*2=\".pdf\"; name*0*=iso-8859-1'fr'r%E9sum;\n name*1*=%E9",
       "résumé.pdf"},
      {"Content-Disposition: attachment; filename*1=b; filename*0=a; filename*1=c", "ab"},
      {"Content-Disposition: attachment; filename*=\"utf-8''%C3%A9t%C3%A9.txt\"", "été.txt"},
      {"Content-Disposition: attachment; filenames*0*=utf-8''x; filename*0*=utf-8''%C3%A9", "é"},
      // "_" is itself in an escaped piece, a space only in an encoded word's "Q" text.
      {"Content-Disposition: attachment; filename*=UTF-8''rapport_final_%C3%A9t%C3%A9.pdf",
       "rapport_final_été.pdf"},
      {"Content-Disposition: attachment; filename*1*=_%E1.pdf;\n filename*0*=iso-8859-7''%E1_",
       "α__α.pdf"},
      // An encoded word that mailers write into pieces as written reads once they are joined;
      // escaped pieces are read as that standard says.
      {"Content-Disposition: attachment; filename*0=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"",
       "résumé.pdf"},
      {"Content-Disposition: attachment; filename*1=\"=C3=A9.pdf?=\";\n"
       " filename*0=\"=?UTF-8?Q?r=C3=A9sum\"",
       "résumé.pdf"},
      {"Content-Type: application/pdf; name*0=\"=?UTF-8?B?UsOpdQ==?= \"; "
       "name*1=\"=?UTF-8?B?bmlvbi5wZGY=?=\"",
       "Réunion.pdf"},
      {"Content-Disposition: attachment; filename*0*=utf-8''%3D%3FUTF-8%3FQ%3Fa%3F%3D",
       "=?UTF-8?Q?a?="},
      {"Content-Disposition: attachment; filename*2*=%E9; filename*0*=iso-8859-1''%E9;\n"
       " filename*1=\"=?UTF-8?Q?r=C3=A9?=\"",
       "éréé"},
  };
  // The header goes into the top-level block, so the message has exactly one part and its name is
  // parts()[0].name.
  for (const auto& c : cases) {
    const Message message = parse(std::string("From: a@b\n") + c.header + "\n\nbody");
    ASSERT_EQ(message.parts().size(), 1u) << c.header;
    EXPECT_EQ(message.parts()[0].name, c.name) << c.header;
  }
}

// Names drawn at random, written in pieces in any order as a mailer may cut them, each piece
// escaped or as written where it may be, read back as they were written. ISO-8859-7 is no
// charset that a fallback guesses.
TEST(MessageParse, NamesInPiecesReadAsDrawn) {
  // The fixed seed makes all 500 rounds draw the same names every run.
  std::mt19937 draw(2231);
  // pick(n) returns a value from 0 to n - 1, so every caller passes n of at least 1.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(draw);
  };
  // Space and underscore are drawn on purpose: a space must be escaped in an escaped piece, and an
  // underscore must come back as an underscore, not as a space.
  const std::string ascii = "abcXYZ019.-_ ";
  for (int round = 0; round < 500; ++round) {
    // The name as bytes of ISO-8859-7 and as the text they stand for.
    std::string bytes, name;
    // A name is 1 to 24 characters long; roughly one in three is a Greek byte, the rest ASCII.
    for (std::size_t n = 1 + pick(24); n > 0; --n) {
      if (pick(3) == 0) {
        // The draw covers bytes 0xE1 to 0xFE, thirty values.
        const auto byte = static_cast<unsigned char>(0xE1 + pick(30));  // alpha to omega
        bytes += static_cast<char>(byte);
        // The expected text maps each byte to code point 0x3B1 plus its distance from 0xE1, so
        // byte 0xE3 adds U+03B3.
        append_utf8(name, 0x3B1 + (byte - 0xE1));
      } else {
        bytes += ascii[pick(ascii.size())];
        name += bytes.back();
      }
    }
    std::vector<std::string> pieces;
    // The bytes are cut into pieces of 1 to 6 bytes, numbered from 0 in order; the last piece
    // takes whatever remains.
    for (std::size_t begin = 0, number = 0; begin < bytes.size(); ++number) {
      const std::size_t length = std::min(bytes.size() - begin, 1 + pick(6));
      const std::string piece = bytes.substr(begin, length);
      begin += length;
      // Only a piece after the first, and only one of pure ASCII, may go unescaped: piece 0 must
      // carry the charset, and a Greek byte cannot be written as it is.
      const bool as_written =
          number > 0 && pick(2) == 0 && std::all_of(piece.begin(), piece.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
          });
      std::string field = "filename*" + std::to_string(number);
      if (as_written) {
        // The quotes keep a space inside an unescaped piece.
        pieces.push_back(field + "=\"" + piece + "\"");
        continue;
      }
      // Piece 0 names the charset in lower or upper case, with no language or with "el"; later
      // escaped pieces only mark themselves with a trailing star.
      field += number == 0 ? (pick(2) ? "*=iso-8859-7''" : "*=ISO-8859-7'el'") : "*=";
      for (char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        // Non-ASCII bytes and spaces must be escaped, and one other byte in four is escaped too,
        // to mix both forms; byte 0xE9 becomes "%E9", from hex[0xE] and hex[0x9].
        if (byte >= 0x80 || c == ' ' || pick(4) == 0) {
          static const char* const hex = "0123456789ABCDEF";
          field += {'%', hex[byte >> 4], hex[byte & 15]};
        } else {
          field += c;
        }
      }
      pieces.push_back(field);
    }
    // The pieces are shuffled, so the parser must order them by number, not by position in the
    // header.
    std::shuffle(pieces.begin(), pieces.end(), draw);
    std::string header = "Content-Disposition: attachment";
    // Each piece starts a folded continuation line, so the header is unfolded before its
    // parameters are read.
    for (const std::string& piece : pieces) header += ";\n " + piece;
    const Message message = parse("From: a@b\n" + header + "\n\nbody");
    ASSERT_EQ(message.parts().size(), 1u);
    // ASSERT stops at the first failing round and prints the whole header that produced it.
    ASSERT_EQ(message.parts()[0].name, name) << header;
  }
}

// An HTML part whose header names no charset reads in the one its page names; a charset in
// the header wins. Plain text knows no page.
TEST(MessageParse, HtmlReadInTheCharsetItsPageNames) {
  // Byte strings in single-byte charsets; each case below states the text they must read as.
  const std::string polish = "Za\xBF\xF3\xB3\xE6 g\xEA\xB6l\xB1 ja\xBC\xF1";
  const std::string russian = "\xF3\xDF\xC5\xDB\xD8 \xD6\xC5 \xC5\xDD\xA3";
  // Cases cover a meta charset, an http-equiv tag, a header charset overriding the page, a byte
  // order mark overriding a meta, a UTF-16 page, a meta naming UTF-7 that is ignored, and a meta
  // found after a 2000-byte style block.
  const struct {
    const char* what;
    std::string type;
    std::string page;
    const char* text;
  } cases[] = {
      {"meta charset", "text/html", "<meta charset=iso-8859-2><p>" + polish, "Zażółć gęślą jaźń"},
      {"http-equiv", "text/html",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">" + russian,
       "Съешь же ещё"},
      {"the header's charset wins", "text/html; charset=windows-1251",
       "<meta charset=iso-8859-2>\xD1\xFA\xE5\xF8\xFC", "Съешь"},
      {"a wrong meta under a header naming UTF-8", "text/html; charset=utf-8",
       "<meta charset=iso-8859-2>été", "été"},
      {"a byte order mark before a wrong meta", "text/html",
       "\xEF\xBB\xBF<meta charset=iso-8859-2><p>été", "été"},
      {"a UTF-16 page with its byte order mark", "text/html",
       std::string("\xFF\xFE<\0p\0>\0\xE9\0t\0\xE9\0", 14), "<p>été"},
      {"a meta naming UTF-7, which browsers never read a page in", "text/html",
       "<meta charset=utf-7><p>+ADw-b+AD4-", "<p>+ADw-b+AD4-"},
      {"a meta in the head past a long style", "text/html",
       "<head><style>" + std::string(2000, ' ') + "</style><meta charset=iso-8859-2></head><p>" +
           polish,
       "Zażółć gęślą jaźń"},
      {"no charset anywhere", "text/html", "<p>été", "été"},
      {"plain text", "text/plain", "<meta charset=iso-8859-2>été", "été"},
  };
  // The 8bit transfer encoding passes the page bytes through unchanged, so the only charset clues
  // are the header and the page itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Message message = parse("From: a@b\nContent-Type: " + c.type +
                                  "\nContent-Transfer-Encoding: 8bit\n\n" + c.page);
    ASSERT_EQ(message.parts().size(), 1u);
    // text(0) is searched for the expected text, because the decoded page still holds its tags
    // around it.
    EXPECT_NE(message.text(0).find(c.text), std::string::npos) << message.text(0);
  }
}

// The four parts are base64, quoted-printable, x-uuencode and 8bit; only the first two are
// decoded, and the other two come back as their raw bytes.
TEST(MessageParse, BodiesUndoOnlyBase64AndQuotedPrintable) {
  const Message message =
      parse("From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n" +
            with_parts("m", {"Content-Transfer-Encoding: base64\n\nAAEC/w==",
                             "Content-Transfer-Encoding: quoted-printable\n\na=3Db=\n c",
                             "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 f\n#86)C\n`\nend",
                             "Content-Transfer-Encoding: 8bit\n\n\xe9t\xe9"}));
  // "AAEC/w==" decodes to four bytes, including a NUL, so the expected string is built with its
  // length.
  EXPECT_EQ(message.body(0), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(message.body_size(0), 4u);
  // "=3D" becomes "=", and the soft break "=\n" joins the next line, whose leading space stays:
  // "a=b c".
  EXPECT_EQ(message.body(1), "a=b c");
  EXPECT_EQ(message.body(2), "begin 644 f\n#86)C\n`\nend");
  EXPECT_EQ(message.body(3), "\xe9t\xe9");
  // body() returns the raw bytes, while text() converts to UTF-8; here the byte 0xE9 reads as é
  // although no charset is named.
  EXPECT_EQ(message.text(3), "été");
}

// A message/rfc822 part is not decoded or split: its body is the inner message verbatim, headers
// included, and body_size agrees with its length.
TEST(MessageParse, AttachedMessageBodyIsItsWholeText) {
  const std::string inner = "From: c@d\nSubject: inner\n\nInner body.\n";
  const Message message =
      parse("From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n" +
            with_parts("m", {kPlain, "Content-Type: message/rfc822\n\n" + inner}));
  EXPECT_EQ(message.body(1), inner);
  EXPECT_EQ(message.body_size(1), inner.size());
}

// Header lines, blank lines and delimiters all end in CRLF. The text part keeps its inner "\r\n"
// but loses the final one, which belongs to the following delimiter.
TEST(MessageParse, CrLfLineEndings) {
  const Message message = parse(
      "From: A <a@b>\r\nSubject: crlf\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\none\r\ntwo\r\n--a\r\n"
      "Content-Type: text/html\r\n\r\n<p>x</p>\r\n--a--\r\n");
  EXPECT_EQ(message.envelope().subject, "crlf");
  EXPECT_EQ(message.html_body(), std::vector<std::size_t>{1});
  EXPECT_EQ(message.text(0), "one\r\ntwo");
}

// From holds an encoded-word name and a second mailbox. To holds a group, an empty group and a
// bare bracketed address; groups contribute their members and an empty group adds none. Cc is
// present but blank.
TEST(MessageEnvelope, Headers) {
  const Message message = parse(
      "From: =?utf-8?q?Z=C3=A9?= <ze@example.org>, second@example.org\n"
      "To: Friends: \"Ann\" <ann@x>, bob@x;, empty-group:;, <bare@x>\n"
      "Cc: \n"
      "Reply-To: replies@example.org\n"
      "Subject:   =?utf-8?b?w6l0w6k=?= soon\n"
      "Date: Mon, 3 Mar 2025 23:05:07 -0230\n"
      "Message-ID: <first@x> <<last@x>>\n"
      "In-Reply-To: <a@x> (comment) <b@x>\n"
      "References: <r1@x>\n <r2@x><r3@x>\n"
      "\nbody");
  const Envelope& e = message.envelope();
  ASSERT_EQ(e.from.size(), 2u);
  EXPECT_EQ(e.from[0].name, "Zé");
  EXPECT_EQ(e.from[0].address, "ze@example.org");
  ASSERT_EQ(e.to.size(), 3u);
  EXPECT_EQ(e.to[0].name, "Ann");
  EXPECT_EQ(e.to[1].address, "bob@x");
  EXPECT_EQ(e.to[2].name, "");
  EXPECT_EQ(e.to[2].address, "bare@x");
  EXPECT_TRUE(e.cc.empty());
  EXPECT_EQ(e.reply_to.at(0).address, "replies@example.org");
  // The leading spaces after "Subject:" are dropped and the encoded word is decoded before "
  // soon".
  EXPECT_EQ(e.subject, "été soon");
  ASSERT_TRUE(e.date);
  // The header's own wall clock, not converted.
  EXPECT_EQ(e.date->day, 3);
  EXPECT_EQ(e.date->month, 3);
  EXPECT_EQ(e.date->year, 2025);
  EXPECT_EQ(e.date->hour, 23);
  EXPECT_EQ(e.date->minute, 5);
  // "-0230" is -(2 × 60 + 30) = -150 minutes.
  EXPECT_EQ(e.date->utc_offset_minutes, -150);
  // 23:05:07 at -02:30 is 01:35:07 UTC on 4 March 2025: 1735689600 for the year's start, plus 62
  // days of 86400 seconds, plus 5707 seconds, gives 1741052107.
  EXPECT_EQ(e.date->unix_seconds, 1741052107);
  // The doubled brackets of "<<last@x>>" still yield "last@x", and the two identifiers are kept in
  // order.
  EXPECT_EQ(e.message_id, (std::vector<std::string>{"first@x", "last@x"}));
  // The comment between the two identifiers is skipped.
  EXPECT_EQ(e.in_reply_to, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(e.references, (std::vector<std::string>{"r1@x", "r2@x", "r3@x"}));
}

// The sender is read whole (as the list and the invitation check read it): one that does not
// read so is nobody's, named by its text; ordinary forms read as before, and so do the obsolete
// lists and the groups of the standards.
TEST(MessageEnvelope, ASenderReadsWholeOrIsNobodys) {
  // Every case gives From a single header; address "" marks a sender that did not parse whole and
  // is shown by its decoded text as the name.
  struct Case {
    const char* from;  // the header's text, after "From:"
    const char* name;
    const char* address;  // "" for nobody's
  };
  const Case cases[] = {
      {"secretaire@conseil.example@intrus.example", "secretaire@conseil.example@intrus.example",
       ""},
      {"<secretaire@conseil.example>@intrus.example", "<secretaire@conseil.example>@intrus.example",
       ""},
      {"Dan <dan@a.example@b.example>", "Dan <dan@a.example@b.example>", ""},
      {"Dan <dan@example.org> garbage", "Dan <dan@example.org> garbage", ""},
      {"dan@example.org garbage", "dan@example.org garbage", ""},
      {"Dan <dan@example.org>>", "Dan <dan@example.org>>", ""},
      {"Dan <dan@example.org", "Dan <dan@example.org", ""},
      {"dan@example.org.", "dan@example.org.", ""},
      {"dan", "dan", ""},
      {"Equipe: dan@example.org", "Equipe: dan@example.org", ""},
      {"Equipe:;", "Equipe:;", ""},
      {",", ",", ""},
      {"Dupont, jean@x.example", "Dupont, jean@x.example", ""},
      {"Dupont, Jean", "Dupont, Jean", ""},
      {"=?utf-8?q?S=C3=A9cr=C3=A9taire?= <s@x.example>@y.example",
       "Sécrétaire <s@x.example>@y.example", ""},
      // Read.
      {"dan@example.org", "", "dan@example.org"},
      {" <dan@example.org> ", "", "dan@example.org"},
      {"Dan < dan@example.org >", "Dan", "dan@example.org"},
      {"\"Dan D.\" <dan@example.org>", "Dan D.", "dan@example.org"},
      {"\"Dupont, Jean\" <j@x.example>", "Dupont, Jean", "j@x.example"},
      {"Jean Dupont<j@x.example>", "Jean Dupont", "j@x.example"},
      // The unquoted comma of many mailers begins the name, not a second sender.
      {"Dupont, Jean <j@x.example>", "Dupont, Jean", "j@x.example"},
      {"Dupont, Jean, Service <j@x.example>", "Dupont, Jean, Service", "j@x.example"},
      {"\"dan x\"@example.org", "", "\"dan x\"@example.org"},
      {"\"a@b\"@c.example", "", "\"a@b\"@c.example"},
      {"Dan <\"d@n\"@example.org>", "Dan", "\"d@n\"@example.org"},
      {"dan@example.org (Dan (bureau))", "Dan (bureau)", "dan@example.org"},
      {"Dan <dan@example.org> (bureau)", "Dan", "dan@example.org"},
      {"=?utf-8?q?S=C3=A9cr=C3=A9taire?= <s@x.example>", "Sécrétaire", "s@x.example"},
      {"=?utf-8?q?Dupont=2C_Jean?=\n <j@x.example>", "Dupont, Jean", "j@x.example"},
      {"Sécrétaire <sécrétaire@x.example>", "Sécrétaire", "sécrétaire@x.example"},
      {"dan@[192.0.2.1]", "", "dan@[192.0.2.1]"},
      {"Re: Dan <dan@example.org>", "Re: Dan", "dan@example.org"},
      {"Ren\xe9 <rene@x.example>", "René", "rene@x.example"},
      // The obsolete list (empty members) and groups: the first mailbox.
      {"Amis: dan@example.org;", "", "dan@example.org"},
      {"dan@example.org, ", "", "dan@example.org"},
      {", Jean <c35@x.example>", "Jean", "c35@x.example"},
      {"a@x.example,, b@y.example", "", "a@x.example"},
      {"Equipe: Jean <c38@x.example>;, c@z.example", "Jean", "c38@x.example"},
      // Unfolded before it is read, within quotes too; a name shows no control character.
      {"\"Jean-Baptiste Dupont de la\r\n Fontaine\" <j10@x.example>",
       "Jean-Baptiste Dupont de la Fontaine", "j10@x.example"},
      {"=?UTF-8?Q?Evil=0D=0ABcc=3A_x=40y.example?= <evil28@x.example>", "Evil  Bcc: x@y.example",
       "evil28@x.example"},
      {"=?UTF-8?B?RmFjdHVyZQ==?= =?UTF-8?B?IG7CsDQy?= <f@x.example>", "Facture n°42",
       "f@x.example"},
  };
  // A Subject header follows so that only From varies, and only the first entry is checked, since
  // lists and groups may yield more.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const Message message = parse(std::string("From: ") + c.from + "\nSubject: s\n\nbody");
    const AddressList& from = message.envelope().from;
    ASSERT_GE(from.size(), 1u);
    EXPECT_EQ(from[0].name, c.name);
    EXPECT_EQ(from[0].address, c.address);
  }
  // Two From headers name nobody either, shown as the first, as the list shows them.
  const AddressList two =
      parse("From: dan@example.org\nFrom: eve@example.org\n\nbody").envelope().from;
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].address, "");
  EXPECT_EQ(two[0].name, "dan@example.org");
}

// An unparsable Date gives no date, and a missing From gives an empty list.
TEST(MessageEnvelope, MissingAndUnreadableHeaders) {
  const Message message = parse("Date: someday\nSubject:\n\nbody");
  const Envelope& e = message.envelope();
  EXPECT_FALSE(e.date);
  // A Subject header with nothing after the colon reads as an empty string, not as no subject.
  EXPECT_EQ(e.subject, "");  // present but empty
  EXPECT_TRUE(e.from.empty());
  EXPECT_TRUE(e.message_id.empty());
  // Without a Subject header the optional subject holds no value at all.
  EXPECT_FALSE(parse("X: y\n\nbody").envelope().subject);
}

// parse_message_ids returns the identifiers without their brackets, in order. It also accepts bare
// addresses split by commas, drops an empty "<>", unfolds inside brackets, and ends an unclosed
// bracket at the end of the value.
TEST(MessageIds, Parse) {
  const struct {
    const char* value;
    std::vector<std::string> ids;
  } cases[] = {
      {"<a@b>", {"a@b"}},
      {"  <<a@b>>  ", {"a@b"}},
      {"<a@b><c@d>", {"a@b", "c@d"}},
      {"Your message of Monday <a@b>", {"a@b"}},
      {"bare@host", {"bare@host"}},
      {"one@h, two@h", {"one@h", "two@h"}},
      {"<a\r\n @b>", {"a@b"}},
      {"<>", {}},
      {"", {}},
      {"<unterminated@x", {"unterminated@x"}},
      // Comments are no identifiers, whatever brackets they hold.
      {"<a@x> (added by <postmaster@mx>)", {"a@x"}},
      {"(relayed (by <r@mx>)) <a@x>", {"a@x"}},
      {"<r1@x> (c <bad@y>) <r2@x>\r\n (d \\) <bad2@y>)", {"r1@x", "r2@x"}},
      {"<a@x> (never closed <bad@y>", {"a@x"}},
      {"a@x (comment)", {"a@x"}},
      {"<a(b)@x>", {"a(b)@x"}},
      // Nor are the quoted words of an old phrase; a quote that never closes is text.
      {"\"Your note <bad@y> :(\" <a@x>", {"a@x"}},
      {"Dan's \"note <a@x>", {"a@x"}},
  };
  // The raw value is printed when a case fails.
  for (const auto& c : cases) EXPECT_EQ(parse_message_ids(c.value), c.ids) << c.value;
}

// Identifier fields drawn at random, their identifiers among comments (nested, with quoted
// pairs) and quoted phrases that hold brackets of their own: the identifiers alone are read.
TEST(MessageIds, CommentsAndPhrasesDrawnAtRandomNameNone) {
  // The fixed seed makes every run draw the same 500 values.
  std::mt19937 draw(5322);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(draw);
  };
  // These fillers all look like identifier syntax (brackets, escaped parentheses, a lone quote, a
  // bare address), and none may be read when it sits inside a comment.
  const char* const words[] = {"via", "<bad@y>", "\\)", "\\(", "<<b@y>>", ">", "\"", "x@y"};
  // std::function lets the lambda call itself. Recursion happens only while depth is below 3, so
  // comments nest at most four levels deep.
  std::function<std::string(int)> comment = [&](int depth) {
    std::string out = "(";
    for (std::size_t n = pick(4); n > 0; --n) {
      out += depth < 3 && pick(4) == 0 ? comment(depth + 1) : words[pick(std::size(words))];
      if (pick(2)) out += ' ';
    }
    return out + ")";
  };
  const char* const blanks[] = {"", " ", "\r\n ", "\t"};
  for (int round = 0; round < 500; ++round) {
    std::string value;
    std::vector<std::string> ids;
    // Each value holds up to five items, each an identifier, a comment or a quoted phrase.
    for (std::size_t n = pick(6); n > 0; --n) {
      switch (pick(3)) {
        case 0:
          // The item index and round number make every identifier distinct, so one that is read
          // twice or out of order shows up in the comparison.
          ids.push_back("id" + std::to_string(ids.size()) + "." + std::to_string(round) + "@x");
          value += "<" + ids.back() + ">";
          break;
        case 1:
          value += comment(0);
          break;
        default:
          // The quoted phrase holds either a bracketed address and an escaped quote, or ":(", so
          // both the brackets and the quote must be skipped as part of the phrase.
          value += "\"Re: " + std::string(pick(2) ? "<q@y> \\\"" : ":(") + "\"";
      }
      // The separators include none at all, a folded CRLF with a space, and a tab.
      value += blanks[pick(std::size(blanks))];
    }
    ASSERT_EQ(parse_message_ids(value), ids) << value;
  }
}

// Type names are lower-cased, parameters and trailing junk after the subtype are dropped, and a
// missing subtype or empty value gives empty strings.
TEST(MediaTypes, Parse) {
  const struct {
    const char* value;
    const char* type;
    const char* subtype;
  } cases[] = {
      {"text/plain", "text", "plain"},
      {" Text/HTML; charset=utf-8", "text", "html"},
      {"image", "image", ""},
      {"image/png\"><script>", "image", "png"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const MediaType type = parse_media_type(c.value);
    EXPECT_EQ(type.type, c.type) << c.value;
    EXPECT_EQ(type.subtype, c.subtype) << c.value;
  }
}

// A base64 body is measured without being decoded; the count must be what decoding gives.
TEST(BodySize, Base64CountedAsDecoded) {
  const struct {
    const char* body;
    std::uint64_t size;
  } cases[] = {
      {"AAEC", 3},     {"AAE=", 2},
      {"AA==", 1},     {"AAECAw==", 4},
      {"AAECAw", 3},   {"AAE", 0},
      {"", 0},         {"AA EC\r\nAw==\r\n", 4},
      {"!!AAEC??", 3}, {"AA==\r\n  \r\n", 1},
      {"A=A=", 0},     {"AA==AA==", 1},
      {"AAE==", 2},    {"AA===", 1},
  };
  for (const auto& c : cases) {
    const std::string raw = std::string(
                                "From: a@b\nContent-Type: application/octet-stream\n"
                                "Content-Transfer-Encoding: base64\n\n") +
                            c.body;
    const Message message = parse(raw);
    // Both the decoded body and body_size, which counts without decoding, must match the expected
    // size.
    EXPECT_EQ(message.body(0).size(), c.size) << c.body;
    EXPECT_EQ(message.body_size(0), c.size) << c.body;
  }
  // Bodies that cross the decoder's chunks at every offset, padded or not.
  std::string line;
  // The line cycles through the base64 alphabet; its 76 characters are 19 quads, or 57 bytes.
  for (int i = 0; i < 76; ++i)
    line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
  // Line counts, tails and line endings vary the body's length and layout, so its end falls at
  // many offsets; the test checks that the count matches the decoding rather than a fixed number.
  for (std::size_t lines = 52; lines < 56; ++lines) {
    // The tails decode to 0, 1, 2, 3 and 0 bytes: nothing, "QQ==", "QUI=", "QUJD", and a lone "Q"
    // that forms no group.
    for (const char* tail : {"", "QQ==", "QUI=", "QUJD", "Q"}) {
      for (const char* end : {"\r\n", "\n", ""}) {
        std::string body;
        for (std::size_t i = 0; i < lines; ++i) body += line + end;
        body += tail;
        const Message message =
            parse("From: a@b\nContent-Transfer-Encoding: base64\n\n" + body + end);
        EXPECT_EQ(message.body_size(0), message.body(0).size()) << lines << " " << tail;
      }
    }
  }
}

// The whitespace between adjacent encoded words is dropped, and a UTF-8 sequence split across two
// words of one charset is joined as bytes before decoding. A charset with a "*fr" suffix is
// accepted, raw bytes outside UTF-8 are read as Latin characters, and malformed words are left as
// written.
TEST(DecodeHeaderText, AsTheParserDecodesASubject) {
  const struct {
    const char* value;
    const char* text;
  } cases[] = {
      {"plain", "plain"},
      {"=?utf-8?q?caf=C3=A9?=", "café"},
      {"=?iso-8859-1?q?caf=E9?= et =?utf-8?b?w6k=?=", "café et é"},
      {"x =?utf-8?q?a?=  =?utf-8?q?b?= y", "x ab y"},
      {"caf\xe9 latin", "café latin"},
      {"folded\r\n line", "folded line"},
      {"\xff\xfe", "ÿþ"},
      // Each encoded word decoded whole; adjacent ones of one charset joined as bytes.
      {"=?UTF-8?B?RmFjdHVyZQ==?= =?UTF-8?B?IG7CsDQy?=", "Facture n°42"},
      {"=?UTF-8?Q?R=C3?=\r\n =?UTF-8?Q?=A9union?=", "Réunion"},
      {"=?utf-8?b?w6k?= =?UTF-8*fr?Q?caf=C3=A9?=", "écafé"},
      {"Re:=?utf-8?q?_a?==?utf-8?q?b?=c", "Re: abc"},
      {"=?utf-8?q?a?b?= =?utf-8?x?a?=", "=?utf-8?q?a?b?= =?utf-8?x?a?="},
  };
  // decode_header_text and the parser's Subject must agree on every value.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_header_text(c.value), c.text) << c.value;
    EXPECT_EQ(parse(std::string("Subject: ") + c.value + "\r\n\r\n").envelope().subject, c.text)
        << c.value;
  }
}

// Commands parse on worker threads; the first parses of a process race to set GMime up.
TEST(MessageParse, ManyThreadsAtOnceFromAColdStart) {
  // Eight threads make fifty parses each, so good reaches 400 only if every parse succeeds and
  // decodes both the Latin-1 subject and the ISO-2022-JP body.
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto message = Message::parse(
            "From: a@b\nSubject: =?iso-8859-1?q?caf=E9?=\nContent-Type: text/plain; "
            "charset=iso-2022-jp\n\n\x1b$BF|K\\\x1b(B");
        if (message && message->envelope().subject == "café" && message->text(0) == "日本") ++good;
      }
    });
  }
  // The threads are joined through testsupport::join_within before good is read.
  testsupport::join_within("the threads that parse", threads);
  EXPECT_EQ(good, 400);
}

// Nesting within the walk's bound keeps its innermost text; far deeper nesting neither crashes
// nor loses the header.
TEST(MessageParse, DeepNestingNeitherCrashesNorFails) {
  // Each level opens a multipart with a fresh boundary and only an opening delimiter, never
  // closed, so depth counts the nested levels above the single text part.
  for (const int depth : {150, 5000}) {
    std::string raw = "From: a@b\n";
    for (int i = 0; i < depth; ++i) {
      raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
             std::to_string(i) + "\n";
    }
    raw += "Content-Type: text/plain\n\ndeep\n";
    const auto message = Message::parse(raw);
    ASSERT_TRUE(message) << depth;
    ASSERT_EQ(message->envelope().from.size(), 1u) << depth;
    EXPECT_EQ(message->envelope().from[0].address, "a@b") << depth;
    // The innermost text is checked only for the shallow case; at 5000 levels the test requires
    // just a message with its From header intact.
    if (depth < 200) {
      ASSERT_EQ(message->text_body().size(), 1u) << depth;
      EXPECT_EQ(message->text(message->text_body()[0]), "deep\n");
    }
  }
}

}  // namespace
}  // namespace ovmail::mime
