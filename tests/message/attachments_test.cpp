/*
 * Tests attachment handling: attachment_file_name turns a part's name into a file name,
 * attachment_bytes_task serves an attachment by the index the message view lists and returns its
 * name and bytes, and private_temp_dir, write_private_file and remove_old_private_files keep such
 * files in a 0700 folder under XDG_RUNTIME_DIR. The view and the byte server must number
 * attachments alike, which the fixture loop checks. The PrivateTemp fixture gives the runtime
 * folder as m_runtime.
 */
#include "message/attachments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/error.h"
#include "fixture_files.h"
#include "message/private_temp.h"
#include "message/view.h"
#include "support/error_of.h"

namespace ovmail::message {
namespace {

namespace fs = std::filesystem;
using testing_support::kFixtures;
using testing_support::read_all;
using testsupport::error_of;

TEST(AttachmentFileName, Cases) {
  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"rapport: v2/final?.pdf", "rapport_ v2_final_.pdf"},
      {"a<b>c\"d\\e|f*g", "a_b_c_d_e_f_g"},
      {"tab\there", "tab_here"},
      {"del\x7f and \xc2\x85", "del_ and _"},
      {"  spaced name.txt \u3000", "spaced name.txt"},
      {"trailing tab\t", "trailing tab_"},
      {"...", "piece-jointe"},
      {"  ...  ", "piece-jointe"},
      {" . . ", ". "},
      {"name. .", "name. "},
      {"", "piece-jointe"},
      {"été €.pdf", "été €.pdf"},
      {"../../.bashrc", ".._.._.bashrc"},
      {"..", "piece-jointe"},
      {".", "piece-jointe"},
      {"C:\\Windows\\evil.exe", "C__Windows_evil.exe"},
  };
  // The expectations read as: forbidden and control characters become "_" one per character (the
  // two-byte "\xc2\x85" gives one), white space, Unicode spaces included, is trimmed at both ends,
  // trailing dots then go, and an empty result becomes "piece-jointe". So " . . " trims to ". ."
  // and loses its last dot, leaving ". ", and the tab, already replaced, is not trimmed.
  for (const auto& c : cases) EXPECT_EQ(attachment_file_name(c.name), c.file) << c.name;
}

TEST(AttachmentFileName, TooLongForTheFileSystemKeepsItsExtension) {
  // 200 "é" take 400 bytes, above the 255-byte limit checked below.
  std::string name;
  for (int i = 0; i < 200; ++i) name += "é";
  const std::string file = attachment_file_name(name + ".pdf");
  EXPECT_LE(file.size(), 255u);
  // The cut keeps ".pdf" and whole characters, so the name still ends in "é.pdf".
  EXPECT_TRUE(file.ends_with("é.pdf"));
  EXPECT_EQ(attachment_file_name(std::string(300, 'a')), std::string(255, 'a'));
}

// The numbering of attachment_bytes is the numbering the view shows, for every fixture.
TEST(AttachmentBytes, AgreesWithTheViewOnEveryFixture) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() != ".eml") continue;
    const std::string raw = read_all(entry.path());
    const MessageView view = build_message_view(raw);
    for (std::size_t i = 0; i < view.attachments.size(); ++i) {
      const AttachmentBytes attachment = attachment_bytes_task(raw, i);
      EXPECT_EQ(attachment.bytes.size(), view.attachments[i].size) << entry.path() << " " << i;
      // The view shows unnamed attachments as "pièce jointe", while the served name is the
      // file-safe "piece-jointe".
      const std::string expected =
          view.attachments[i].name == "pièce jointe" ? "piece-jointe" : view.attachments[i].name;
      EXPECT_EQ(attachment.name, expected) << entry.path() << " " << i;
      ++checked;
    }
    // One past the last listed index must fail, not serve another part.
    EXPECT_EQ(error_of([&] { attachment_bytes_task(raw, view.attachments.size()); }),
              "Pièce jointe introuvable")
        << entry.path();
  }
  // Ensures the fixtures really hold attachments, so an empty folder cannot pass.
  EXPECT_GT(checked, 10);
}

TEST(AttachmentBytes, ShorterCidDoesNotHideTheLongerOnesAttachment) {
  const std::string raw = read_all(kFixtures / "cid_prefix_collision.eml");
  const AttachmentBytes first = attachment_bytes_task(raw, 0);
  EXPECT_EQ(first.name, "un.gif");
  EXPECT_EQ(first.bytes, "ONE");
  // Only one attachment is listed, so index 1 must fail.
  EXPECT_EQ(error_of([&] { attachment_bytes_task(raw, 1); }), "Pièce jointe introuvable");
}

TEST(AttachmentBytes, Errors) {
  // Text that is no message fails with "Message illisible".
  EXPECT_EQ(error_of([] { attachment_bytes_task("not a message", 0); }), "Message illisible");
  const std::string only_inline = read_all(kFixtures / "inline_images_only.eml");
  // Inline images alone are not attachments, so there is no index 0.
  EXPECT_EQ(error_of([&] { attachment_bytes_task(only_inline, 0); }), "Pièce jointe introuvable");
  EXPECT_EQ(error_of([] { build_message_view(""); }), "Message illisible");
}

TEST(AttachmentBytes, DecodedBytesWithoutCharsetConversion) {
  const std::string raw =
      "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n--m\n\nbody\n--m\n"
      "Content-Type: text/plain; charset=iso-8859-1; name=a.txt\n"
      "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9\n--m--\n";
  // Quoted-printable is decoded but the ISO-8859-1 byte is not converted: "caf=E9" gives "caf" and
  // the byte \xe9.
  EXPECT_EQ(attachment_bytes_task(raw, 0).bytes, "caf\xe9");
}

// A part without transfer encoding, an attached message above all, is listed, served and
// saved with its bytes exactly as stored: line ends, blank lines and folding included.
TEST(AttachmentBytes, StoredBytesForPartsWithoutTransferEncoding) {
  const std::string crlf = read_all(kFixtures / "nested_rfc822_crlf.eml");
  // Returns the text from begin up to, but not including, the first end after it.
  const auto between = [](const std::string& raw, std::string_view begin, std::string_view end) {
    const std::size_t from = raw.find(begin);
    return raw.substr(from, raw.find(end, from) - from);
  };
  const std::string top_level =
      "From: a@b\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@d\r\nSubject: x\r\n\r\nbody\r\n";
  const std::string digest =
      "From: a@b\nContent-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: c@d\n\nin digest\n"
      "--d--\n";
  const std::string text =
      "From: a@b\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n\r\nbody\r\n--m\r\n"
      "Content-Type: text/plain; name=a.txt\r\n\r\nline one\r\n\r\nline two\r\n--m--\r\n";
  const std::string last_with_blanks =
      "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n--m\n\nbody\n--m\n"
      "Content-Type: message/rfc822\n\nFrom: c@d\r\n\r\n--mm not a delimiter\r\n\n--m-- \t\n";
  const struct {
    const char* name;
    std::string raw;
    std::string stored;
  } cases[] = {
      {"nested message with CRLF", crlf, between(crlf, "From: carol", "\r\n--outer--")},
      {"message as the whole body", top_level, top_level.substr(top_level.find("From: c@d"))},
      {"digest part without headers", digest, "From: c@d\n\nin digest"},
      {"text part with CRLF", text, "line one\r\n\r\nline two"},
      {"last part, lookalike delimiter", last_with_blanks,
       "From: c@d\r\n\r\n--mm not a delimiter\r\n"},
  };
  for (const auto& c : cases) {
    const MessageView view = build_message_view(c.raw);
    ASSERT_EQ(view.attachments.size(), 1u) << c.name;
    EXPECT_EQ(view.attachments[0].size, c.stored.size()) << c.name;
    EXPECT_EQ(attachment_bytes_task(c.raw, 0).bytes, c.stored) << c.name;
    // The shared-bytes path reads the same bytes.
    EXPECT_EQ(attachment_bytes_task(std::make_shared<const std::string>(c.raw), 0).bytes, c.stored)
        << c.name;
  }
}

// A large message with several attachments parses, lists and serves each attachment whole.
TEST(AttachmentBytes, TenMegabyteMessage) {
  // A fixed seed makes the random payloads the same on every run.
  std::mt19937 random(7);
  std::vector<std::string> payloads;
  for (int i = 0; i < 5; ++i) {
    // Each payload is 1536 KiB plus i bytes, so the sizes differ and the last group of 3 varies.
    std::string bytes(1536 * 1024 + i, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    payloads.push_back(std::move(bytes));
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto base64_lines = [&](const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      std::uint32_t v = 0;
      for (std::size_t j = 0; j < 3; ++j) {
        v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
      }
      for (std::size_t j = 0; j < 4; ++j) {
        // With n bytes in the group, n + 1 characters carry data and the rest are "=": n = 1 gives
        // two letters and "==".
        out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
      }
      // A break after every 19th group gives 76-character lines of 57 bytes each.
      if ((i / 3) % 19 == 18) out += "\r\n";
    }
    return out + "\r\n";
  };
  std::string raw =
      "From: a@b\r\nSubject: big\r\nContent-Type: multipart/mixed; boundary=big\r\n\r\n"
      "--big\r\nContent-Type: text/html\r\n\r\n<p>" +
      std::string(200000, 'x') + "</p>\r\n";
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    raw +=
        "--big\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"f" +
        std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64_lines(payloads[i]);
  }
  raw += "--big--\r\n";
  // Five payloads of about 2.1 MB of base64 each plus the 200000-byte HTML part bring the message
  // above 10 MB.
  ASSERT_GT(raw.size(), 10u * 1000 * 1000);

  const MessageView view = build_message_view(raw);
  ASSERT_EQ(view.attachments.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(view.attachments[i].size, payloads[i].size());
    const AttachmentBytes attachment = attachment_bytes_task(raw, i);
    EXPECT_EQ(attachment.name, "f" + std::to_string(i) + ".bin");
    // EXPECT_TRUE rather than EXPECT_EQ avoids printing megabytes on failure.
    EXPECT_TRUE(attachment.bytes == payloads[i]) << i;
  }
}

class PrivateTemp : public testing_support::WithRuntimeDir {
 protected:
  static unsigned mode_of(const fs::path& path) {
    struct stat info;
    // Only the permission bits are kept; a failed stat gives 0, which no expectation here accepts.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
  }
};

TEST_F(PrivateTemp, UnderTheRuntimeFolder) {
  const fs::path dir = private_temp_dir();
  EXPECT_EQ(dir, m_runtime / "orvelo-mail");
  EXPECT_EQ(mode_of(dir), 0700u);
  // A folder left wider by someone is narrowed again.
  fs::permissions(dir, fs::perms::all);
  EXPECT_EQ(private_temp_dir(), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(PrivateTemp, MkdtempWithoutARuntimeFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path dir = private_temp_dir();
  // Without a runtime folder the name starts with "orvelo-mail-".
  EXPECT_EQ(dir.filename().string().rfind("orvelo-mail-", 0), 0u) << dir;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(private_temp_dir(), dir);  // one folder for the process
  // A link planted in place of the folder is not followed.
  fs::create_directories(m_runtime / "elsewhere");
  ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
  fs::create_directory_symlink(m_runtime / "elsewhere", m_runtime / "orvelo-mail");
  // The process keeps its first folder, so a link planted under the runtime folder afterwards is
  // never used.
  EXPECT_EQ(private_temp_dir(), dir);
  // Removes the folder this test made.
  fs::remove_all(dir);
}

TEST_F(PrivateTemp, WritesFilesInsideOnly) {
  EXPECT_EQ(drag_folder_name(12, 0), "glisser-12-0");
  const fs::path path =
      write_private_file(open_folder_name(12, 0), attachment_file_name("../../x.txt"), "one");
  // open_folder_name(12, 0) gives "12-0", and the sanitised name cannot climb out of it.
  EXPECT_EQ(path, m_runtime / "orvelo-mail" / "12-0" / ".._.._x.txt");
  EXPECT_EQ(read_all(path), "one");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // Writing again replaces the content.
  write_private_file("12-0", ".._.._x.txt", "2");
  EXPECT_EQ(read_all(path), "2");
  // Names that are empty, dots only or contain a slash are refused before any write.
  for (const char* bad : {"..", ".", "", "a/b"}) {
    EXPECT_THROW(write_private_file("12-0", bad, "x"), std::invalid_argument) << bad;
  }
  EXPECT_THROW(write_private_file("../up", "x", "x"), std::invalid_argument);
  EXPECT_THROW(write_private_file("/abs", "x", "x"), std::invalid_argument);
  // A link inside the folder is never followed.
  fs::create_directories(m_runtime / "outside");
  fs::create_directory_symlink(m_runtime / "outside", m_runtime / "orvelo-mail" / "linked");
  // The linked folder is refused with Error and nothing lands in its target.
  EXPECT_THROW(write_private_file("linked", "x", "x"), Error);
  EXPECT_TRUE(fs::is_empty(m_runtime / "outside"));
  fs::create_symlink(m_runtime / "outside" / "target", path.parent_path() / "link.txt");
  // A link in place of the file is refused too, and its target is not created.
  EXPECT_THROW(write_private_file("12-0", "link.txt", "x"), Error);
  EXPECT_FALSE(fs::exists(m_runtime / "outside" / "target"));
}

TEST_F(PrivateTemp, FailureGivesTheSystemText) {
  // A plain file named "1-0" sits where the folder must be made.
  std::ofstream(private_temp_dir() / "1-0") << "a file where a folder should be";
  // The message is the system's text for ENOTDIR.
  EXPECT_EQ(error_of([] { write_private_file("1-0", "a", "x"); }), "Not a directory");
}

// At start, entries last changed more than a week ago go; newer ones, and whatever an old
// link points to, stay.
TEST_F(PrivateTemp, OldEntriesRemovedAtStart) {
  const fs::path fresh = write_private_file("1-0", "new.txt", "new");
  const fs::path stale = write_private_file("2-0", "old.txt", "old");
  fs::create_directories(m_runtime / "outside");
  std::ofstream(m_runtime / "outside" / "kept") << "kept";
  const fs::path link = private_temp_dir() / "glisser-3-0";
  fs::create_directory_symlink(m_runtime / "outside", link);
  // AT_SYMLINK_NOFOLLOW sets the link's own times, leaving its target's times alone.
  const auto set_age = [](const fs::path& path, std::chrono::hours age) {
    const std::time_t when = std::time(nullptr) - std::chrono::seconds(age).count();
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  set_age(stale.parent_path(), kPrivateFileAge + std::chrono::hours(1));
  set_age(link, kPrivateFileAge + std::chrono::hours(1));
  set_age(fresh.parent_path(), kPrivateFileAge - std::chrono::hours(1));
  // Two entries go: the stale folder and the old link; the fresh folder is an hour short of the
  // limit.
  EXPECT_EQ(remove_old_private_files(), 2u);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(stale.parent_path()));
  // symlink_status checks the link itself, since the target still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_all(m_runtime / "outside" / "kept"), "kept");
  // Without a runtime folder there is nothing from an earlier run to remove.
  ::unsetenv("XDG_RUNTIME_DIR");
  // Even with a zero age limit nothing is removed when XDG_RUNTIME_DIR is unset.
  EXPECT_EQ(remove_old_private_files(std::chrono::hours(0)), 0u);
}

}  // namespace
}  // namespace ovmail::message
