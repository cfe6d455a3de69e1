/*
 * Checks how a reply or forward is prepared from a raw message: the prefixed subject, the date
 * text, and the ReplyContext that build_reply_context returns for the modes "reply", "replyAll"
 * and "forward". The tests cover the recipients, subject, quoted HTML, threading identifiers and
 * attachments in that context, its JSON form, and the error on an empty message. kQuoteStart and
 * kBlockquote are the fixed HTML around each quote. kMessage has repeated and own addresses,
 * markup in a display name and in the subject, and a doubly bracketed Message-ID.
 */
#include "message/reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/error_of.h"

namespace ovmail::message {
namespace {

using testsupport::error_of;

// The cases show that a prefix counts only when the colon follows the word directly, after any
// leading white space, in any letter case. So "RE:", "re:" and "RÉF:" keep the subject as it is
// for a reply, while "Re : déjà nôtre" gains a second "Re : ". For forwards "FWD:", "Fw:" and
// "tR:" count but "Tr : x" does not. Leading spaces stay after an added prefix.
TEST(ReplySubject, Rules) {
  const struct {
    const char* subject;
    const char* reply;
    const char* forward;
  } cases[] = {
      {"Bonjour", "Re : Bonjour", "Tr : Bonjour"},
      {"", "Re : ", "Tr : "},
      {"RE: déjà", "RE: déjà", "Tr : RE: déjà"},
      {"  re:espaces", "  re:espaces", "Tr :   re:espaces"},
      {"RÉF: dossier", "RÉF: dossier", "Tr : RÉF: dossier"},
      {"Re : déjà nôtre", "Re : Re : déjà nôtre", "Tr : Re : déjà nôtre"},
      {"Recette", "Re : Recette", "Tr : Recette"},
      {"\u3000Re:ideographic", "\u3000Re:ideographic", "Tr : \u3000Re:ideographic"},
      {"FWD: x", "Re : FWD: x", "FWD: x"},
      {"Fw: x", "Re : Fw: x", "Fw: x"},
      {"tR: x", "Re : tR: x", "tR: x"},
      {"Tr : x", "Re : Tr : x", "Tr : Tr : x"},
      {"fw x", "Re : fw x", "Tr : fw x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_subject(c.subject), c.reply) << c.subject;
    EXPECT_EQ(forward_subject(c.subject), c.forward) << c.subject;
  }
}

TEST(DateText, HeaderWallClock) {
  // The text shows the date day first with the time as given, with no shift for the zone; kMessage
  // below, sent at +1300, also quotes 09:05. No date gives an empty string.
  EXPECT_EQ(date_text(mime::Date{0, 2025, 3, 3, 9, 5, 0, -600}), "03/03/2025 à 09:05");
  EXPECT_EQ(date_text(std::nullopt), "");
}

const std::string kQuoteStart = "<div style=\"margin-top:16px\">";
const std::string kBlockquote =
    "</div><blockquote style=\"margin:4px 0 0 0;padding-left:12px;border-left:3px solid "
    "#d0d4da\">";

const std::string kMessage =
    "From: \"Zoé <Z> & Co\" <zoe@example.org>\n"
    "To: \"Me\" <ME@Example.ORG>, bob@example.org, bob@example.org, zoe@example.org\n"
    "Cc: carol@example.org, bob@example.org, carol@example.org, me@example.org\n"
    "Subject: Plan & <budget>\n"
    "Date: Mon, 3 Mar 2025 09:05:00 +1300\n"
    "Message-ID: <<c@x>>\n"
    "References: <a@x> <b@x>\n"
    "Content-Type: text/html\n\n"
    "<html><body><p>Le plan</p></body></html>";

TEST(ReplyContext, ReplyToSender) {
  // A plain reply goes only to the From value, display name included, and leaves Cc empty. The
  // attribution escapes the name and address, and the quote holds only the inside of the body
  // element. The doubled brackets of the Message-ID shrink to one pair, and that id is appended to
  // the References.
  const ReplyContext context = build_reply_context("reply", "me@example.org", kMessage);
  EXPECT_EQ(context.to, std::vector<std::string>{"\"Zoé <Z> & Co\" <zoe@example.org>"});
  EXPECT_TRUE(context.cc.empty());
  EXPECT_EQ(context.subject, "Re : Plan & <budget>");
  EXPECT_EQ(context.quoteHtml, kQuoteStart +
                                   "Le 03/03/2025 à 09:05, Zoé &lt;Z&gt; &amp; Co &lt;zoe@example."
                                   "org&gt; a écrit :" +
                                   kBlockquote + "<p>Le plan</p></blockquote>");
  EXPECT_EQ(context.inReplyTo, "<c@x>");
  EXPECT_EQ(context.references, "<a@x> <b@x> <c@x>");
  EXPECT_TRUE(context.attachments.empty());
}

TEST(ReplyContext, ReplyAllLeavesOutOwnAddressAndDuplicates) {
  const ReplyContext context = build_reply_context("replyAll", "Me@example.org", kMessage);
  // The sender keeps their place even when also in To; the own address leaves To and Cc.
  EXPECT_EQ(context.to, (std::vector<std::string>{"\"Zoé <Z> & Co\" <zoe@example.org>",
                                                  "bob@example.org", "zoe@example.org"}));
  EXPECT_EQ(context.cc, (std::vector<std::string>{"carol@example.org", "carol@example.org"}));
}

TEST(ReplyContext, ModeIsCaseSensitive) {
  // The mode is compared exactly, so "ReplyAll" acts as a plain reply: one recipient and no Cc.
  const ReplyContext context = build_reply_context("ReplyAll", "me@example.org", kMessage);
  EXPECT_EQ(context.to.size(), 1u);
  EXPECT_TRUE(context.cc.empty());
}

TEST(ReplyContext, ReplyToHeaderWinsWhenItHasAnAddress) {
  const std::string with_reply_to =
      "From: zoe@example.org\nReply-To: \"Liste\" <list@example.org>\nTo: bob@x\n\nx";
  // Reply-To takes the sender's place in To, and the other To entries follow it.
  EXPECT_EQ(build_reply_context("replyAll", "me@x", with_reply_to).to,
            (std::vector<std::string>{"\"Liste\" <list@example.org>", "bob@x"}));
  // The group "Nobody:;" holds no address, so the reply falls back to From.
  const std::string empty_reply_to = "From: zoe@example.org\nReply-To: Nobody:;\n\nx";
  EXPECT_EQ(build_reply_context("reply", "me@x", empty_reply_to).to,
            std::vector<std::string>{"zoe@example.org"});
}

TEST(ReplyContext, OwnMessageAnswersItself) {
  const std::string own = "From: me@example.org\nTo: bob@x\n\nx";
  // When the message is one's own, the reply goes back to the own address rather than to the To
  // recipients.
  EXPECT_EQ(build_reply_context("reply", "me@example.org", own).to,
            std::vector<std::string>{"me@example.org"});
}

TEST(ReplyContext, MissingHeaders) {
  // With no usable headers, To is empty, the subject is the bare prefix, and the attribution keeps
  // its wording around an empty date and name. There are no threading ids, while a Message-ID
  // alone still yields References.
  const ReplyContext context = build_reply_context("reply", "me@x", "X-Nothing: 1\n\nhello");
  EXPECT_TRUE(context.to.empty());
  EXPECT_EQ(context.subject, "Re : ");
  EXPECT_TRUE(context.quoteHtml.starts_with(kQuoteStart + "Le ,  a écrit :" + kBlockquote));
  EXPECT_EQ(context.inReplyTo, std::nullopt);
  EXPECT_EQ(context.references, std::nullopt);
  const ReplyContext only_id = build_reply_context("reply", "me@x", "Message-ID: <c@x>\n\nx");
  EXPECT_EQ(only_id.references, "<c@x>");
}

TEST(ReplyContext, ForwardCarriesAttachmentsButNoThread) {
  const std::string raw =
      "From: zoe@example.org\nTo: \"Bob\" <bob@x>, carol@x\nSubject: Photos & co\n"
      "Date: Tue, 4 Mar 2025 18:00:00 -0800\nMessage-ID: <m@x>\nReferences: <a@x>\n"
      "Content-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<body><img src=\"cid:pic\"></body>\n"
      "--r\nContent-Type: image/png\nContent-ID: <pic>\nContent-Transfer-Encoding: base64\n\n"
      "AAEC\n--r--\n"
      "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=doc.pdf\n\n"
      "pdf\n--m--\n";
  // A forward has no recipients and no threading ids. Its quote is a header block with escaped
  // values and the date as written despite -0800, and the cid image is replaced by a data URL from
  // its base64 part. Only the PDF is listed as an attachment, with index 0 and its 3-byte body
  // "pdf". In the JSON each attachment is an array of index, name and size.
  const ReplyContext context = build_reply_context("forward", "zoe@example.org", raw);
  EXPECT_TRUE(context.to.empty());
  EXPECT_TRUE(context.cc.empty());
  EXPECT_EQ(context.subject, "Tr : Photos & co");
  EXPECT_EQ(context.quoteHtml,
            kQuoteStart +
                "---------- Message transféré ----------<br>De : zoe@example.org<br>Date : "
                "04/03/2025 à 18:00<br>Objet : Photos &amp; co<br>À : Bob &lt;bob@x&gt;, carol@x"
                "</div><br><img src=\"data:image/png;base64,AAEC\">");
  EXPECT_EQ(context.inReplyTo, std::nullopt);
  EXPECT_EQ(context.references, std::nullopt);
  ASSERT_EQ(context.attachments.size(), 1u);
  EXPECT_EQ(context.attachments[0].index, 0u);
  EXPECT_EQ(context.attachments[0].name, "doc.pdf");
  EXPECT_EQ(context.attachments[0].size, 3u);
  EXPECT_EQ(to_json(context).dump(),
            "{\"to\":[],\"cc\":[],\"subject\":\"Tr : Photos & co\",\"quoteHtml\":" +
                nlohmann::ordered_json(context.quoteHtml).dump() +
                ",\"inReplyTo\":null,\"references\":null,\"attachments\":[[0,\"doc.pdf\",3]]}");
}

TEST(ReplyContext, UnreadableMessage) {
  // An empty message throws an error whose text is "Message illisible".
  EXPECT_EQ(error_of([] { build_reply_context("reply", "me@x", ""); }), "Message illisible");
}

}  // namespace
}  // namespace ovmail::message
