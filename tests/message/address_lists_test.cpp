// The address lists of the data folder: what record_written appends, how add_contacts merges
// names and addresses, and what the contacts command reads back.
#include "message/address_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "message/builder.h"
#include "mime/message.h"
#include "mime/unicode.h"
#include "support/error_of.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace ovmail::message {
namespace {

class AddressListsTest : public testsupport::TempHomeTest {
 protected:
  // Creates the data folder first because a fresh test home may not have it yet.
  void write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(data_dir());
    write_file_atomic(data_dir() / name, content);
  }
  // An absent file reads as "<missing>", so the tables can compare "no file" and file contents as
  // one string.
  std::string read(const std::string& name) {
    return read_file(data_dir() / name).value_or("<missing>");
  }
};

// Each case starts from the file state in before, runs one add_contacts call and compares the
// whole file afterwards, so a case checks the merge and also the CR LF line ends of the rewrite.
TEST_F(AddressListsTest, AddContactsMergesByAddress) {
  struct Case {
    const char* what;
    std::string before;  // "<missing>" for no file
    std::vector<ContactPair> pairs;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"a bare line gains the name in place; lines without @ and blank lines go",
       "Jean@Example.org\r\n\r\nsans arobase\r\n",
       {{"Jean Dupont", "jean@example.org"}},
       "Jean Dupont <jean@example.org>\r\n"},
      {"a contact keeps its first name",
       "Jean <jean@x.org>\r\n",
       {{"Autre", "JEAN@x.org"}},
       "Jean <jean@x.org>\r\n"},
      {"empty name gives the bare address, case kept; its own address as name changes nothing",
       "<missing>",
       {{"", "  Bob@X.org "}, {"Bob@X.org", "bob@x.org"}},
       "Bob@X.org\r\n"},
      {"a name equal to the address but for ASCII case is no name",
       "<missing>",
       {{"BOB@x.org", "bob@x.org"}},
       "bob@x.org\r\n"},
      {"quotes leave the name, the comma stays",
       "<missing>",
       {{"\"Dupont, Jean\"", "jean@x.org"}},
       "Dupont, Jean <jean@x.org>\r\n"},
      {"a name of quotes only is a blank name",
       "<missing>",
       {{"\"\"", "q@x.org"}},
       " <q@x.org>\r\n"},
      {"no-reply addresses never enter",
       "<missing>",
       {{"A", "NoReply@x.org"},
        {"B", "x-no-reply@y.org"},
        {"C", "MAILER-DAEMON@z.org"},
        {"D", "d@x.org"}},
       "D <d@x.org>\r\n"},
      {"the same address twice in one call gives one line",
       "<missing>",
       {{"", "e@x.org"}, {"Eve", "E@x.org"}},
       "Eve <E@x.org>\r\n"},
      {"an address without @ is skipped", "<missing>", {{"F", "f.example.org"}}, "<missing>"},
      {"a line break cannot add a line",
       "<missing>",
       {{"G\r\nH <h@x.org>", "g@x.org"}},
       "G  H <h@x.org> <g@x.org>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file first keeps one case's output from leaking into the next; removing an
    // absent file is not an error.
    std::filesystem::remove(data_dir() / "contacts.txt");
    if (c.before != "<missing>") write("contacts.txt", c.before);
    // The address without @ must not even create the file, so its after is "<missing>".
    add_contacts(c.pairs);
    EXPECT_EQ(read("contacts.txt"), c.after);
  }
}

// Both pairs name an address already present, once in upper case, so nothing changes and the file
// must be left alone: the same inode and the same modification nanoseconds.
TEST_F(AddressListsTest, UnchangedContactsAreNotRewritten) {
  write("contacts.txt", "Jean <jean@x.org>\r\n");
  struct stat before;
  ASSERT_EQ(::stat((data_dir() / "contacts.txt").c_str(), &before), 0);
  add_contacts({{"Autre", "jean@x.org"}, {"", "JEAN@X.ORG"}});
  struct stat after;
  ASSERT_EQ(::stat((data_dir() / "contacts.txt").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite replaces the file
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(AddressListsTest, AContactsFileThatIsNotTextIsKept) {
  // The lone byte \xE9 is not valid UTF-8, so the file is not taken as text: add_contacts keeps
  // its bytes and contacts() lists nothing.
  const std::string latin1 = "Ren\xE9 <rene@x.org>\r\n";
  write("contacts.txt", latin1);
  add_contacts({{"", "new@x.org"}});
  EXPECT_EQ(read("contacts.txt"), latin1);
  EXPECT_EQ(contacts(), std::vector<std::string>{});
}

// 8 threads of 20 calls give 160 distinct addresses; an update lost between two concurrent merges
// would leave fewer than 160 lines.
TEST_F(AddressListsTest, ConcurrentAddsKeepEveryContact) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        add_contacts({{"", "u" + std::to_string(t) + "-" + std::to_string(i) + "@x.org"}});
      }
    });
  }
  // The wait is bounded, so a deadlock fails the test instead of hanging it.
  testsupport::join_within("the threads that add contacts", threads);
  EXPECT_EQ(contacts().size(), 160u);
}

TEST_F(AddressListsTest, ContactsReadsTrimmedLinesWithAnAt) {
  // With no contacts file the list is empty.
  EXPECT_EQ(contacts(), std::vector<std::string>{});
  // Lines may end in LF or CR LF; "rien" has no @ and the last line is blank, so two trimmed
  // entries remain.
  write("contacts.txt", "  a@x.org  \r\nrien\nB <b@x.org>\n\r\n");
  EXPECT_EQ(contacts(), (std::vector<std::string>{"a@x.org", "B <b@x.org>"}));
}

TEST_F(AddressListsTest, RecordWrittenAppendsNewAddressesOnly) {
  // The file already holds one address with a CR LF end.
  write("written.txt", "known@x.org\r\n");
  // Texts that sending refuses ("a <b <...>", a second ">") are not recorded either.
  record_written({"  \"Jean\" <Jean@X.org> ", "a <b <Three@x.org>", "x <y@x.org>>", "sans-arobase",
                  "KNOWN@x.org", "two@x.org", "Two <TWO@x.org>", "noreply@x.org"});
  EXPECT_EQ(read("written.txt"), "known@x.org\r\njean@x.org\ntwo@x.org\nnoreply@x.org\n");
  EXPECT_EQ(load_written_set().size(), 4u);

  struct stat before;
  ASSERT_EQ(::stat((data_dir() / "written.txt").c_str(), &before), 0);
  // Both texts are already known, so the file must not be touched: size and modification time stay
  // the same.
  record_written({"jean@x.org", "Two <TWO@x.org>"});
  struct stat after;
  ASSERT_EQ(::stat((data_dir() / "written.txt").c_str(), &after), 0);
  EXPECT_EQ(before.st_size, after.st_size);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(AddressListsTest, RecipientPairs) {
  struct Case {
    const char* recipient;
    std::optional<ContactPair> pair;
  };
  const std::vector<Case> cases = {
      {" \"Jean Dupont\" <jean@x.org> ", ContactPair{"Jean Dupont", "jean@x.org"}},
      {"bob@x.org ", ContactPair{"", "bob@x.org"}},
      {"\"a <b\" <c@x.org>", ContactPair{"a <b", "c@x.org"}},
      {"a <b <c@x.org>>", std::nullopt},
      {"<d@x.org>", ContactPair{"", "d@x.org"}},
  };
  // Quotes let "a <b" be a name, while the same brackets unquoted nest and give no pair.
  for (const Case& c : cases) EXPECT_EQ(recipient_pair(c.recipient), c.pair) << c.recipient;
}

// One recipient text as every reader of it sees it: the envelope, the To header read back, the
// two address lists. They agree, or sending refuses the text and the lists record nothing.
TEST_F(AddressListsTest, SendingAndTheListsReadARecipientAlike) {
  struct Case {
    const char* text;
    std::string name, address;  // address "" when sending refuses the text
  };
  const std::vector<Case> cases = {
      {"victim<evil@evil.example>@example.net", "", ""},
      {"Jean <j@x.org> et Paul", "", ""},
      {"<j@x.org> p@x.org", "", ""},
      {"a@x.org, b@x.org", "", ""},
      {"a@x.org b@x.org", "", ""},
      {"a@x.org;b@x.org", "", ""},
      {"Amis: a@x.org, b@x.org;", "", ""},
      {"Amis: Jean <j@x.org>;", "", ""},
      {"Dupont <chef> <d@x.org>", "", ""},
      {"\"Dupont <chef>\" <d@x.org>", "Dupont <chef>", "d@x.org"},
      {"\"Dupont, Jean\" <d@x.org>", "Dupont, Jean", "d@x.org"},
      {"Dupont, Jean <d@x.org>", "Dupont, Jean", "d@x.org"},
      {"Dupont, Jean, Pierre <d@x.org>", "Dupont, Jean, Pierre", "d@x.org"},
      {"Dupont, d@x.org", "", ""},
      {"Dupont, Jean <d@x.org>, b@x.org", "", ""},
      {"\"ouvert <o@x.org>", "", ""},
      {"  Émile Zola  <Emile@X.org>  ", "Émile Zola", "Emile@X.org"},
      {"<nu@x.org>", "", "nu@x.org"},
      {"j@x.org", "", "j@x.org"},
      {"j@x.org <j@x.org>", "j@x.org", "j@x.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Wiping the data folder makes both lists start missing, so each case sees only what its own
    // text wrote.
    std::filesystem::remove_all(data_dir());
    Draft draft;
    draft.account = "a1";
    draft.to = {c.text};
    draft.messageId = "<id-1@orvelo-mail>";
    settings::Account account;
    account.email = "me@example.org";
    // The lists are fed before build_message runs, so a refused text must be turned away by
    // record_written and recipient_pair themselves.
    record_written(draft.to);
    std::vector<ContactPair> pairs;
    if (auto pair = recipient_pair(c.text)) pairs.push_back(*pair);
    add_contacts(pairs);
    if (c.address.empty()) {
      // The error text repeats the recipient trimmed of white space.
      EXPECT_EQ(testsupport::error_of([&] { build_message(account, draft, {}); }),
                "Adresse invalide : " + std::string(trim_white_space(c.text)));
      EXPECT_EQ(read("written.txt"), "<missing>");
      EXPECT_EQ(read("contacts.txt"), "<missing>");
      continue;
    }
    const OutgoingMessage message = build_message(account, draft, {});
    EXPECT_EQ(message.recipients, std::vector<std::string>{c.address});
    auto parsed = mime::Message::parse(message.text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->envelope().to.size(), 1u);
    EXPECT_EQ(parsed->envelope().to[0].name, c.name);
    EXPECT_EQ(parsed->envelope().to[0].address, c.address);
    EXPECT_EQ(read("written.txt"), mime::lower_case(c.address) + "\n");
    EXPECT_EQ(
        read("contacts.txt"),
        (c.name.empty() || c.name == c.address ? c.address : c.name + " <" + c.address + ">") +
            "\r\n");
  }
}

}  // namespace
}  // namespace ovmail::message
