/*
 * Runs a private Dovecot IMAP server for tests. A temporary folder gets a configuration with a
 * certificate from the tests' CA, one passwd file per user, and homes owned by nobody; the master
 * is then started and polled until its TLS port accepts. The port, hierarchy and storage go into
 * testmail.state, so attach() can reach a server that start_detached() left running. Messages are
 * added either as maildir files written straight into cur/ and numbered in dovecot-uidlist, or,
 * for mdbox, as an mbox that doveadm imports. stop() signals the master whose pid Dovecot wrote
 * under base/.
 */
#include "support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/process.h"

namespace ovmail::testsupport {
namespace fs = std::filesystem;
namespace {

// The ids that lchown gives to everything in a user's home.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The first listed path that is executable wins; otherwise the bare name is returned.
std::string binary(const char* name, std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return name;
}

std::string dovecot_binary() {
  return binary("dovecot", {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"});
}

std::string doveadm_binary() {
  return binary("doveadm", {"/usr/bin/doveadm", "/usr/local/bin/doveadm"});
}

// A process counts as gone when it no longer exists or is a zombie nobody reaped yet.
bool process_alive(pid_t pid) {
  // Signal 0 only checks that the process exists; failure counts as gone.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the last ')' and a space, since the name in parentheses may itself
  // hold ')': "123 (dovecot) Z 1" gives 'Z'. A short or unreadable stat counts as alive.
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

void give_to_nobody(const fs::path& root) {
  ::lchown(root.c_str(), kNobody, kNogroup);
  // lchown changes the entries themselves, not what links point to; the root is done first, then
  // every entry below it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::lchown(entry.path().c_str(), kNobody, kNogroup);
  }
}

void make_maildir(const fs::path& dir) {
  // cur, new and tmp are what make a folder a maildir.
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
}

// A time in UTC, written by strftime's `format`.
std::string utc_text(std::int64_t seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime_r fills a tm of its own, so threads can format dates at once.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

std::string rfc2822_date(std::int64_t seconds) {
  return utc_text(seconds, "%a, %d %b %Y %H:%M:%S +0000");
}

// The date of an mbox "From " line: it becomes the message's INTERNALDATE.
std::string mbox_date(std::int64_t seconds) {
  // The fields of rfc2822_date reordered, with no comma and the year last.
  return utc_text(seconds, "%a %b %d %H:%M:%S %Y +0000");
}

}  // namespace

std::string simple_message(const std::string& from, const std::string& to,
                           const std::string& subject, const std::string& body, std::int64_t date) {
  // The counter keeps Message-IDs apart for messages built with the same date.
  static std::atomic<unsigned> counter{0};
  std::ostringstream out;
  out << "From: " << from << "\r\n"
      << "To: " << to << "\r\n"
      << "Subject: " << subject << "\r\n"
      << "Date: " << rfc2822_date(date) << "\r\n"
      << "Message-ID: <" << date << "." << ++counter << "@test.invalid>\r\n"
      << "MIME-Version: 1.0\r\n"
      << "Content-Type: text/plain; charset=utf-8\r\n"
      << "\r\n"
      << body << "\r\n";
  return out.str();
}

// Owns the server: the destructor stops it and deletes the folder. If writing the config or
// launching throws, the folder is removed before the error passes on.
Dovecot::Dovecot(DovecotOptions options) {
  const TestCa& ca = TestCa::shared();
  m_dir = make_temp_dir("ovmail-dovecot");
  m_ca_file = ca.certificate();
  m_hierarchy = options.hierarchy;
  m_storage = options.storage;
  m_owned = true;
  try {
    write_config(options, ca.issue(m_dir, "server", {"localhost", "127.0.0.1"}));
    launch();
  } catch (...) {
    remove_temp_dir(m_dir);
    throw;
  }
}

// Starts a server in a given folder without setting m_owned, unlike the owning constructor, and
// records its state in testmail.state for attach().
Dovecot Dovecot::start_detached(const fs::path& dir, DovecotOptions options) {
  fs::create_directories(dir);
  // Dovecot's own processes (users dovecot and nobody) must reach the files inside.
  for (fs::path parent = fs::absolute(dir).parent_path(); !parent.empty();
       parent = parent.parent_path()) {
    // Every folder above dir must be searchable by others.
    if ((fs::status(parent).permissions() & fs::perms::others_exec) == fs::perms::none) {
      throw std::runtime_error(parent.string() +
                               " cannot be searched by other users (chmod o+x), so Dovecot "
                               "cannot reach " +
                               dir.string());
    }
    // The parent of the root is the root itself, so without this break the loop would never end.
    if (parent == parent.root_path()) break;
  }
  fs::permissions(dir, fs::perms(0755));
  // The CA is written inside dir, which is where m_ca_file and attach() look for ca.pem.
  TestCa ca = TestCa::create(dir);
  Dovecot server{Unstarted{}};
  server.m_dir = fs::absolute(dir);
  server.m_ca_file = server.m_dir / "ca.pem";
  server.m_hierarchy = options.hierarchy;
  server.m_storage = options.storage;
  server.write_config(options, ca.issue(server.m_dir, "server", {"localhost", "127.0.0.1"}));
  server.launch();
  return server;
}

Dovecot Dovecot::attach(const fs::path& dir) {
  Dovecot server{Unstarted{}};
  server.m_dir = fs::absolute(dir);
  server.m_ca_file = server.m_dir / "ca.pem";
  // Only the port= line and the exact lines hierarchy=inbox-dot and storage=mdbox change the
  // fields; others are ignored.
  std::istringstream state(read_file(server.m_dir / "testmail.state"));
  std::string line;
  while (std::getline(state, line)) {
    if (line.starts_with("port="))
      server.m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    if (line == "hierarchy=inbox-dot") server.m_hierarchy = Hierarchy::InboxDot;
    if (line == "storage=mdbox") server.m_storage = Storage::Mdbox;
  }
  // A state file with no port line means no server was launched there.
  if (server.m_port == 0) throw std::runtime_error("no test server in " + dir.string());
  server.m_running = true;
  return server;
}

// The moved-from object ends neither owning nor running, so only one object ever stops the server.
Dovecot::Dovecot(Dovecot&& other) noexcept
    : m_dir(std::move(other.m_dir)),
      m_ca_file(std::move(other.m_ca_file)),
      m_port(other.m_port),
      m_hierarchy(other.m_hierarchy),
      m_storage(other.m_storage),
      m_owned(std::exchange(other.m_owned, false)),
      m_running(std::exchange(other.m_running, false)) {}

Dovecot::~Dovecot() {
  if (!m_owned) return;
  stop();
  remove_temp_dir(m_dir);
}

void Dovecot::write_config(const DovecotOptions& options, const CertificateFiles& certificate) {
  // home is 0755 so that nobody, who owns each user's home below it, can reach in.
  for (const char* sub : {"base", "state", "home"}) fs::create_directories(m_dir / sub);
  fs::permissions(m_dir / "home", fs::perms(0755));
  fs::create_directories(m_dir / "passwd.d");
  bool dot = options.hierarchy == Hierarchy::InboxDot;
  // mdbox is only set up with the "/" separator and no INBOX. prefix.
  if (dot && options.storage == Storage::Mdbox) {
    throw std::invalid_argument("the test server's mdbox goes with the \"/\" hierarchy only");
  }
  std::ostringstream special;
  for (const SpecialUse& folder : options.special_use) {
    special << "  mailbox \"" << folder.name << "\" {\n"
            << "    special_use = " << folder.use << "\n"
            << "  }\n";
  }
  // The port is picked before Dovecot binds it, so another program may take it first; launch()
  // then retries.
  m_port = free_port();
  std::ostringstream conf;
  // Each setting and each brace on a line of its own: Dovecot refuses one-line blocks.
  conf << "listen = 127.0.0.1\n"
       << "protocols = imap\n"
       << "ssl = required\n"
       << "ssl_cert = <" << certificate.certificate.string() << "\n"
       << "ssl_key = <" << certificate.key.string() << "\n"
       << "base_dir = " << (m_dir / "base").string() << "\n"
       << "state_dir = " << (m_dir / "state").string() << "\n"
       << "log_path = " << (m_dir / "dovecot.log").string() << "\n"
       << "default_internal_user = dovecot\n"
       << "default_login_user = dovenull\n"
       << "mail_fsync = never\n"
       << (options.save_crlf ? "mail_save_crlf = yes\n" : "")
       // Tests refuse logins on purpose: answer them at once. (Dovecot still slows the next
       // logins from the same address for a few seconds: such tests want a server of their own.)
       << "auth_failure_delay = 0\n"
       << "passdb {\n"
       << "  driver = passwd-file\n"
       // One file per user: a new user's file is read afresh, while one shared file would be
       // looked at again only after a second has passed.
       << "  args = scheme=PLAIN " << (m_dir / "passwd.d").string() << "/%u\n"
       << "}\n"
       << "userdb {\n"
       << "  driver = static\n"
       << "  args = uid=nobody gid=nogroup home=" << (m_dir / "home").string() << "/%u\n"
       << "}\n"
       << (options.storage == Storage::Mdbox ? "mail_location = mdbox:~/mdbox\n"
                                             : "mail_location = maildir:~/Maildir:LAYOUT=fs\n")
       << "namespace inbox {\n"
       << "  inbox = yes\n"
       << "  prefix = " << (dot ? "INBOX." : "") << "\n"
       << "  separator = " << (dot ? "." : "/") << "\n"
       << special.str() << "}\n"
       << "service imap-login {\n"
       << "  inet_listener imap {\n"
       << "    port = 0\n"
       << "  }\n"
       << "  inet_listener imaps {\n"
       << "    port = " << m_port << "\n"
       << "    ssl = yes\n"
       << "  }\n"
       << "}\n";
  write_file(m_dir / "dovecot.conf", conf.str());
}

void Dovecot::launch() {
  // Up to five starts: after each failure the imaps port line is replaced with a fresh free port;
  // the fifth failure throws with the log.
  for (int attempt = 0;; ++attempt) {
    if (run_program({dovecot_binary(), "-c", (m_dir / "dovecot.conf").string()}) == 0) break;
    if (attempt == 4) throw std::runtime_error("dovecot did not start:\n" + log());
    // Most likely the port was taken in between: pick another one.
    std::string conf = read_file(m_dir / "dovecot.conf");
    std::string old_port = "port = " + std::to_string(m_port) + "\n";
    m_port = free_port();
    // The whole "port = N\n" line is searched, so the imap listener's "port = 0" never matches.
    conf.replace(conf.find(old_port), old_port.size(), "port = " + std::to_string(m_port) + "\n");
    write_file(m_dir / "dovecot.conf", conf);
  }
  // Set before polling, so the stop() on timeout really signals the master.
  m_running = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polled every 20 ms for up to 10 seconds, since a successful start does not mean the port
  // accepts yet.
  while (!port_accepts(m_port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("dovecot does not listen:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Saved only once the port accepts, so attach() finds a listening port.
  save_state();
}

void Dovecot::save_state() const {
  write_file(m_dir / "testmail.state",
             "port=" + std::to_string(m_port) +
                 "\nhierarchy=" + (m_hierarchy == Hierarchy::InboxDot ? "inbox-dot" : "slash") +
                 "\nstorage=" + (m_storage == Storage::Mdbox ? "mdbox" : "maildir") + "\n");
}

void Dovecot::stop() {
  if (!m_running) return;
  // Cleared first, so a second call does nothing.
  m_running = false;
  std::string pid_text = read_file(m_dir / "base" / "master.pid");
  if (pid_text.empty()) return;
  pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  ::kill(pid, SIGTERM);
  // SIGTERM, then up to 5 seconds of polling every 20 ms; a master still alive then gets SIGKILL.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Dovecot::add_user(const std::string& name, const std::string& password) {
  for (const std::string* text : {&name, &password}) {
    // ':' separates passwd-file fields, and a line break would start a new entry.
    if (text->find_first_of(":\r\n") != std::string::npos) {
      throw std::invalid_argument("a passwd-file cannot hold ':' or line breaks");
    }
  }
  // The name is also the passwd.d file name and the home folder, so it must be a single path
  // component.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw std::invalid_argument("a user name must be usable as a file name");
  }
  // {PLAIN} keeps the password as written, matching scheme=PLAIN in the passdb.
  write_file(m_dir / "passwd.d" / name, name + ":{PLAIN}" + password + "\n");
  fs::path home = m_dir / "home" / name;
  make_maildir(home / "Maildir");
  // Given to nobody after creation, so the mail processes can write the new maildir.
  give_to_nobody(home);
}

fs::path Dovecot::maildir(const std::string& user, const std::string& folder) const {
  if (m_storage != Storage::Maildir) throw std::logic_error("the test server keeps no maildir");
  fs::path root = m_dir / "home" / user / "Maildir";
  // INBOX is the Maildir root itself; other folders are subfolders under LAYOUT=fs.
  if (folder == "INBOX") return root;
  std::string relative = folder;
  // With the "." separator, "INBOX.Work.Old" becomes the path Work/Old.
  if (m_hierarchy == Hierarchy::InboxDot) {
    if (relative.starts_with("INBOX.")) relative.erase(0, 6);
    for (char& c : relative) {
      if (c == '.') c = '/';
    }
  }
  return root / relative;
}

void Dovecot::add_folder(const std::string& user, const std::string& path) {
  // mdbox has no maildir to make, so doveadm creates the folder.
  if (m_storage == Storage::Mdbox) return doveadm({"mailbox", "create", "-u", user, path});
  make_maildir(maildir(user, path));
  // The whole home is given to nobody again, since this process just created the folders.
  give_to_nobody(m_dir / "home" / user);
}

namespace {

// A maildir file's name for a message: its date, a counter and its size, then its flags.
std::string maildir_name(const MaildirMessage& message) {
  static std::atomic<unsigned> counter{0};
  // Unique by the counter and the pid; S= is the size in bytes, and the flag letters follow ":2,".
  return std::to_string(message.internal_date) + ".M" + std::to_string(++counter) + "P" +
         std::to_string(::getpid()) + ".ovmail,S=" + std::to_string(message.raw.size()) + ":2," +
         message.flags;
}

void write_dated(const fs::path& file, const MaildirMessage& message) {
  write_file(file, message.raw);
  timespec times[2];
  // Both times are set to internal_date, since Dovecot takes a maildir message's INTERNALDATE from
  // the file's mtime.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(message.internal_date);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Numbers the files of cur/ named by `names`, in order, after the folder's earlier messages.
void add_to_uidlist(const fs::path& dir, const std::vector<std::string>& names) {
  fs::path uidlist = dir / "dovecot-uidlist";
  std::string header;
  std::string entries;
  std::uint32_t next_uid = 1;
  // An existing uidlist is extended: the first line is the header, the rest are entries that new
  // ones follow.
  if (fs::exists(uidlist)) {
    std::string content = read_file(uidlist);
    std::size_t end = content.find('\n');
    header = content.substr(0, end);
    entries = end == std::string::npos ? "" : content.substr(end + 1);
    // The header's N field holds the next uid; "... N5 ..." gives next_uid 5.
    std::size_t n = header.find(" N");
    if (n != std::string::npos)
      next_uid = static_cast<std::uint32_t>(std::stoul(header.substr(n + 2)));
  } else {
    // A new uidlist gets version 3, the current time as V, N1 and a random 32-hex-digit G.
    std::mt19937_64 random{std::random_device{}()};
    char guid[33];
    std::snprintf(guid, sizeof guid, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    header = "3 V" + std::to_string(std::time(nullptr)) + " N1 G" + guid;
  }
  // Uids are handed out in the given order: with next_uid 5 and two names they get 5 and 6, and N
  // becomes 7.
  for (const std::string& name : names) {
    // The uidlist names a message without its ":2," flags part.
    entries += std::to_string(next_uid++) + " :" + name.substr(0, name.find(':')) + "\n";
  }
  // N is rewritten in place, up to the next space or the end of the header.
  std::size_t n = header.find(" N");
  std::size_t n_end = header.find(' ', n + 2);
  header.replace(n + 2, (n_end == std::string::npos ? header.size() : n_end) - n - 2,
                 std::to_string(next_uid));
  // Written under another name and then renamed, so Dovecot never reads a half-written uidlist.
  write_file(dir / "dovecot-uidlist.tmp", header + "\n" + entries);
  fs::rename(dir / "dovecot-uidlist.tmp", uidlist);
}

}  // namespace

void Dovecot::add_messages(const std::string& user, const std::string& folder,
                           const std::vector<MaildirMessage>& messages) {
  if (m_storage == Storage::Mdbox) return import_messages(user, folder, messages);
  fs::path dir = maildir(user, folder);
  make_maildir(dir);
  std::vector<std::string> names;
  for (const MaildirMessage& message : messages) {
    names.push_back(maildir_name(message));
    // Written straight into cur/, where the flags in the name apply.
    write_dated(dir / "cur" / names.back(), message);
  }
  add_to_uidlist(dir, names);
  give_to_nobody(m_dir / "home" / user);
}

void Dovecot::add_copies(const std::string& user, const std::string& folder,
                         const MaildirMessage& copy, std::uint32_t count,
                         const std::map<std::uint32_t, MaildirMessage>& others) {
  fs::path dir = maildir(user, folder);
  make_maildir(dir);
  std::vector<std::string> names;
  names.reserve(count);
  // A file takes some 65,000 names on ext4: a new one after this many.
  constexpr std::uint32_t kNamesAFile = 60'000;
  fs::path first;
  std::uint32_t links = 0;
  // Changes only the given path, not what lies below it, unlike give_to_nobody.
  const auto own = [](const fs::path& path) { ::lchown(path.c_str(), kNobody, kNogroup); };
  for (std::uint32_t n = 1; n <= count; ++n) {
    const auto other = others.find(n);
    const MaildirMessage& message = other == others.end() ? copy : other->second;
    names.push_back(maildir_name(message));
    const fs::path file = dir / "cur" / names.back();
    // Copies after the first of a run become hard links to it, while others' messages always get a
    // file of their own. At the 60,000th increment the copy is written afresh and starts a new
    // run, so one file carries at most 60,000 names.
    if (other == others.end() && !first.empty() && ++links < kNamesAFile) {
      fs::create_hard_link(first, file);
      continue;
    }
    write_dated(file, message);
    own(file);
    // Only a copy starts a new run; an other message in between leaves first unchanged, so later
    // copies still link to it.
    if (other == others.end()) {
      first = file;
      links = 0;
    }
  }
  add_to_uidlist(dir, names);
  // Each folder from dir up to the user's home is given to nobody; this stops at the home, which
  // lies above every maildir().
  for (fs::path path = dir;; path = path.parent_path()) {
    own(path);
    if (path == m_dir / "home" / user) break;
  }
  // No recursive walk: each written file was owned as it was made, and links share their file's
  // owner.
  for (const char* sub : {"cur", "new", "tmp", "dovecot-uidlist"}) own(dir / sub);
}

void Dovecot::doveadm(std::vector<std::string> arguments) const {
  // The subcommand is kept for the error text before the binary and config are put in front.
  std::string what = arguments.front();
  arguments.insert(arguments.begin(), {doveadm_binary(), "-c", (m_dir / "dovecot.conf").string()});
  if (run_program(arguments) != 0)
    throw std::runtime_error("doveadm " + what + " failed:\n" + log());
}

// The messages go into an mbox file laid out as the folder's path, which doveadm imports: the
// folder keeps their order, their dates and their bytes.
void Dovecot::import_messages(const std::string& user, const std::string& folder,
                              const std::vector<MaildirMessage>& messages) {
  static std::atomic<unsigned> counter{0};
  // A fresh folder per import, so imports never share files.
  fs::path source = m_dir / ("import-" + std::to_string(++counter));
  // The mbox lies at the folder's path inside source, e.g. source/Work/Old for "Work/Old".
  fs::path file = source / (folder == "INBOX" ? "inbox" : folder);
  fs::create_directories(file.parent_path());
  std::string mbox;
  for (const MaildirMessage& message : messages) {
    // Flags have no place in this mbox, and a line starting "From " would be read as the start of
    // the next message.
    if (!message.flags.empty() || message.raw.find("\nFrom ") != std::string::npos ||
        message.raw.starts_with("From ")) {
      throw std::invalid_argument("the test server's mdbox takes no flags and no \"From \" line");
    }
    mbox += "From test@test.invalid " + mbox_date(message.internal_date) + "\n" + message.raw;
    // Each message ends with a blank line before the next "From " line: one newline after text
    // that ends in one, two otherwise.
    mbox += message.raw.ends_with("\n") ? "\n" : "\n\n";
  }
  write_file(file, mbox);
  // The source's inbox, when the folder is another one, is an empty file of its own.
  if (folder != "INBOX") write_file(source / "inbox", "");
  give_to_nobody(source);
  try {
    // INDEX=MEMORY keeps doveadm's indexes out of source. The empty destination parent puts
    // folders under their own names, and "mailbox <folder> all" takes every message of that
    // folder.
    doveadm({"import", "-u", user,
             "mbox:" + source.string() + ":INDEX=MEMORY:INBOX=" + (source / "inbox").string(), "",
             "mailbox", folder, "all"});
  } catch (...) {
    // source is removed on failure as well as on success.
    fs::remove_all(source);
    throw;
  }
  fs::remove_all(source);
}

std::string Dovecot::log() const { return read_file(m_dir / "dovecot.log"); }

}  // namespace ovmail::testsupport
