// A hostile message in the message window of the desktop program (WebKitGTK), read from a
// real Dovecot: no script of the mail runs, nothing remote is fetched until the user asks for
// remote images, no form is sent, and the frame never reaches the page or its bridge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "host_driver.h"
#include "support/dovecot.h"

namespace ovmail::host::gtk {
namespace {

// An HTTP server on 127.0.0.1 that notes the path of every request and answers 404.
class RequestCounter {
 public:
  RequestCounter() {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_socket, 16) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listening socket");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~RequestCounter() {
    m_stop = true;
    m_thread.join();
    ::close(m_socket);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(m_mutex);
    return m_paths;
  }

 private:
  void serve() {
    while (!m_stop) {
      pollfd waiting{m_socket, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n") == std::string::npos) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) break;
        ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::smatch line;
      if (std::regex_search(request, line, std::regex("^[A-Z]+ (\\S+) "))) {
        std::lock_guard lock(m_mutex);
        m_paths.push_back(line[1]);
      }
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] auto written = ::write(client, kAnswer.data(), kAnswer.size());
      ::close(client);
    }
  }

  int m_socket = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop = false;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_paths;
  std::thread m_thread;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void open_window(HostDriver& d, const std::string& label, const std::string& url) {
  d.on_main([&] { d.host().create_window({label, url, label, 900, 700, 400, 300}, {"main", {}}); });
  d.wait_for_page(label);
}

// Every path that remote images may load: images, style sheets, fonts and media. One path
// prefix a line, shared with the browser test.
bool loadable(const std::string& path) {
  std::istringstream list(
      read_text(std::filesystem::path(OVMAIL_MAIL_FIXTURES) / "hostile_loadable.txt"));
  for (std::string prefix; std::getline(list, prefix);) {
    if (!prefix.empty() && path.starts_with("/" + prefix)) return true;
  }
  return false;
}

// The frame's document comes from its own origin: the page cannot read it, and learns from the
// frame's own script that it shows the message.
constexpr const char* kFrameShown =
    "const f = document.querySelector('.body-frame');"
    "return !!f && f.dataset.shown === 'true';";

std::string html_message(const std::string& html_file, const std::string& origin) {
  std::string html = read_text(std::filesystem::path(OVMAIL_MAIL_FIXTURES) / html_file);
  html = std::regex_replace(html, std::regex("ORIGIN"), origin);
  html = std::regex_replace(html, std::regex("\n"), "\r\n");
  return "From: Eve <eve@example.com>\r\nTo: me@example.com\r\nSubject: Facture impayée\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         html;
}

// The account of `server`, saved from a window of the program's page.
void save_account(HostDriver& d, const testsupport::Dovecot& server) {
  open_window(d, "print-0", "index.html?message=1&seen=1&ovmail-test");
  std::string saved =
      d.page("print-0",
             "return await window.__ovmail.invoke_command('account_save', { account: {"
             "  id: 'a1', name: 'Moi', email: 'me@example.com', displayName: 'Moi',"
             "  username: 'me', password: 'secret', imapHost: 'localhost', imapPort: " +
                 std::to_string(server.port()) +
                 ", imapSsl: true, smtpHost: 'localhost', smtpPort: 587,"
                 "  smtpSecurity: 'STARTTLS', signature: '', colorIndex: 0 } });");
  ASSERT_EQ(saved, "\"a1\"");
}

constexpr const char* kMessageWindow =
    "index.html?message=1&account=a1&folder=INBOX&uid=1&seen=1&flagged=0&ovmail-test";

TEST(DesktopHostileMail, NoScriptNoRemoteLoadNoBridgeUntilAsked) {
  testsupport::Dovecot server;
  RequestCounter counter;
  server.add_user("me", "secret");
  server.add_messages("me", "INBOX",
                      {{html_message("hostile.html", counter.origin()), 1700000000, "S"}});

  HostDriver driver("hostile");
  int code = driver.run([&](HostDriver& d) {
    save_account(d, server);
    open_window(d, "message-1", kMessageWindow);
    // Each script of the mail would tell the page it ran.
    d.page("message-1",
           "window.__ran = [];"
           "window.addEventListener('message', (event) => {"
           "  if (event.data && event.data.pwned) window.__ran.push(event.data.pwned); });"
           "return true;");
    ASSERT_TRUE(d.wait_for("message-1", kFrameShown));
    EXPECT_EQ(d.page("message-1", "return document.querySelector('.body-frame').sandbox.value"),
              "\"allow-same-origin allow-scripts\"");
    // Another origin than the page's: its document is out of the page's reach, and the
    // other way round.
    EXPECT_EQ(d.page("message-1",
                     "const f = document.querySelector('.body-frame');"
                     "return [new URL(f.src).protocol, f.contentDocument === null]"),
              "[\"ovmail-frame:\",true]");
    // One command through the bridge answers after anything the message started.
    d.page("message-1", "await window.__ovmail.invoke_command('accounts'); return true;");
    EXPECT_EQ(counter.paths(), std::vector<std::string>{});
    EXPECT_EQ(d.page("message-1", "return window.__pwned ?? null"), "null");
    EXPECT_EQ(d.page("message-1", "return window.__ran"), "[]");

    // Asked for remote images: images and the like load, still no script, frame or form.
    d.page("message-1", "document.querySelector('.remote-bar button').click(); return true;");
    EXPECT_TRUE(desktoptest::eventually([&] {
      auto paths = counter.paths();
      return std::find(paths.begin(), paths.end(), "/img-quoted.png") != paths.end();
    }));
    EXPECT_TRUE(d.wait_for("message-1", kFrameShown));
    for (const std::string& path : counter.paths()) EXPECT_TRUE(loadable(path)) << path;
    EXPECT_EQ(d.page("message-1", "return window.__pwned ?? null"), "null");
    EXPECT_EQ(d.page("message-1", "return window.__ran"), "[]");
  });
  EXPECT_EQ(code, 0);
}

// Without the frame's content policy (a switch of the tests only), a script of the mail runs,
// in the frame's own origin: it reads nothing of the page, finds no bridge, and the page's
// handlers still take its presses and links by messages.
TEST(DesktopHostileMail, AScriptPastThePolicyStaysInItsOrigin) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  server.add_messages("me", "INBOX",
                      {{html_message("script_past_the_policy.html", ""), 1700000000, "S"}});
  ::setenv("OVMAIL_TEST_NO_FRAME_POLICY", "1", 1);

  HostDriver driver("escaped");
  int code = driver.run([&](HostDriver& d) {
    save_account(d, server);
    open_window(d, "message-1", kMessageWindow);
    d.page("message-1",
           "window.__presses = 0;"
           "window.addEventListener('ovmail-frame-pointerdown', () => window.__presses++);"
           "window.addEventListener('message', (event) => {"
           "  if (event.data && event.data.seen) window.__seen = event.data.seen; });"
           "return true;");
    ASSERT_TRUE(d.wait_for("message-1", "return !!window.__seen"));
    EXPECT_EQ(d.page("message-1",
                     "const s = window.__seen;"
                     "return [s.ran, s.origin !== location.origin, s.page, s.bridge, s.webkit,"
                     "  s.link_kept, window.__presses >= 1]"),
              "[true,true,\"SecurityError\",\"SecurityError\",\"undefined\",true,true]");
    EXPECT_EQ(d.page("message-1", "return window.__pwned ?? null"), "null");
  });
  ::unsetenv("OVMAIL_TEST_NO_FRAME_POLICY");
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ovmail::host::gtk
