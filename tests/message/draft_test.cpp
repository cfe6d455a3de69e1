/*
 * Exercises read_draft, to_json and write_draft_attachments on one multipart draft. read_draft
 * turns the raw text into a DraftContext plus an attachment count. write_draft_attachments puts
 * the attachment bytes under the private runtime folder, inside the folder that reopen_folder
 * names.
 */
#include "message/draft.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixture_files.h"
#include "message/private_temp.h"

namespace ovmail::message {
namespace {

namespace fs = std::filesystem;

// The To field holds a group, the Bcc field a blank display name, and the identifier fields hold
// extra or doubled brackets. The draft has two attachments with the same name, and a related image
// that the HTML cites by cid.
const std::string kDraft =
    "From: me@example.org\n"
    "To: \"Ann\" <ann@x>, Team: bob@x;\n"
    "Cc: carol@x\n"
    "Bcc: \"  \" <secret@x>\n"
    "Message-ID: <d1@x> <<d2@x>>\n"
    "In-Reply-To: <first@x> <second@x>\n"
    "References: <a@x>  <<b@x>>\n"
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: multipart/related; boundary=r\n\n"
    "--r\nContent-Type: text/html\n\n<html><body><p>Suite</p><img src=\"cid:i\"></body></html>\n"
    "--r\nContent-Type: image/gif\nContent-ID: <i>\n\nGIF\n--r--\n"
    "--m\nContent-Type: text/plain; name=\"notes: v1.txt\"\nContent-Disposition: attachment\n\n"
    "first\n"
    "--m\nContent-Type: text/plain; name=\"notes: v1.txt\"\nContent-Disposition: attachment\n\n"
    "second\n--m--\n";

// Bob's address comes out of the group bare, and the blank Bcc name falls away. Of two Message-IDs
// the test expects the second, and of two In-Reply-To values the first. The HTML keeps only the
// body's inner markup, with the cid image inlined as base64 of the part's bytes.
TEST(ReadDraft, Fields) {
  const DraftRead read = read_draft(kDraft);
  const DraftContext& c = read.context;
  EXPECT_EQ(c.to, (std::vector<std::string>{"\"Ann\" <ann@x>", "bob@x"}));
  EXPECT_EQ(c.cc, std::vector<std::string>{"carol@x"});
  EXPECT_EQ(c.bcc, std::vector<std::string>{"secret@x"});
  EXPECT_EQ(c.subject, "");
  EXPECT_EQ(c.html, "<p>Suite</p><img src=\"data:image/gif;base64,R0lG\">");
  EXPECT_EQ(c.messageId, "<d2@x>");
  EXPECT_EQ(c.inReplyTo, "<first@x>");
  EXPECT_EQ(c.references, "<a@x> <b@x>");
  EXPECT_EQ(read.attachment_count, 2u);
}

// A plain-text body is wrapped in the reader's styled div. to_json writes absent identifiers as
// null and lists as empty arrays, in a fixed key order.
TEST(ReadDraft, TextOnlyWithoutHeaders) {
  const DraftRead read = read_draft("X: y\n\nhello");
  EXPECT_EQ(read.context.messageId, std::nullopt);
  EXPECT_EQ(read.context.inReplyTo, std::nullopt);
  EXPECT_EQ(read.context.references, std::nullopt);
  // The text as the reader shows a plain message.
  const std::string html =
      "<div style=\"font-family:Segoe UI,system-ui,sans-serif;font-size:14px;line-height:1.55;"
      "white-space:pre-wrap;word-wrap:break-word\">hello</div>";
  EXPECT_EQ(read.context.html, html);
  EXPECT_EQ(to_json(read.context).dump(),
            "{\"to\":[],\"cc\":[],\"bcc\":[],\"subject\":\"\",\"html\":" +
                nlohmann::ordered_json(html).dump() +
                ",\"messageId\":null,\"inReplyTo\":null,\"references\":null,\"attachments\":[]}");
}

using DraftFiles = testing_support::WithRuntimeDir;

// Each attachment gets its own numbered subfolder (0, 1), so the two files of the same name stay
// apart. The colon in the name becomes "_". The sizes exclude the newline before each boundary:
// "first" is 5 bytes and "second" is 6.
TEST_F(DraftFiles, SameNameTwiceGoesToTwoFolders) {
  EXPECT_EQ(reopen_folder(42, 1700000000123), fs::path("brouillon-42-1700000000123"));
  const auto infos = write_draft_attachments(kDraft, 2, reopen_folder(42, 5));
  ASSERT_EQ(infos.size(), 2u);
  const fs::path base = m_runtime / "orvelo-mail" / "brouillon-42-5";
  EXPECT_EQ(infos[0].path, (base / "0" / "notes_ v1.txt").string());
  EXPECT_EQ(infos[1].path, (base / "1" / "notes_ v1.txt").string());
  EXPECT_EQ(infos[0].name, "notes_ v1.txt");
  EXPECT_EQ(infos[0].size, 5u);
  EXPECT_EQ(infos[1].size, 6u);
}

// With no attachment, the folder is not created.
TEST_F(DraftFiles, NoAttachmentsNoFolder) {
  EXPECT_TRUE(write_draft_attachments("X: y\n\nhello", 0, reopen_folder(1, 2)).empty());
  EXPECT_FALSE(fs::exists(m_runtime / "orvelo-mail" / "brouillon-1-2"));
}

}  // namespace
}  // namespace ovmail::message
