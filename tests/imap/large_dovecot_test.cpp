// Large messages against a real Dovecot: what the client holds in memory while it streams a
// message, and what a session keeps after a large read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "imap/client.h"
#include "imap/tls.h"
#include "support/dovecot.h"
#include "support/memory.h"

namespace ovmail::imap {
namespace {

using testsupport::Dovecot;
using testsupport::MaildirMessage;
using testsupport::reset_peak_kib;
using testsupport::status_kib;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::unique_ptr<Client> login(const Dovecot& server, const std::string& user) {
  auto stream = connect_tls("localhost", server.port());
  if (!stream) {
    ADD_FAILURE() << stream.error().text;
    return nullptr;
  }
  auto client = std::make_unique<Client>(std::move(stream.value()));
  EXPECT_TRUE(client->read_greeting());
  auto done = client->login(user, "pw");
  if (!done) {
    ADD_FAILURE() << done.error().text() << "\n" << server.log();
    return nullptr;
  }
  return client;
}

// A message of about `size` bytes: a header and lines of text that change from line to line,
// so that a shifted or lost piece shows.
std::string large_message(std::size_t size) {
  std::string message = "From: big@example.com\r\nTo: me@example.com\r\nSubject: Big\r\n\r\n";
  message.reserve(size + 100);
  for (std::size_t line = 0; message.size() < size; ++line) {
    std::string number = std::to_string(line);
    message += number;
    message.append(70 - number.size(), static_cast<char>('a' + line % 26));
    message += "\r\n";
  }
  return message;
}

// A private temporary file, gone when closed.
struct TempFile {
  TempFile() {
    char name[] = "/tmp/ovmail-large-XXXXXX";
    fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::unlink(name);
  }
  ~TempFile() { ::close(fd); }
  std::string read_all() const {
    std::string all;
    char piece[1 << 16];
    for (off_t at = 0;;) {
      ssize_t got = ::pread(fd, piece, sizeof piece, at);
      if (got <= 0) return all;
      all.append(piece, static_cast<std::size_t>(got));
      at += got;
    }
  }
  // Compares with another file by pieces, holding neither whole.
  bool same_as(const TempFile& other) const {
    std::array<char, 1 << 16> a{}, b{};
    for (off_t at = 0;;) {
      ssize_t got_a = ::pread(fd, a.data(), a.size(), at);
      ssize_t got_b = ::pread(other.fd, b.data(), b.size(), at);
      if (got_a != got_b) return false;
      if (got_a <= 0) return got_a == 0;
      if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(got_a)) != 0) return false;
      at += got_a;
    }
  }
  int fd = -1;
};

// A backup reads a message into a file and a restore sends it back from one: neither holds it
// whole, and the server ends up with the same bytes.
TEST(LargeMessages, A200MbMessageGoesToAFileAndBackWithoutBeingHeldInMemory) {
  Dovecot server;
  server.add_user("big", "pw");
  {
    std::vector<MaildirMessage> messages{{large_message(200'000'000), 1700000000, ""}};
    server.add_messages("big", "INBOX", messages);
  }
  server.add_folder("big", "Copie");
  auto client = login(server, "big");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->select("INBOX"));
  TempFile fetched, again;

  const std::size_t before = reset_peak_kib();
  auto size = client->uid_fetch_to_file(1, fetched.fd);
  ASSERT_TRUE(size) << size.error().text();
  ASSERT_TRUE(*size);
  auto appended = client->append_file("Copie", "(\\Seen)", fetched.fd);
  ASSERT_TRUE(appended) << appended.error().text();
  const std::size_t growth = status_kib("VmHWM") - before;

  EXPECT_GE(**size, 200'000'000u);
  EXPECT_LT(growth, 32 * kMiB / 1024) << "KiB more at the peak";
  // The copy on the server, read back by the same path, is the message byte for byte.
  ASSERT_TRUE(client->select("Copie"));
  auto copied = client->uid_fetch_to_file(1, again.fd);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, *size);
  EXPECT_TRUE(fetched.same_as(again));
  std::string head(100, '\0');
  ASSERT_EQ(::pread(again.fd, head.data(), head.size(), 0), 100);
  EXPECT_TRUE(head.starts_with("From: big@example.com\r\n")) << head;
  // A message gone from the folder leaves the file empty.
  TempFile none;
  auto missing = client->uid_fetch_to_file(99, none.fd);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(none.read_all().empty());
}

// Sessions kept open after a large read give its buffers back.
TEST(LargeMessages, FourSessionsKeepNothingOfA60MbMessageOnceRead) {
  Dovecot server;
  {
    std::vector<MaildirMessage> messages{{large_message(60'000'000), 1700000000, ""}};
    for (int i = 0; i < 4; ++i) {
      server.add_user("reader" + std::to_string(i), "pw");
      server.add_messages("reader" + std::to_string(i), "INBOX", messages);
    }
  }
  std::vector<std::unique_ptr<Client>> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(login(server, "reader" + std::to_string(i)));
    ASSERT_TRUE(sessions.back());
    ASSERT_TRUE(sessions.back()->select("INBOX"));
  }
  const std::size_t before = status_kib("VmRSS");
  {
    std::vector<std::jthread> readers;
    for (auto& session : sessions) {
      readers.emplace_back([&session] {
        auto fetched = session->uid_fetch("1", "(UID BODY.PEEK[])");
        ASSERT_TRUE(fetched) << fetched.error().text();
        ASSERT_EQ(fetched->size(), 1u);
        EXPECT_GE(fetched->front().body("")->size(), 60'000'000u);
      });
    }
  }
  const std::size_t after = status_kib("VmRSS");
  for (auto& session : sessions) EXPECT_TRUE(session->usable());
  EXPECT_LT(after, before + 64 * kMiB / 1024) << "KiB before: " << before << ", after: " << after;
}

}  // namespace
}  // namespace ovmail::imap
