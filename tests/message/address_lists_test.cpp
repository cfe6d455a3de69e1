// The address lists of the data folder: what record_written appends, how add_contacts merges
// names and addresses, and what the contacts command reads back.
#include "message/address_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "support/temp_home.h"

namespace ovmail::message {
namespace {

class AddressListsTest : public testsupport::TempHomeTest {
 protected:
  void write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(data_dir());
    write_file_atomic(data_dir() / name, content);
  }
  std::string read(const std::string& name) {
    return read_file(data_dir() / name).value_or("<missing>");
  }
};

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
      {"a contact keeps its first name", "Jean <jean@x.org>\r\n", {{"Autre", "JEAN@x.org"}},
       "Jean <jean@x.org>\r\n"},
      {"empty name gives the bare address, case kept; its own address as name changes nothing",
       "<missing>",
       {{"", "  Bob@X.org "}, {"Bob@X.org", "bob@x.org"}},
       "Bob@X.org\r\n"},
      {"a name equal to the address but for ASCII case is no name", "<missing>",
       {{"BOB@x.org", "bob@x.org"}}, "bob@x.org\r\n"},
      {"quotes leave the name, the comma stays", "<missing>",
       {{"\"Dupont, Jean\"", "jean@x.org"}}, "Dupont, Jean <jean@x.org>\r\n"},
      {"a name of quotes only is a blank name", "<missing>", {{"\"\"", "q@x.org"}},
       " <q@x.org>\r\n"},
      {"no-reply addresses never enter", "<missing>",
       {{"A", "NoReply@x.org"}, {"B", "x-no-reply@y.org"}, {"C", "MAILER-DAEMON@z.org"},
        {"D", "d@x.org"}},
       "D <d@x.org>\r\n"},
      {"the same address twice in one call gives one line", "<missing>",
       {{"", "e@x.org"}, {"Eve", "E@x.org"}}, "Eve <E@x.org>\r\n"},
      {"an address without @ is skipped", "<missing>", {{"F", "f.example.org"}}, "<missing>"},
      {"a line break cannot add a line", "<missing>", {{"G\r\nH <h@x.org>", "g@x.org"}},
       "G  H <h@x.org> <g@x.org>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(data_dir() / "contacts.txt");
    if (c.before != "<missing>") write("contacts.txt", c.before);
    add_contacts(c.pairs);
    EXPECT_EQ(read("contacts.txt"), c.after);
  }
}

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
  const std::string latin1 = "Ren\xE9 <rene@x.org>\r\n";
  write("contacts.txt", latin1);
  add_contacts({{"", "new@x.org"}});
  EXPECT_EQ(read("contacts.txt"), latin1);
  EXPECT_EQ(contacts(), std::vector<std::string>{});
}

TEST_F(AddressListsTest, ConcurrentAddsKeepEveryContact) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        add_contacts({{"", "u" + std::to_string(t) + "-" + std::to_string(i) + "@x.org"}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(contacts().size(), 160u);
}

TEST_F(AddressListsTest, ContactsReadsTrimmedLinesWithAnAt) {
  EXPECT_EQ(contacts(), std::vector<std::string>{});
  write("contacts.txt", "  a@x.org  \r\nrien\nB <b@x.org>\n\r\n");
  EXPECT_EQ(contacts(), (std::vector<std::string>{"a@x.org", "B <b@x.org>"}));
}

TEST_F(AddressListsTest, RecordWrittenAppendsNewAddressesOnly) {
  write("written.txt", "known@x.org\r\n");
  record_written({"  \"Jean\" <Jean@X.org>> ", "a <b <Two@x.org>", "sans-arobase", "KNOWN@x.org",
                  "two@x.org", "noreply@x.org"});
  EXPECT_EQ(read("written.txt"), "known@x.org\r\njean@x.org\ntwo@x.org\nnoreply@x.org\n");
  EXPECT_EQ(load_written_set().size(), 4u);

  struct stat before;
  ASSERT_EQ(::stat((data_dir() / "written.txt").c_str(), &before), 0);
  record_written({"jean@x.org", "Two <TWO@x.org>"});
  struct stat after;
  ASSERT_EQ(::stat((data_dir() / "written.txt").c_str(), &after), 0);
  EXPECT_EQ(before.st_size, after.st_size);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(AddressListsTest, RecipientPairs) {
  struct Case {
    const char* recipient;
    ContactPair pair;
  };
  const std::vector<Case> cases = {
      {" \"Jean Dupont\" <jean@x.org> ", {"Jean Dupont", "jean@x.org"}},
      {"bob@x.org ", {"", "bob@x.org"}},
      {"a <b <c@x.org>>", {"a <b", "c@x.org"}},
      {"<d@x.org>", {"", "d@x.org"}},
  };
  for (const Case& c : cases) EXPECT_EQ(recipient_pair(c.recipient), c.pair) << c.recipient;
}

}  // namespace
}  // namespace ovmail::message
