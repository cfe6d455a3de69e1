// The client against a real Dovecot, and the test server's helpers along with it.
#include <gtest/gtest.h>

#include "imap/client.h"
#include "imap/parser.h"
#include "imap/printing.h"
#include "imap/tls.h"
#include "support/dovecot.h"

namespace ovmail::imap {
namespace {

using testsupport::Dovecot;
using testsupport::DovecotOptions;
using testsupport::Hierarchy;
using testsupport::MaildirMessage;
using testsupport::simple_message;

// Connects over TLS to the server's port, reads the greeting and logs in. On failure it records a
// non-fatal failure, with the server's log for a refused login, and returns nullptr, since
// GoogleTest's fatal assertions cannot be used in a function that returns a value.
std::unique_ptr<Client> login(const Dovecot& server, const std::string& user,
                              const std::string& password, ClientOptions options = {}) {
  auto stream = connect_tls("localhost", server.port());
  if (!stream) {
    ADD_FAILURE() << stream.error().text;
    return nullptr;
  }
  auto client = std::make_unique<Client>(std::move(stream.value()), options);
  EXPECT_TRUE(client->read_greeting());
  auto done = client->login(user, password);
  if (!done) {
    ADD_FAILURE() << done.error().text() << "\n" << server.log();
    return nullptr;
  }
  return client;
}

// Builds messages 1 to count with subject "Message i", each dated first_date plus i minutes, so
// message 1 carries first_date + 60. Odd-numbered messages get flag "S" and even ones none, so of
// three messages only message 2 counts as unseen.
std::vector<MaildirMessage> numbered(int count, std::int64_t first_date) {
  std::vector<MaildirMessage> messages;
  for (int i = 1; i <= count; ++i) {
    std::int64_t date = first_date + i * 60;
    messages.push_back({simple_message("Ann <ann@example.com>", "me@example.com",
                                       "Message " + std::to_string(i), "Body", date),
                        date, i % 2 ? "S" : ""});
  }
  return messages;
}

class DovecotClient : public testing::Test {
 protected:
  // One Dovecot is shared by every DovecotClient test, created once for the suite and deleted
  // after it. Each test adds its own user so that mailboxes do not mix.
  static void SetUpTestSuite() { server = new Dovecot(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static Dovecot* server;
};

Dovecot* DovecotClient::server = nullptr;

TEST_F(DovecotClient, SelectsAThousandMessagesWrittenStraightIntoTheMaildir) {
  server->add_user("bulk", "secret");
  server->add_messages("bulk", "INBOX", numbered(1000, 1700000000));
  auto client = login(*server, "bulk", "secret");
  ASSERT_TRUE(client);
  auto info = client->select("INBOX");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->exists, 1000u);
  // "1,1000" names two sequence numbers, not a range, so exactly two results come back.
  auto fetched = client->fetch("1,1000", "(UID FLAGS INTERNALDATE ENVELOPE)");
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].uid, 1u);
  EXPECT_EQ((*fetched)[1].uid, 1000u);
  // Message 1 was dated 1700000000 + 60 seconds; parse_date_time is compared in milliseconds.
  EXPECT_EQ(parse_date_time(*(*fetched)[0].internal_date), (1700000000 + 60) * 1000LL);
  EXPECT_EQ((*fetched)[0].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ((*fetched)[1].envelope->subject, "Message 1000");
  EXPECT_EQ((*fetched)[1].envelope->from.at(0).mailbox, "ann");
}

TEST_F(DovecotClient, PasswordWithQuoteAndBackslashLogsIn) {
  // A quote, a backslash and a space all need escaping inside a quoted string.
  server->add_user("quoted", "p\"a\\ss w");
  EXPECT_TRUE(login(*server, "quoted", "p\"a\\ss w"));
}

// A server of its own: Dovecot slows down later logins from an address that failed one.
TEST(DovecotLogin, WrongPasswordIsRefusedWithTheServersWords) {
  Dovecot server;
  server.add_user("refused", "right");
  auto stream = connect_tls("localhost", server.port());
  ASSERT_TRUE(stream);
  Client client(std::move(stream.value()));
  ASSERT_TRUE(client.read_greeting());
  auto done = client.login("refused", "wrong");
  ASSERT_FALSE(done);
  // The error text is "no response: " followed by the server's own words.
  EXPECT_EQ(done.error().text(), "no response: Authentication failed.");
}

TEST_F(DovecotClient, ListsFoldersWithSpecialUseAndCountsUnseenInOneRoundTrip) {
  server->add_user("lister", "pw");
  server->add_folder("lister", "Sent");
  server->add_folder("lister", "Clients/Acme");
  server->add_messages("lister", "Clients", numbered(3, 1700000000));
  auto client = login(*server, "lister", "pw");
  ASSERT_TRUE(client);
  auto listed = client->list("", "*");
  ASSERT_TRUE(listed) << listed.error().text();
  std::map<std::string, MailboxListing> by_name;
  for (const MailboxListing& l : *listed) by_name[l.name] = l;
  // INBOX, Sent, Clients and Clients/Acme are expected: Clients exists through the messages added
  // to it.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["Clients/Acme"].delimiter, '/');
  auto& sent = by_name["Sent"].attributes;
  EXPECT_NE(std::find(sent.begin(), sent.end(), "\\Sent"), sent.end());
  std::vector<std::string> names = {"INBOX", "Clients", "Clients/Acme", "Missing"};
  // Results come back in the order of names. "Missing" fails alone with kind No, while the others
  // succeed.
  auto statuses = client->status_many(names, "(UNSEEN MESSAGES)");
  ASSERT_TRUE(statuses[1]) << statuses[1].error().text();
  EXPECT_EQ(statuses[1]->messages, 3u);
  // Of the three messages in Clients, only the even-numbered one lacks "S", so one is unseen.
  EXPECT_EQ(statuses[1]->unseen, 1u);
  EXPECT_EQ(statuses[2]->messages, 0u);
  ASSERT_FALSE(statuses[3]);
  EXPECT_EQ(statuses[3].error().kind, ErrorKind::No);
}

TEST_F(DovecotClient, AppendsSearchesMovesAndExpunges) {
  server->add_user("mover", "pw");
  server->add_folder("mover", "Archive");
  auto client = login(*server, "mover", "pw");
  ASSERT_TRUE(client);
  std::string message = simple_message("Zoé <zoe@example.com>", "me@example.com", "Réunion à 10 h",
                                       "Texte", 1700000000);
  auto appended = client->append("INBOX", "(\\Seen)", message);
  ASSERT_TRUE(appended) << appended.error().text();
  // The same message is appended twice, first with \Seen and then with no flags, so only UID 2 is
  // unseen.
  ASSERT_TRUE(client->append("INBOX", "", message));
  ASSERT_TRUE(client->select("INBOX"));
  auto unseen = client->uid_search(Arguments().atom("UNSEEN"));
  ASSERT_TRUE(unseen) << unseen.error().text();
  EXPECT_EQ(*unseen, std::vector<std::uint32_t>{2});
  // Both copies share the subject, so the UTF-8 search matches two UIDs.
  auto by_text = client->uid_search(Arguments().atom("CHARSET UTF-8 SUBJECT").string("Réunion"));
  ASSERT_TRUE(by_text) << by_text.error().text();
  EXPECT_EQ(by_text->size(), 2u);
  auto raw = client->uid_fetch("1", "(UID BODY.PEEK[])");
  ASSERT_TRUE(raw);
  // The body read with BODY.PEEK[] is keyed by the empty section name and must equal the appended
  // bytes.
  ASSERT_NE(raw->at(0).body(""), nullptr);
  EXPECT_EQ(*raw->at(0).body(""), message);
  auto moved = client->uid_move("1", "Archive");
  ASSERT_TRUE(moved) << moved.error().text();
  // UID 1 has moved to Archive, so marking UID 2 \Deleted and expunging it by UID empties INBOX.
  ASSERT_TRUE(client->uid_store("2", "+FLAGS.SILENT (\\Deleted)"));
  ASSERT_TRUE(client->uid_expunge("2"));
  EXPECT_EQ(client->select("INBOX")->exists, 0u);
  EXPECT_EQ(client->examine("Archive")->exists, 1u);
}

TEST_F(DovecotClient, IdleWakesWhenMailArrives) {
  server->add_user("idler", "pw");
  auto watcher = login(*server, "idler", "pw");
  auto writer = login(*server, "idler", "pw");
  ASSERT_TRUE(watcher && writer);
  ASSERT_TRUE(watcher->select("INBOX"));
  // The watcher idles on INBOX while a second session for the same user appends, which must wake
  // it with Data within 20 seconds.
  ASSERT_TRUE(watcher->idle_start());
  ASSERT_TRUE(writer->append("INBOX", "", simple_message("a@b.c", "d@e.f", "New", "x", 1)));
  auto wake = watcher->idle_wait(std::chrono::seconds(20));
  ASSERT_TRUE(wake) << wake.error().text();
  EXPECT_EQ(*wake, IdleWake::Data);
  // IDLE has to be ended before the watcher can send another command.
  EXPECT_TRUE(watcher->idle_done());
}

TEST(DovecotHierarchy, InboxDotStyleNamesItsFoldersUnderInbox) {
  DovecotOptions options;
  options.hierarchy = Hierarchy::InboxDot;
  Dovecot server(options);
  server.add_user("dot", "pw");
  server.add_folder("dot", "INBOX.Sent");
  server.add_folder("dot", "INBOX.Clients.Acme");
  auto client = login(server, "dot", "pw");
  ASSERT_TRUE(client);
  auto listed = client->list("", "*");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const MailboxListing& l : *listed) {
    names.push_back(l.name);
    EXPECT_EQ(l.delimiter, '.');
  }
  // LIST order is not fixed, so the names are sorted before comparing. INBOX.Clients is expected
  // as the parent of INBOX.Clients.Acme.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "INBOX.Clients", "INBOX.Clients.Acme",
                                             "INBOX.Sent"}));
}

}  // namespace
}  // namespace ovmail::imap
