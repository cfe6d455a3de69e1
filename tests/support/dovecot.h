#pragma once

// A private Dovecot 2.3 on 127.0.0.1 for tests: implicit TLS with a certificate of the test CA,
// users in a passwd-file, maildir (LAYOUT=fs) or mdbox homes owned by nobody, all in one folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace ovmail::testsupport {

// "/" gives INBOX, Sent, Clients/Acme; InboxDot gives INBOX, INBOX.Sent, INBOX.Clients.Acme.
enum class Hierarchy { Slash, InboxDot };

// Maildir keeps a file per message; mdbox keeps many messages per file, so that folders of a
// hundred thousand messages are filled, moved and removed in seconds (maildir spends minutes
// creating and unlinking that many files on a loaded disk).
enum class Storage { Maildir, Mdbox };

struct SpecialUse {
  std::string name;  // without the "INBOX." prefix: "Sent"
  std::string use;   // "\\Sent"
};

struct DovecotOptions {
  Hierarchy hierarchy = Hierarchy::Slash;
  // Folders that carry a special-use attribute whenever they exist.
  std::vector<SpecialUse> special_use = {{"Sent", "\\Sent"}};
  // Mdbox goes with the "/" hierarchy only.
  Storage storage = Storage::Maildir;
  // Messages stored with the line ends they came with (Dovecot's mail_save_crlf): without it
  // a line ending in CR CR LF loses a CR on its way in.
  bool save_crlf = false;
};

// One message written straight into a maildir (or imported into an mdbox).
struct MaildirMessage {
  std::string raw;                 // RFC 5322 bytes, CRLF line ends
  std::int64_t internal_date = 0;  // seconds since the epoch; becomes INTERNALDATE
  std::string flags;  // maildir letters, sorted: "S" seen, "F" flagged, "R" answered; maildir only
};

// A short message with the given headers, dated `date` (seconds since the epoch).
std::string simple_message(const std::string& from, const std::string& to,
                           const std::string& subject, const std::string& body, std::int64_t date);

class Dovecot {
 public:
  // Starts a server in a fresh temporary folder with a certificate of TestCa::shared();
  // stopped and removed when destroyed.
  explicit Dovecot(DovecotOptions options = {});
  // Starts a server in `dir` with a CA of its own (dir/ca.pem), left running when this
  // object goes: for the command-line tool.
  static Dovecot start_detached(const std::filesystem::path& dir, DovecotOptions options);
  // Takes over a server started by start_detached, to add users and mail or to stop it.
  static Dovecot attach(const std::filesystem::path& dir);

  Dovecot(Dovecot&& other) noexcept;
  Dovecot& operator=(Dovecot&&) = delete;
  ~Dovecot();

  std::uint16_t port() const { return m_port; }
  const std::filesystem::path& dir() const { return m_dir; }
  Hierarchy hierarchy() const { return m_hierarchy; }
  char separator() const { return m_hierarchy == Hierarchy::Slash ? '/' : '.'; }
  // The CA file that clients must trust.
  std::filesystem::path ca_file() const { return m_ca_file; }

  // The password may hold '"' and '\'; ':' and line breaks cannot be stored.
  void add_user(const std::string& name, const std::string& password);
  // A folder by its path as the server lists it ("Clients/Acme", "INBOX.Clients.Acme").
  void add_folder(const std::string& user, const std::string& path);
  // Writes the messages into the folder ("INBOX" or a path as for add_folder), creating the
  // folder. Written before the folder is first opened, they get the UIDs 1, 2, ... in order
  // (after the ones of earlier calls); later, the server numbers them when it sees them. In an
  // mdbox they are imported with doveadm and numbered in order at once.
  void add_messages(const std::string& user, const std::string& folder,
                    const std::vector<MaildirMessage>& messages);
  // Maildir only: `count` messages written straight into the folder, numbered after its earlier
  // ones as add_messages does; each is `copy` (one file linked under every name, so that a
  // folder of hundreds of thousands of messages is made in seconds) but those that `others`
  // gives by their place in the count, from 1.
  void add_copies(const std::string& user, const std::string& folder, const MaildirMessage& copy,
                  std::uint32_t count, const std::map<std::uint32_t, MaildirMessage>& others = {});
  // Maildir only.
  std::filesystem::path maildir(const std::string& user, const std::string& folder) const;

  // The server's log, to explain a failure.
  std::string log() const;
  void stop();

 private:
  struct Unstarted {};
  explicit Dovecot(Unstarted) {}
  void write_config(const DovecotOptions& options, const CertificateFiles& certificate);
  void launch();
  void save_state() const;
  // Runs doveadm with the server's configuration.
  void doveadm(std::vector<std::string> arguments) const;
  void import_messages(const std::string& user, const std::string& folder,
                       const std::vector<MaildirMessage>& messages);

  std::filesystem::path m_dir;
  std::filesystem::path m_ca_file;
  std::uint16_t m_port = 0;
  Hierarchy m_hierarchy = Hierarchy::Slash;
  Storage m_storage = Storage::Maildir;
  bool m_owned = false;  // stop and remove when destroyed
  bool m_running = false;
};

}  // namespace ovmail::testsupport
