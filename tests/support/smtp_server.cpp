/*
 * Starts a Python SMTP test server as a child process, passing the options as command-line flags,
 * and learns its port from a READY line on the child's standard output. The accessors read what
 * the child leaves in the temporary folder: numbered N.json envelope and N.eml data files, the
 * holding and outlasted marker files, and auth.log. release answers by creating a release file
 * there. The child's standard input stays open as a pipe until the destructor closes it.
 */
#include "support/smtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/test_ca.h"

extern char** environ;

namespace ovmail::testsupport {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The few fields of the envelope file, written by json.dump of {"from": s, "to": [s, ...]}.
std::vector<std::string> json_strings(const std::string& text) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  bool key = true;
  while ((pos = text.find('"', pos)) != std::string::npos) {
    std::string value;
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
      // A backslash keeps the next character as it stands, so \" gives a quote but \n gives the
      // letter n; no other escape is decoded.
      if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
      value += text[pos];
    }
    // Steps past the closing quote so that the next search starts after this string.
    ++pos;
    // Keys come before ':'.
    const std::size_t next = text.find_first_not_of(' ', pos);
    // A string followed, after any spaces, by ':' is a key. A comma, ']' or '}' after it makes it
    // a value.
    key = next < text.size() && text[next] == ':';
    if (!key) values.push_back(value);
  }
  return values;
}

}  // namespace

SmtpServer::SmtpServer(SmtpServerOptions options) {
  m_dir = make_temp_dir("ovmail-smtp");
  std::vector<std::string> args = {"/usr/bin/python3", OVMAIL_SMTP_SERVER_SCRIPT,
                                   "--record",         m_dir.string(),
                                   "--user",           options.user,
                                   "--password",       options.password};
  // Each mode maps to one --mode flag. The two TLS modes also receive the shared localhost test
  // certificate below.
  switch (options.mode) {
    case SmtpServerOptions::Mode::Plain:
      args.insert(args.end(), {"--mode", "plain"});
      break;
    case SmtpServerOptions::Mode::StartTls:
      args.insert(args.end(), {"--mode", "starttls"});
      break;
    case SmtpServerOptions::Mode::Tls:
      args.insert(args.end(), {"--mode", "tls"});
      break;
  }
  if (options.mode != SmtpServerOptions::Mode::Plain) {
    const CertificateFiles& certificate = TestCa::shared().localhost();
    args.insert(args.end(),
                {"--cert", certificate.certificate.string(), "--key", certificate.key.string()});
  }
  if (!options.auth) args.push_back("--no-auth");
  if (options.refuse_noop) args.push_back("--refuse-noop");
  if (options.hold) args.push_back("--hold");
  // Durations are passed in seconds as the count divided by 1000, so 1500 becomes "1.500000"
  // through std::to_string.
  if (options.answer_after.count() > 0) {
    args.insert(args.end(),
                {"--answer-after", std::to_string(options.answer_after.count() / 1000.0)});
  }
  if (options.drop_after_data) args.push_back("--drop-after-data");
  if (!options.refuse_recipient.empty()) {
    args.insert(args.end(), {"--refuse-rcpt", options.refuse_recipient});
  }
  if (options.refuse_data) args.push_back("--refuse-data");
  if (options.size > 0) args.insert(args.end(), {"--size", std::to_string(options.size)});
  if (!options.smtputf8) args.push_back("--no-smtputf8");
  if (!options.silent_at.empty()) args.insert(args.end(), {"--silent-at", options.silent_at});
  for (const std::string& line : options.refusal) args.insert(args.end(), {"--refusal", line});
  if (!options.trickle_at.empty()) {
    args.insert(args.end(),
                {"--trickle-at", options.trickle_at, "--trickle-every",
                 std::to_string(static_cast<double>(options.trickle_every.count()) / 1000.0)});
    if (options.trickle_bytes) args.push_back("--trickle-bytes");
  }
  if (options.read_slowly.count() > 0) {
    args.insert(args.end(),
                {"--read-slowly", std::to_string(options.read_slowly.count() / 1000.0)});
  }

  // Both pipes are close-on-exec, so the child keeps only the copies that dup2 places on its fd 0
  // and 1, and the parent's ends never leak into it.
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  m_stdin = to_child[1];
  if (spawned != 0) {
    ::close(from_child[0]);
    throw std::runtime_error("cannot start the SMTP server");
  }
  // "READY <port>", within a generous limit (Python starts slowly on a loaded machine).
  std::string line;
  char c;
  pollfd wait{from_child[0], POLLIN, 0};
  // Reads one byte at a time so that nothing past the first line is consumed. Each byte may wait
  // up to 60 s. End of file, an error or a timeout ends the loop with whatever was read.
  while (line.find('\n') == std::string::npos) {
    if (::poll(&wait, 1, 60'000) <= 0 || ::read(from_child[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(from_child[0]);
  if (line.rfind("READY ", 0) != 0) throw std::runtime_error("SMTP server did not start: " + line);
  // stoi reads the digits after "READY " and stops at the newline, so "READY 40123\n" gives 40123.
  m_port = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

SmtpServer::~SmtpServer() {
  if (m_stdin >= 0) ::close(m_stdin);  // the server stops at the end of its input
  if (m_pid > 0) {
    int status = 0;
    // Gives the server up to 100 checks 50 ms apart, about 5 s, to exit on its own before it is
    // killed and reaped.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
  }
  remove_temp_dir(m_dir);
}

std::vector<ReceivedMail> SmtpServer::received() const {
  std::vector<ReceivedMail> mails;
  // Envelopes are numbered from 1, and the first missing N.json ends the list. With 1.json and
  // 2.json present, two mails are returned.
  for (int n = 1;; ++n) {
    const auto stem = m_dir / std::to_string(n);
    if (!std::filesystem::exists(stem.string() + ".json")) break;
    const auto fields = json_strings(read_whole(stem.string() + ".json"));
    ReceivedMail mail;
    if (!fields.empty()) mail.from = fields.front();
    // The first string is the sender and the rest are the recipients. An empty envelope gives an
    // empty sender and no recipients.
    mail.to.assign(fields.begin() + (fields.empty() ? 0 : 1), fields.end());
    mail.data = read_whole(stem.string() + ".eml");
    mails.push_back(std::move(mail));
  }
  return mails;
}

namespace {

// Polls every 20 ms. A file already present answers true at once; false comes only after a check
// past the limit still finds it missing.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// Waits for the envelope file named after count, that is the count-th recorded mail.
bool SmtpServer::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_for_file(m_dir / (std::to_string(count) + ".json"), limit);
}

bool SmtpServer::wait_holding(std::chrono::milliseconds limit) const {
  return wait_for_file(m_dir / "holding", limit);
}

// Creating the empty release file is the whole signal; nothing is written into it.
void SmtpServer::release() const { std::ofstream(m_dir / "release").close(); }

bool SmtpServer::outlasted_slow_read() const {
  return std::filesystem::exists(m_dir / "outlasted");
}

// One entry per line of auth.log, in file order.
std::vector<std::string> SmtpServer::logins() const {
  std::vector<std::string> lines;
  std::istringstream in(read_whole(m_dir / "auth.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ovmail::testsupport
