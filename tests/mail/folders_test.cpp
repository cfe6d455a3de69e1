/*
 * Tests for turning an IMAP LIST answer into the folder list the user sees, covering roles,
 * display names, depth and duplicates, and for the modified UTF-7 decoders and the reading of a
 * NAMESPACE answer. Each test builds listings with entry() and compares describe()'s text, one
 * line per folder, so order and every field are checked at once.
 */
#include "mail/folders.h"

#include <gtest/gtest.h>

#include "imap/response.h"
#include "imap/utf7.h"
#include "mail/folder_commands.h"

namespace ovmail::mail {
namespace {

// The delimiter defaults to '.', the dot hierarchy most cases use.
imap::MailboxListing entry(std::string name, std::vector<std::string> attributes = {},
                           std::optional<char> delimiter = '.') {
  imap::MailboxListing listing;
  listing.name = std::move(name);
  listing.attributes = std::move(attributes);
  listing.delimiter = delimiter;
  return listing;
}

// Writes path, name, depth, role and duplicateOf, separated by '|', one folder per line; an empty
// role or duplicateOf leaves an empty field.
std::string describe(const std::vector<Folder>& folders) {
  std::string out;
  for (const auto& f : folders) {
    out += f.path + "|" + f.name + "|" + std::to_string(f.depth) + "|" + f.role + "|" +
           f.duplicateOf + "\n";
  }
  return out;
}

// Roles come from attributes (\Sent, \Trash) or from known names (Drafts, Spam, Archive); role
// folders come first in a fixed order and carry translated names.
TEST(BuildFolderList, DotHierarchyWithRolesByAttributeAndName) {
  auto folders = build_folder_list({
      entry("INBOX"),
      entry("INBOX.Sent", {"\\Sent"}),
      entry("INBOX.Drafts"),
      entry("INBOX.Trash", {"\\Trash"}),
      entry("INBOX.Spam"),
      entry("INBOX.Archive"),
      entry("INBOX.Clients"),
      entry("INBOX.Clients.Acme"),
  });
  // Children of INBOX are shown at depth 0, and INBOX.Clients.Acme at depth 1 under them.
  EXPECT_EQ(describe(folders),
            "INBOX|Boîte de réception|0|inbox|\n"
            "INBOX.Drafts|Brouillons|0|drafts|\n"
            "INBOX.Sent|Envoyés|0|sent|\n"
            "INBOX.Archive|Archives|0|archive|\n"
            "INBOX.Spam|Indésirables|0|junk|\n"
            "INBOX.Trash|Corbeille|0|trash|\n"
            "INBOX.Clients|Clients|0||\n"
            "INBOX.Clients.Acme|Acme|1||\n");
  std::vector<std::string> with_unread;
  for (const auto& f : folders) {
    if (shows_unread(f)) with_unread.push_back(f.path);
  }
  // Inbox, archive and folders with no role show an unread count; drafts, sent, junk and trash do
  // not.
  EXPECT_EQ(with_unread, (std::vector<std::string>{"INBOX", "INBOX.Archive", "INBOX.Clients",
                                                   "INBOX.Clients.Acme"}));
}

TEST(BuildFolderList, GmailAndSlashHierarchies) {
  // The bracketed \Noselect parent and the \All folder are left out of the list; a listing with no
  // delimiter keeps its whole name on one level.
  auto folders = build_folder_list({
      entry("INBOX", {}, '/'),
      entry("[Gmail]", {"\\Noselect", "\\HasChildren"}, '/'),
      entry("[Gmail]/Sent Mail", {"\\Sent"}, '/'),
      entry("[Gmail]/All Mail", {"\\All"}, '/'),
      entry("[Gmail]/Archives/2023", {}, '/'),
      entry("Clients.Acme", {}, std::nullopt),
      entry("Envoy&AOk-s", {}, '/'),
      entry("Caf&AOk- &- A&Jjo", {}, '/'),
      entry("Corbeille.Archives", {}, '/'),
  });
  // Names are decoded leniently: the unterminated run in "A&Jjo" stays as sent, while "&AOk-"
  // becomes "é".
  EXPECT_EQ(describe(folders),
            "INBOX|Boîte de réception|0|inbox|\n"
            "[Gmail]/Sent Mail|Envoyés|0|sent|\n"
            "Corbeille.Archives|Archives|0|archive|\n"
            "[Gmail]/Archives/2023|2023|1||\n"
            "Caf&AOk- &- A&Jjo|Café & A&Jjo|0||\n"
            "Clients.Acme|Clients.Acme|0||\n"
            "Envoy&AOk-s|Envoyés|0||\n");
}

// When two folders qualify for one role, a single one keeps it; each other is shown as "name
// (doublon)" with no role and the role in duplicateOf.
TEST(BuildFolderList, DuplicatesOfARole) {
  struct Case {
    const char* name;
    std::vector<imap::MailboxListing> listing;
    const char* expected;
  } cases[] = {
      {"attribute beats name",
       {entry("Sent", {"\\Sent"}), entry("INBOX.Sent")},
       "Sent|Envoyés|0|sent|\nINBOX.Sent|Sent (doublon)|0||sent\n"},
      {"shorter path keeps the role",
       {entry("INBOX.Sent"), entry("Sent")},
       "Sent|Envoyés|0|sent|\nINBOX.Sent|Sent (doublon)|0||sent\n"},
      {"doubled INBOX loses whatever the length",
       {entry("INBOX.INBOX.Drafts"), entry("Some.Long.Path.Drafts")},
       "Some.Long.Path.Drafts|Brouillons|0|drafts|\nINBOX.INBOX.Drafts|Drafts "
       "(doublon)|1||drafts\n"},
      {"two trash attributes: shorter, then first listed",
       {entry("Deleted", {"\\Trash"}), entry("Bin", {"\\Trash"}), entry("Old", {"\\Trash"})},
       "Bin|Corbeille|0|trash|\nDeleted|Deleted (doublon)|0||trash\nOld|Old (doublon)|0||trash\n"},
      {"a second All folder stays as a duplicate",
       {entry("All", {"\\All"}), entry("Everything", {"\\All"})},
       "Everything|Everything (doublon)|0||all\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(build_folder_list(c.listing)), c.expected) << c.name;
  }
}

// The names the server sends, read by the protocol's strict decoder (which refuses a broken
// name) and by the folder list's lenient one (which shows what it can).
TEST(DecodeMutf7, StrictAndLenient) {
  // The strict decoder's answer when it refuses a name.
  const std::optional<std::string> none;
  struct Case {
    const char* mutf7;
    std::optional<std::string> strict;
    std::string lenient;
  };
  const Case cases[] = {
      {"INBOX", "INBOX", "INBOX"},
      {"", "", ""},
      {"Envoy&AOk-s", "Envoyés", "Envoyés"},
      {"&-", "&", "&"},
      {"R&-D", "R&D", "R&D"},
      {"Caf&AOk-", "Café", "Café"},
      {"&ZeVnLIqe-", "日本語", "日本語"},
      {"&2D3eAA-", "😀", "😀"},  // a surrogate pair
      // Only the lenient decoder reads these.
      {"A&Jjo", none, "A&Jjo"},  // no end to the encoded run: kept as sent
      {"&AOk", none, "&AOk"},
      {"&", none, "&"},
      {"x&!!-y", none, "xy"},           // not base64: adds nothing
      {"&2D0-", none, "\xEF\xBF\xBD"},  // a high surrogate alone
      {"&3cc-", none, "\xEF\xBF\xBD"},  // a low surrogate alone
      {"&AGE-", none, "a"},             // printable ASCII that should not be encoded
      {"&A-", none, ""},                // fewer bits than one character
      {"a\x80", none, "a\x80"},         // eight-bit byte outside an encoded run
  };
  // The strict decoder returns nullopt wherever the lenient one has to guess, and both agree on
  // every well-formed name.
  for (const Case& c : cases) {
    EXPECT_EQ(imap::decode_mutf7_strict(c.mutf7), c.strict) << '"' << c.mutf7 << '"';
    EXPECT_EQ(imap::decode_mutf7(c.mutf7), c.lenient) << '"' << c.mutf7 << '"';
  }
}

// The personal namespace of a NAMESPACE answer, where new folders of an account that holds its
// inbox alone go.
TEST(PersonalNamespace, Answers) {
  struct Case {
    const char* answer;
    std::optional<FolderPlace> place;
  };
  // Only the first personal entry counts; a NIL personal part gives nullopt even when shared
  // namespaces follow, as do a two-character delimiter, an unterminated string, a NIL prefix, a
  // literal and an empty answer.
  const std::vector<Case> cases = {
      {"((\"INBOX.\" \".\")) NIL NIL", FolderPlace{"INBOX.", '.'}},
      {"((\"\" \"/\")) NIL ((\"#shared/\" \"/\"))", FolderPlace{"", '/'}},
      {"((\"INBOX.\" \".\")(\"#mh/\" \"/\")) NIL NIL", FolderPlace{"INBOX.", '.'}},
      {"((\"Mail/\" NIL)) NIL NIL", FolderPlace{"Mail/", '/'}},
      {"((\"a\\\\b\\\"c.\" \".\")) NIL NIL", FolderPlace{"a\\b\"c.", '.'}},
      {"NIL NIL ((\"\" \".\"))", std::nullopt},
      {"((\"INBOX.\" \"..\")) NIL NIL", std::nullopt},
      {"((\"INBOX. \".\")) NIL NIL", std::nullopt},
      {"((NIL \".\")) NIL NIL", std::nullopt},
      {"(({6}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(personal_namespace(c.answer), c.place) << c.answer;
}

}  // namespace
}  // namespace ovmail::mail
