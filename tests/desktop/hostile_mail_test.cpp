// A hostile message in the message window of the desktop program (WebKitGTK), read from a
// real Dovecot: no script of the mail runs, nothing remote is fetched until the user asks for
// remote images, no form is sent, and the frame never reaches the page or its bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

std::string hostile_message(const std::string& origin) {
  std::string html = read_text(std::filesystem::path(OVMAIL_MAIL_FIXTURES) / "hostile.html");
  html = std::regex_replace(html, std::regex("ORIGIN"), origin);
  html = std::regex_replace(html, std::regex("\n"), "\r\n");
  return "From: Eve <eve@example.com>\r\nTo: me@example.com\r\nSubject: Facture impayée\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         html;
}

void open_window(HostDriver& d, const std::string& label, const std::string& url) {
  d.on_main([&] { d.host().create_window({label, url, label, 900, 700, 400, 300}, "main"); });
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

constexpr const char* kFrameLoaded =
    "const f = document.querySelector('.body-frame');"
    "return !!f && !!f.contentDocument && f.contentDocument.readyState === 'complete' &&"
    "  !!f.contentDocument.getElementById('marker');";

constexpr const char* kPageHandlers =
    "const doc = document.querySelector('.body-frame').contentDocument;"
    "let presses = 0;"
    "window.addEventListener('ovmail-frame-pointerdown', () => presses++);"
    "doc.getElementById('marker').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));"
    "const click = new MouseEvent('click', { bubbles: true, cancelable: true });"
    "doc.getElementById('ping-link').dispatchEvent(click);"
    "return [presses, click.defaultPrevented];";

TEST(DesktopHostileMail, NoScriptNoRemoteLoadNoBridgeUntilAsked) {
  testsupport::Dovecot server;
  RequestCounter counter;
  server.add_user("me", "secret");
  server.add_messages("me", "INBOX", {{hostile_message(counter.origin()), 1700000000, "S"}});

  HostDriver driver("hostile");
  int code = driver.run([&](HostDriver& d) {
    open_window(d, "print-0", "index.html?message=1&seen=1&ovmail-test");
    std::string saved = d.page(
        "print-0", "return await window.__ovmail.invoke_command('account_save', { account: {"
                   "  id: 'a1', name: 'Moi', email: 'me@example.com', displayName: 'Moi',"
                   "  username: 'me', password: 'secret', imapHost: 'localhost', imapPort: " +
                       std::to_string(server.port()) +
                       ", imapSsl: true, smtpHost: 'localhost', smtpPort: 587,"
                       "  smtpSecurity: 'STARTTLS', signature: '', colorIndex: 0 } });");
    ASSERT_EQ(saved, "\"a1\"");

    open_window(d, "message-1",
                "index.html?message=1&account=a1&folder=INBOX&uid=1&seen=1&flagged=0&ovmail-test");
    ASSERT_TRUE(d.wait_for("message-1", kFrameLoaded));
    EXPECT_EQ(d.page("message-1", "return document.querySelector('.body-frame').sandbox.value"),
              "\"allow-same-origin allow-scripts\"");
    // The page's own handlers run in the frame although the frame runs no script: a press is
    // told to the page and a link click is taken from the frame.
    EXPECT_EQ(d.page("message-1", kPageHandlers), "[1,true]");
    // Clicks on the form, a script link and a link with a ping, then one command through the
    // bridge, which answers after anything the clicks started.
    d.page("message-1",
           "const doc = document.querySelector('.body-frame').contentDocument;"
           "for (const id of ['submit', 'js-link', 'ping-link']) doc.getElementById(id).click();"
           "await window.__ovmail.invoke_command('accounts');"
           "return true;");
    EXPECT_TRUE(d.wait_for("message-1", kFrameLoaded));
    EXPECT_EQ(counter.paths(), std::vector<std::string>{});
    EXPECT_EQ(d.page("message-1", "return window.__pwned ?? null"), "null");
    // The frame has no bridge of its own.
    EXPECT_EQ(d.page("message-1",
                     "return typeof document.querySelector('.body-frame').contentWindow.webkit"
                     "?.messageHandlers?.ovmail"),
              "\"undefined\"");

    // Asked for remote images: images and the like load, still no script, frame or form.
    d.page("message-1", "document.querySelector('.remote-bar button').click(); return true;");
    EXPECT_TRUE(desktoptest::eventually([&] {
      auto paths = counter.paths();
      return std::find(paths.begin(), paths.end(), "/img-quoted.png") != paths.end();
    }));
    EXPECT_TRUE(d.wait_for("message-1", kFrameLoaded));
    for (const std::string& path : counter.paths()) EXPECT_TRUE(loadable(path)) << path;
    EXPECT_EQ(d.page("message-1", "return window.__pwned ?? null"), "null");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ovmail::host::gtk
