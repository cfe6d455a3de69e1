// The outgoing message: its sender, headers, envelope, alternative bodies and attachments, read
// back with the reading parser; and the strict reader of the composer's draft record.
#include "message/builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "message/draft.h"
#include "message/draft_record.h"
#include "mime/message.h"
#include "python_email.h"
#include "support/error_of.h"

namespace ovmail::message {
namespace {

using testsupport::error_of;
using testsupport::read_with_python_email;

// The sending account with a fixed address. The display name defaults to empty, so most tests
// build a From line with no name, and SenderLine passes names in to see how they come out.
settings::Account sender(std::string display_name = "") {
  settings::Account account;
  account.email = "me@example.org";
  account.displayName = std::move(display_name);
  return account;
}

// A minimal draft that builds, with account, subject, HTML and Message-ID fixed, so each test
// changes only the field it looks at. The Message-ID's angle brackets are gone when read back:
// HeadersOfTheDraft expects "id-1@orvelo-mail".
Draft draft_to(std::vector<std::string> to) {
  Draft draft;
  draft.account = "a1";
  draft.to = std::move(to);
  draft.subject = "Objet";
  draft.html = "<p>Bonjour</p>";
  draft.messageId = "<id-1@orvelo-mail>";
  return draft;
}

// Reads the built text back with the project's own parser. EXPECT_TRUE is used because gtest's
// fatal ASSERT macros can only be used in functions returning void.
mime::Message parse(const OutgoingMessage& message) {
  auto parsed = mime::Message::parse(message.text);
  EXPECT_TRUE(parsed);
  return std::move(*parsed);
}

// The header block of the text: everything before the first empty line.
std::string header_block(const std::string& text) {
  // The block keeps the last field's own CR LF. For "From: a\r\nTo: b\r\n\r\nbody", find returns
  // 14, so substr(0, 16) gives "From: a\r\nTo: b\r\n" and every field in the block ends with CR
  // LF.
  return text.substr(0, text.find("\r\n\r\n") + 2);
}

// The names of the header's fields, read strictly: every line ends with CR LF, no CR or LF
// stands anywhere else, and a folded line goes on with a space or a tab.
std::vector<std::string> strict_header_names(const std::string& text) {
  std::vector<std::string> names;
  // Walks the text one line at a time. After each line, start points just past that line's CR LF.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find_first_of("\r\n", start);
    // find_first_of stops at a CR or an LF, so a bare LF, or a CR not followed by LF, fails here
    // instead of counting as a line end. A text with no blank line fails too.
    if (end == std::string::npos || text.compare(end, 2, "\r\n") != 0) {
      ADD_FAILURE() << "a header line without its CR LF: " << text.substr(start, 80);
      return names;
    }
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    // The empty line closes the header, so the names gathered so far are the whole list.
    if (line.empty()) return names;
    // A continuation line adds no name. It is only valid once a field has begun.
    if (line[0] == ' ' || line[0] == '\t') {
      if (names.empty()) ADD_FAILURE() << "the header begins with a folded line";
      continue;
    }
    const std::size_t colon = line.find(':');
    // A name must be non-empty and have no blank before its colon, so "Bcc : x" or a stray body
    // line is refused. "X-Injected: 1" still passes as a field named "X-Injected", which is why
    // the callers compare the full list of names.
    if (colon == std::string::npos || colon == 0 || line.find_first_of(" \t") < colon) {
      ADD_FAILURE() << "not a header field: " << line;
      return names;
    }
    names.push_back(line.substr(0, colon));
  }
}

// The leading CR LF lets the first field match like the others. Searching for CR LF plus the start
// only matches at a line's beginning, so "To:" inside a subject's value is not taken for a To
// field.
bool has_header_line(const std::string& text, const std::string& start) {
  const std::string headers = "\r\n" + header_block(text);
  return headers.find("\r\n" + start) != std::string::npos;
}

// The display name is cleaned before it goes into From. A blank name disappears, double quotes are
// dropped, and each of CR and LF becomes a space, hence the two spaces in "Moi  Aussi". An address
// that is not one throws, with the French message shown.
TEST(BuildMessage, SenderLine) {
  struct Case {
    std::string display_name;
    mime::Mailbox from;
  };
  const std::vector<Case> cases = {
      {"Jean Dupont", {"Jean Dupont", "me@example.org"}},
      {"   ", {"", "me@example.org"}},
      {"Jean \"le grand\" Dupont", {"Jean le grand Dupont", "me@example.org"}},
      {"Moi\r\nAussi", {"Moi  Aussi", "me@example.org"}},
  };
  for (const Case& c : cases) {
    const mime::Message message =
        parse(build_message(sender(c.display_name), draft_to({"a@x.org"}), {}));
    // Exactly one From mailbox is read back in every case, whatever the name held.
    ASSERT_EQ(message.envelope().from.size(), 1u) << c.display_name;
    EXPECT_EQ(message.envelope().from[0].name, c.from.name) << c.display_name;
    EXPECT_EQ(message.envelope().from[0].address, c.from.address);
  }
  // Only the address is broken here; the draft itself would build.
  settings::Account broken = sender();
  broken.email = "pas une adresse";
  EXPECT_EQ(error_of([&] { build_message(broken, draft_to({"a@x.org"}), {}); }),
            "Adresse de l'expéditeur invalide : pas une adresse");
}

// The envelope lists To, then Cc, then Bcc, as bare addresses, with blank texts skipped. The first
// invalid text stops the build, and its trimmed text appears in the error; To is checked before
// Cc. A name with an unquoted comma is accepted when it ends in an angle-bracketed address.
TEST(BuildMessage, RecipientsAndEnvelope) {
  struct Case {
    const char* what;
    std::vector<std::string> to, cc, bcc;
    // An empty error means the case must build.
    std::string error;                  // "" when it builds
    std::vector<std::string> envelope;  // recipients
  };
  const std::vector<Case> cases = {
      {"blank To texts, one Cc", {"", "  "}, {"c@x.org"}, {}, "", {"c@x.org"}},
      {"To, Cc then Bcc",
       {"\"Jean, D.\" <j@x.org>"},
       {"Carl <c@x.org>"},
       {"b@x.org"},
       "",
       {"j@x.org", "c@x.org", "b@x.org"}},
      {"no recipient at all: a draft's empty envelope", {}, {}, {""}, "", {}},
      {"two addresses in one text",
       {"a@x.org, b@x.org"},
       {},
       {},
       "Adresse invalide : a@x.org, b@x.org",
       {}},
      {"To is read before Cc", {"faux"}, {"aussi faux"}, {}, "Adresse invalide : faux", {}},
      {"trimmed in the error", {}, {" <pas@> "}, {}, "Adresse invalide : <pas@>", {}},
      {"a name written with its comma, unquoted",
       {"Dupont, Jean <j@x.org>"},
       {"Martin, Anne, Marie <m@x.org>"},
       {"Cachée, Zoé <z@x.org>"},
       "",
       {"j@x.org", "m@x.org", "z@x.org"}},
      {"words before a comma name no bare address",
       {"Dupont, j@x.org"},
       {},
       {},
       "Adresse invalide : Dupont, j@x.org",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Draft draft = draft_to(c.to);
    draft.cc = c.cc;
    draft.bcc = c.bcc;
    // A case with an error is only checked for its message; no message exists to look into.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { build_message(sender(), draft, {}); }), c.error);
      continue;
    }
    const OutgoingMessage message = build_message(sender(), draft, {});
    EXPECT_EQ(message.from, "me@example.org");
    EXPECT_EQ(message.recipients, c.envelope);
    // Bcc never becomes a header field, whatever the draft holds.
    EXPECT_FALSE(has_header_line(message.text, "Bcc:"));
    // In these cases To either starts with a real address or has only blank texts, so its first
    // text decides whether a To field is written.
    EXPECT_EQ(has_header_line(message.text, "To:"), !c.to.empty() && !c.to[0].empty());
    // Our own parser also finds no Bcc field to fill.
    EXPECT_TRUE(parse(message).envelope().bcc.empty());
    // A blind copy's address is in the envelope only, nowhere in the message.
    for (const std::string& bcc : c.bcc) {
      // Blank Bcc texts are skipped: find("") would match at position 0 and fail the check.
      if (!bcc.empty()) {
        EXPECT_EQ(message.text.find(bcc), std::string::npos) << bcc;
      }
    }
  }
}

// An empty subject still writes a Subject field, with or without a blank after the colon. Absent
// reply fields write nothing. The Date is in UTC.
TEST(BuildMessage, HeadersOfTheDraft) {
  Draft draft = draft_to({"a@x.org"});
  draft.subject = "";
  OutgoingMessage plain = build_message(sender(), draft, {});
  EXPECT_TRUE(has_header_line(plain.text, "Subject: \r\n") ||
              has_header_line(plain.text, "Subject:\r\n"))
      << header_block(plain.text);
  EXPECT_FALSE(has_header_line(plain.text, "In-Reply-To:"));
  EXPECT_FALSE(has_header_line(plain.text, "References:"));
  EXPECT_TRUE(has_header_line(plain.text, "MIME-Version: 1.0"));
  // The Date field ends with the +0000 zone, so the date is written in UTC.
  EXPECT_NE(header_block(plain.text).find(" +0000\r\n"), std::string::npos);

  draft.subject = "Réunion d'été à 10 h";
  // Once the reply fields are set, they are read back without angle brackets, and References is
  // split into its ids in order.
  draft.inReplyTo = "<orig@example.net>";
  draft.references = "<a@example.net> <orig@example.net>";
  const mime::Message reply = parse(build_message(sender(), draft, {}));
  EXPECT_EQ(reply.envelope().subject, "Réunion d'été à 10 h");
  EXPECT_EQ(reply.envelope().message_id, std::vector<std::string>{"id-1@orvelo-mail"});
  EXPECT_EQ(reply.envelope().in_reply_to, std::vector<std::string>{"orig@example.net"});
  EXPECT_EQ(reply.envelope().references,
            (std::vector<std::string>{"a@example.net", "orig@example.net"}));
}

// Each kind of line break, typed into the subject, Message-ID, reply fields, display name or
// attachment name, must stay inside its value and never start a field of its own.
TEST(BuildMessage, LineBreaksInTextsCannotAddAHeader) {
  // The fields in the order the builder writes them. Content-Type is the last top-level field; the
  // attachment's name only shows up inside a part's header.
  const std::vector<std::string> expected_names = {"From", "Subject",      "Message-ID",
                                                   "To",   "In-Reply-To",  "References",
                                                   "Date", "MIME-Version", "Content-Type"};
  // Each literal is copied into a std::string so the concatenations below work.
  for (const std::string line_break : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(line_break));
    Draft draft = draft_to({"a@x.org"});
    draft.subject =
        "Bonjour" + line_break + "Bcc: espion@evil.example" + line_break + "X-Injected: 1";
    draft.messageId = "<id@x>" + line_break + "Bcc: espion2@evil.example";
    draft.inReplyTo = "<r@x>" + line_break + "X-Injected: 2";
    draft.references = "<r@x>" + line_break + "X-Injected: 3";
    settings::Account account = sender("Moi" + line_break + "X-Injected: 4");
    const OutgoingMessage message =
        build_message(account, draft, {{"a.txt" + line_break + "X-Injected: 5", "contenu"}});
    // strict_header_names stops at the first blank line, so only the message's own header is
    // compared here.
    EXPECT_EQ(strict_header_names(message.text), expected_names) << header_block(message.text);
    for (const char* header : {"Bcc:", "X-Injected:"}) {
      // This search runs over the whole text, including the parts' headers. The CR LF prefix also
      // catches a field on the very first line.
      EXPECT_EQ(("\r\n" + message.text).find(std::string("\r\n") + header), std::string::npos)
          << header << "\n"
          << message.text;
    }
    // The Bcc text typed into the Message-ID adds no recipient to the envelope.
    EXPECT_EQ(message.recipients, std::vector<std::string>{"a@x.org"});
    const mime::Message parsed = parse(message);
    EXPECT_TRUE(parsed.envelope().bcc.empty());
    // The typed text is still inside the subject's value, so the line break was neutralised and
    // the text was not dropped.
    EXPECT_NE(parsed.envelope().subject->find("Bcc: espion@evil.example"), std::string::npos);
  }
}

// The type follows the last extension, in any letter case. An unknown extension, a trailing dot or
// no dot gives application/octet-stream. A bare "pdf" still maps to application/pdf, so a name
// that is only an extension counts as one. "archive.tar.gz" shows that only ".gz" is looked at.
TEST(BuildMessage, AttachmentContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"Rapport.PDF", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"},
      {"photo.JPEG", "image/jpeg"},
      {"fin.", "application/octet-stream"},
      {"pdf", "application/pdf"},
      {"README", "application/octet-stream"},
      {"note.txt", "text/plain"},
      {"invitation.ics", "text/calendar"},
      {"message.eml", "message/rfc822"},
      {"t.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_content_type(c.name), c.type) << c.name;
}

TEST(BuildMessage, BodiesAndAttachmentsReadBack) {
  Draft draft = draft_to({"a@x.org"});
  draft.html = "<div>Un <b>mot</b></div><p>Deux</p><blockquote>Trois &amp; quatre</blockquote>";

  // Without attachments: text then HTML, alternatives of each other.
  const OutgoingMessage bare = build_message(sender(), draft, {});
  // With no attachments, the top-level type is multipart/alternative, not mixed.
  EXPECT_NE(header_block(bare.text).find("multipart/alternative"), std::string::npos);
  const mime::Message alternative = parse(bare);
  ASSERT_EQ(alternative.parts().size(), 2u);
  EXPECT_TRUE(alternative.parts()[0].effective_type.is("text", "plain"));
  EXPECT_TRUE(alternative.parts()[1].effective_type.is("text", "html"));
  // Every block ends its line in the plain text; a quote's lines are marked.
  EXPECT_EQ(alternative.text(0), "Un mot\r\nDeux\r\n> Trois & quatre");
  // The HTML alternative is the draft's HTML wrapped by html_page, byte for byte.
  EXPECT_EQ(alternative.text(1), html_page(draft.html));
  EXPECT_TRUE(html_page("x").starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"));

  // Two attachments after the alternative, bytes and names as given.
  std::string binary(300'000, '\0');
  // The fixed seed gives the same bytes on every run; the cast keeps the low 8 bits of each draw.
  std::mt19937 random(3);
  for (char& c : binary) c = static_cast<char>(random());
  // Mixed CR LF and bare LF, a line holding only a dot, and no final line break. All of these must
  // come back byte for byte, so the text attachment is not reformatted as it goes out.
  const std::string text_file = "ligne 1\r\nligne 2\n.\r\nfin sans saut";
  const OutgoingMessage mixed =
      build_message(sender(), draft, {{"données été.bin", binary}, {"note.txt", text_file}});
  EXPECT_NE(header_block(mixed.text).find("multipart/mixed"), std::string::npos);
  const mime::Message parsed = parse(mixed);
  ASSERT_EQ(parsed.attachments().size(), 2u);
  const auto& first = parsed.parts()[parsed.attachments()[0]];
  const auto& second = parsed.parts()[parsed.attachments()[1]];
  EXPECT_EQ(first.name, "données été.bin");
  EXPECT_TRUE(first.disposition_attachment);
  EXPECT_TRUE(first.effective_type.is("application", "octet-stream"));
  // EXPECT_TRUE on == keeps gtest from printing 300 kB of bytes when the check fails.
  EXPECT_TRUE(parsed.body(parsed.attachments()[0]) == binary);
  EXPECT_EQ(second.name, "note.txt");
  // The text attachment goes out with no charset parameter.
  EXPECT_TRUE(second.charset.empty());
  EXPECT_EQ(parsed.body(parsed.attachments()[1]), text_file);
  // Every line of the text ends with CRLF and stays within the SMTP limit.
  for (std::size_t start = 0, end; (end = mixed.text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // Every LF in the text has a CR right before it.
    ASSERT_TRUE(end > 0 && mixed.text[end - 1] == '\r');
    ASSERT_LE(end - start, 998u);
  }
}

// Every line ends with CR LF: no bare CR or LF anywhere in the text.
bool only_crlf_line_ends(const std::string& text) {
  // Checks both directions. "a\rb" fails at the CR and "a\nb" fails at the LF, while "a\r\n"
  // passes; a CR as the last byte also fails.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

// Typed text that looks like encoded words, names with commas and a lone CR, read by another
// mail program exactly as typed.
TEST(BuildMessage, WhatLeavesReadsAsTypedByAnotherReader) {
  // One case sets text that only looks encoded in the subject, the sender's name, one To text and
  // one file name. Each must come out exactly as typed.
  struct Case {
    const char* what;
    std::string subject;
    std::string display_name;  // the account's
    std::string to;            // one recipient text
    std::string to_name;       // its name as read
    std::string file_name;
  };
  // Longer than one encoded word can hold, with accents and several look-alike encoded words. The
  // builder has to encode it over several words without letting any reader decode the typed ones.
  const std::string long_fake =
      "=?utf-8?b?" + std::string(90, 'Q') + "?= été " + "=?iso-8859-1?q?=E9t=E9?= ça =?x?q?fin?=";
  const std::vector<Case> cases = {
      {"encoded words typed as such", "=?utf-8?q?Faux?= sujet", "=?utf-8?q?Moi?=",
       "=?utf-8?q?Faux?= nom <a@x.org>", "=?utf-8?q?Faux?= nom", "=?utf-8?q?Faux?=.txt"},
      {"one without anything around it", "=?utf-8?b?RmF1eA==?=", "Moi",
       "\"=?utf-8?b?RmF1eA==?=\" <a@x.org>", "=?utf-8?b?RmF1eA==?=", "=?UTF-8?B?RmF1eA==?="},
      {"long, with accents and several of them", long_fake, "Jean =?é?= Dupont",
       "\"Jean =?a?b?c?= de La Fontaine\" <a@x.org>", "Jean =?a?b?c?= de La Fontaine",
       long_fake + ".pdf"},
      {"a run of words around one", "Re : =?x?q?y?=", "Zoé, =?x?= Faux",
       "\"Zoé, =?x?= Faux\" <a@x.org>", "Zoé, =?x?= Faux", "x.txt"},
      {"a half that begins one", "Prix =? sur devis", "Moi =?", "Dupont, Jean <a@x.org>",
       "Dupont, Jean", "a=?b.txt"},
      {"plain text stays as GMime writes it", "Réunion d'été", "Moi Même",
       "\"Martin, Anne\" <a@x.org>", "Martin, Anne", "données été.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Draft draft = draft_to({c.to});
    draft.subject = c.subject;
    // A lone CR typed in a text kept as it is laid out: all ASCII, it would go out bare.
    draft.html = "<pre>un\rdeux\r\ntrois\nquatre</pre>";
    const OutgoingMessage message =
        build_message(sender(c.display_name), draft, {{c.file_name, "contenu\rfin"}});
    // No bare CR or LF survives anywhere, even from the lone CRs in the HTML and in the attachment
    // "contenu\rfin".
    EXPECT_TRUE(only_crlf_line_ends(message.text)) << message.text;
    // The other reader's result is a JSON object, looked into by headers, addresses, parts and
    // defects.
    const nlohmann::json read = read_with_python_email(message.text);
    EXPECT_EQ(read["headers"]["Subject"], c.subject);
    EXPECT_EQ(read["addresses"]["From"],
              nlohmann::json::array({{c.display_name, "me@example.org"}}));
    EXPECT_EQ(read["addresses"]["To"], nlohmann::json::array({{c.to_name, "a@x.org"}}));
    // Three parts: the first's text and the third's file name are checked.
    ASSERT_EQ(read["parts"].size(), 3u) << read;
    // The lone CR typed in the HTML comes out as a line break in the plain text, like the CR LF
    // and the LF.
    EXPECT_EQ(read["parts"][0]["text"], "un\ndeux\ntrois\nquatre");
    EXPECT_EQ(read["parts"][2]["filename"], c.file_name);
    // An empty defect list means the other reader found nothing malformed anywhere in the message.
    EXPECT_EQ(read["defects"], nlohmann::json::array());
    // Our own reader, which reopens drafts, reads them as typed too, a name longer than one
    // encoded word included (Python keeps the blank between two encoded words of a name).
    const mime::Message ours = parse(message);
    EXPECT_EQ(ours.envelope().subject, c.subject);
    EXPECT_EQ(ours.envelope().from[0].name, c.display_name);
    EXPECT_EQ(ours.envelope().to[0].name, c.to_name);
    // This does not depend on the case. It checks that a quoted name longer than one encoded word
    // comes back whole from our parser.
    Draft long_name = draft_to({"\"" + long_fake + "\" <b@x.org>"});
    EXPECT_EQ(parse(build_message(sender(), long_name, {})).envelope().to[0].name, long_fake);
    EXPECT_EQ(ours.parts()[ours.attachments()[0]].name, c.file_name);
  }
}

// A forwarded part goes with its own type and charset, and its name only where it had one.
TEST(BuildMessage, AForwardedPartKeepsItsTypeAndName) {
  const std::string inner =
      "From: a@x.org\r\nSubject: Message joint\r\nContent-Type: text/plain\r\n\r\nDedans\r\n";
  // The byte 0xE9 is not valid UTF-8 on its own. The size check below shows these bytes go out
  // unconverted under their own charset.
  const std::string latin1 = "caf\xe9\r\n";
  // Each forwarded part is given as name, bytes, optional type and charset. The first has no name,
  // the fourth a type without subtype, and the fifth no type.
  std::vector<LoadedAttachment> forwarded = {
      {"", inner, mime::MediaType{"message", "rfc822"}, ""},
      {"scan", "%PDF-1.4 scan", mime::MediaType{"application", "pdf"}, ""},
      {"notes", latin1, mime::MediaType{"text", "plain"}, "iso-8859-1"},
      {"photo.png", "png", mime::MediaType{"image", ""}, ""},
      {"rapport", "r", std::nullopt, ""},
  };
  const OutgoingMessage message = build_message(sender(), draft_to({"a@x.org"}), forwarded);
  const nlohmann::json read = read_with_python_email(message.text);
  // Seven parts: the five forwarded ones are at indexes 2 to 6, after the message's two bodies.
  ASSERT_EQ(read["parts"].size(), 7u) << read;
  const nlohmann::json& parts = read["parts"];
  EXPECT_EQ(parts[2]["type"], "message/rfc822");
  // An empty name writes no filename parameter at all.
  EXPECT_EQ(parts[2]["filename"], nullptr);
  EXPECT_EQ(parts[2]["disposition"], "attachment");
  // The forwarded message/rfc822 part is read as a message, with its own subject and text.
  EXPECT_EQ(parts[2]["subject"], "Message joint");
  EXPECT_EQ(parts[2]["text"], "Dedans\n");
  EXPECT_EQ(parts[3]["type"], "application/pdf");
  EXPECT_EQ(parts[3]["filename"], "scan");
  EXPECT_EQ(parts[4]["type"], "text/plain");
  EXPECT_EQ(parts[4]["charset"], "iso-8859-1");
  // The part keeps exactly the bytes given, so the Latin-1 text was not re-encoded to UTF-8.
  EXPECT_EQ(parts[4]["size"], latin1.size());
  // A type without subtype, or none, goes by the name as a file's does.
  EXPECT_EQ(parts[5]["type"], "image/png");
  EXPECT_EQ(parts[6]["type"], "application/octet-stream");
  // Every forwarded part goes out as an attachment, whatever it was before.
  for (std::size_t i = 2; i < parts.size(); ++i) EXPECT_EQ(parts[i]["disposition"], "attachment");
}

// A saved draft keeps its blind copies in a header of ours, and reads them back; a message
// that leaves names them nowhere.
TEST(BuildMessage, ADraftKeepsItsBlindCopiesASentMessageNever) {
  Draft draft = draft_to({"a@x.org"});
  // A plain address, a name with an unquoted comma, a quoted look-alike encoded word, and a blank
  // text that is dropped.
  draft.bcc = {"cache@x.org", "Dupont, Jean <jean@x.org>", "\"=?utf-8?q?Faux?= Zoé\" <zoe@x.org>",
               " "};
  const OutgoingMessage saved = build_message(sender(), draft, {}, BuiltFor::Draft);
  const OutgoingMessage sent = build_message(sender(), draft, {}, BuiltFor::Sending);
  // The envelope is the same either way: a blind copy is still delivered when sent. BuiltFor only
  // changes the text.
  EXPECT_EQ(saved.recipients, sent.recipients);
  // Read back from the saved draft, the comma name is now quoted so it parses as one mailbox, and
  // the blank text is gone.
  EXPECT_EQ(read_draft(saved.text).context.bcc,
            (std::vector<std::string>{"cache@x.org", "\"Dupont, Jean\" <jean@x.org>",
                                      "\"=?utf-8?q?Faux?= Zoé\" <zoe@x.org>"}));
  EXPECT_TRUE(read_draft(sent.text).context.bcc.empty());
  // No local part of a blind copy appears in the text that is sent.
  for (const char* address : {"cache@", "jean@", "zoe@"}) {
    EXPECT_EQ(sent.text.find(address), std::string::npos) << address;
  }
  const nlohmann::json other = read_with_python_email(saved.text);
  // The other reader parses our own header as an address list, with the names as typed.
  EXPECT_EQ(other["addresses"]["X-Orvelo-Bcc"],
            nlohmann::json::parse(R"([["", "cache@x.org"], ["Dupont, Jean", "jean@x.org"],
                                      ["=?utf-8?q?Faux?= Zoé", "zoe@x.org"]])"));
  EXPECT_FALSE(other["addresses"].contains("Bcc"));
  // No blind copy, no header.
  draft.bcc.clear();
  // With no blind copy, even a saved draft has no kDraftBccHeader field.
  EXPECT_FALSE(has_header_line(build_message(sender(), draft, {}, BuiltFor::Draft).text,
                               std::string(kDraftBccHeader)));
}

TEST(DraftRecord, Reading) {
  // A record with every key. references is null and later is true, to check that null reads as
  // absent and extra keys pass.
  const Json full = {{"account", "a1"},
                     {"to", {"a@x.org"}},
                     {"cc", Json::array()},
                     {"bcc", Json::array()},
                     {"subject", "s"},
                     {"html", "<p>h</p>"},
                     {"attachments",
                      {{{"kind", "file"}, {"path", "/tmp/x.pdf"}},
                       {{"kind", "message"}, {"folder", "INBOX"}, {"uid", 7}, {"index", 1}}}},
                     {"messageId", "<m@orvelo-mail>"},
                     {"inReplyTo", "<r@x>"},
                     {"references", nullptr},
                     {"replyOf", {{"folder", "INBOX"}, {"uid", 7}}},
                     {"later", true}};
  const Draft draft = read_draft_record(full);
  EXPECT_EQ(draft.to, std::vector<std::string>{"a@x.org"});
  ASSERT_EQ(draft.attachments.size(), 2u);
  EXPECT_EQ(draft.attachments[1].kind, AttachSrc::Kind::Message);
  EXPECT_EQ(draft.attachments[1].uid, 7u);
  EXPECT_EQ(draft.inReplyTo, "<r@x>");
  // A null references reads the same as a missing key.
  EXPECT_FALSE(draft.references);
  ASSERT_TRUE(draft.replyOf);
  EXPECT_EQ(draft.replyOf->folder, "INBOX");

  Json without_optionals = full;
  // The three optional keys may be left out entirely.
  for (const char* key : {"inReplyTo", "references", "replyOf"}) without_optionals.erase(key);
  const Draft bare = read_draft_record(without_optionals);
  EXPECT_FALSE(bare.inReplyTo || bare.references || bare.replyOf);

  struct Refused {
    const char* what;
    std::function<void(Json&)> change;
  };
  // Each change is applied alone to a fresh copy of full, and every one must throw JsonTypeError.
  // 4294967296 is 2^32, one past the largest 32-bit uid; the fractional index and the negative uid
  // are refused in the same way.
  const std::vector<Refused> refused = {
      {"null messageId", [](Json& d) { d["messageId"] = nullptr; }},
      {"missing messageId", [](Json& d) { d.erase("messageId"); }},
      {"missing to", [](Json& d) { d.erase("to"); }},
      {"a number among the recipients",
       [](Json& d) {
         d["to"] = {"a@x.org", 5};
       }},
      {"an unknown kind", [](Json& d) { d["attachments"][0]["kind"] = "link"; }},
      {"no kind", [](Json& d) { d["attachments"][0].erase("kind"); }},
      {"a file without path", [](Json& d) { d["attachments"][0].erase("path"); }},
      {"a negative uid", [](Json& d) { d["attachments"][1]["uid"] = -1; }},
      {"a uid past 32 bits", [](Json& d) { d["attachments"][1]["uid"] = 4294967296LL; }},
      {"a fractional index", [](Json& d) { d["attachments"][1]["index"] = 1.5; }},
      {"replyOf as text", [](Json& d) { d["replyOf"] = "INBOX"; }},
      {"an array for the draft", [](Json& d) { d = Json::array(); }},
  };
  for (const Refused& r : refused) {
    Json value = full;
    r.change(value);
    EXPECT_THROW(read_draft_record(value), JsonTypeError) << r.what;
  }
  // A record naming the same key twice is refused by the reader as well.
  const auto twice = parse_json(R"({"account":"a","account":"b"})");
  EXPECT_THROW(read_draft_record(*twice), JsonTypeError);
}

}  // namespace
}  // namespace ovmail::message
