// The update check and download behind an HTTPS proxy and from a hostile site: the status read is
// the site's own, never the proxy's "200 Connection established", and an installer announced
// past the cap is refused from its head, before anything is written.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "support/fake_http_server.h"
#include "support/fake_proxy.h"
#include "support/temp_home.h"
#include "support/test_key.h"
#include "update/install.h"

namespace ovmail::update {
namespace {

using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using namespace std::chrono_literals;

// The maker's site under a name of its own, reached through the tests' proxy.
struct DistantSite {
  // Guards feed and installer, which the server's handler reads on its own thread while set
  // replaces them from the test.
  std::mutex mutex;
  FakeHttpAnswer feed = FakeHttpAnswer::text(200, "{}");
  FakeHttpAnswer installer = FakeHttpAnswer::text(200, "", "application/octet-stream");
  // Answers the version feed path with feed, any .sig request with 404, and every other target
  // with installer.
  FakeHttpServer server{[this](const RecordedRequest& request) {
                          std::lock_guard lock(mutex);
                          if (request.target == "/downloads/ovmail-version.json") return feed;
                          if (request.target.ends_with(".sig")) {
                            return FakeHttpAnswer::text(404, "", "text/plain");
                          }
                          return installer;
                        },
                        {.certificate_names = {"updates.example.test"}}};
  // The proxy forwards to this server's port, so a CONNECT for updates.example.test lands here.
  testsupport::FakeProxy proxy{server.port()};

  static UpdateSite site() {
    return {"updates.example.test", "https://updates.example.test/downloads/ovmail-version.json",
            "https://updates.example.test/downloads/"};
  }
  void set(FakeHttpAnswer feed_answer, FakeHttpAnswer installer_answer) {
    std::lock_guard lock(mutex);
    feed = std::move(feed_answer);
    installer = std::move(installer_answer);
  }
};

// Flattens a CheckResult into one comparable string: the failure text, the announced version, or
// nothing.
std::string check_text(const CheckResult& result) {
  if (const auto* failure = std::get_if<CheckFailure>(&result)) return failure->text;
  if (const auto* info = std::get_if<UpdateInfo>(&result)) return "version " + info->version;
  return "nothing";
}

FakeHttpAnswer redirect_elsewhere() {
  FakeHttpAnswer moved = FakeHttpAnswer::text(302, "", "text/plain");
  moved.headers.emplace_back("Location", "https://elsewhere.example.test/x");
  return moved;
}

class UpdateTransport : public testsupport::TempHomeTest {
 protected:
  InstallSetup setup(const UpdateSite& site) {
    // The launcher only counts calls and returns an empty optional, so tests can assert that
    // nothing was launched.
    InstallSetup s{site, key.public_pem(), home / "update", nullptr};
    s.launcher = [this](const std::filesystem::path&, const std::vector<std::string>&) {
      ++launches;
      return std::optional<std::string>();
    };
    return s;
  }
  testsupport::TestKey key;
  int launches = 0;
};

TEST_F(UpdateTransport, BehindAnHttpsProxyTheSitesStatusIsRead) {
  DistantSite site;
  testsupport::ProxyVariables variables;
  variables.only("https_proxy", site.proxy.url());
  const FakeHttpAnswer announced = FakeHttpAnswer::text(
      200,
      R"({"windows":{"version":"3.0","url":"https://updates.example.test/downloads/setup.run"}})");
  const std::string unreadable =
      "Réponse du site updates.example.test illisible (le serveur a répondu ";
  const std::string no_download = "Téléchargement impossible : vérifiez la connexion internet.";
  struct Case {
    std::string name;
    FakeHttpAnswer feed;
    std::string checked;
    FakeHttpAnswer installer;
    std::string installed;
  };
  const std::vector<Case> cases = {
      {"400", FakeHttpAnswer::text(400, "bad", "text/plain"), unreadable + "400 (Status))",
       FakeHttpAnswer::text(400, "bad", "text/plain"), no_download},
      {"500", FakeHttpAnswer::text(500, "oops", "text/plain"), unreadable + "500 (Status))",
       FakeHttpAnswer::text(500, "oops", "text/plain"), no_download},
      {"302", redirect_elsewhere(),
       "redirection vers un autre serveur refusée : « elsewhere.example.test:443 »",
       redirect_elsewhere(), no_download},
  };
  // Each case serves its bad answer as the feed for the check, then a valid feed announcing
  // setup.run with the bad answer as the installer, so the download step is what fails.
  for (const Case& c : cases) {
    site.set(c.feed, c.installer);
    EXPECT_EQ(check_text(check_for_update(DistantSite::site())), c.checked) << c.name;
    site.set(announced, c.installer);
    // An empty result means the install went ahead, shown as started so it differs from every
    // expected error.
    EXPECT_EQ(install_update(setup(DistantSite::site())).value_or("started"), c.installed)
        << c.name;
  }
  EXPECT_EQ(launches, 0);
  // Every line the proxy saw is a CONNECT tunnel to the site's own name and port, so the statuses
  // compared above came from the site through the tunnel.
  for (const std::string& line : site.proxy.requests()) {
    EXPECT_EQ(line, "CONNECT updates.example.test:443 HTTP/1.1");
  }
}

TEST_F(UpdateTransport, AnInstallerAnnouncedPastTheCapIsRefusedBeforeAnyByteIsWritten) {
  // 10 GiB announced and sent slowly: written up to the cap, it would take minutes.
  FakeHttpAnswer huge;
  // 10737418240 is 10 × 1024³, the 10 GiB of the test's name.
  huge.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", "10737418240"}};
  huge.body = {{std::string(64 * 1024, 'x'), 0ms}};
  // After a first 64 KiB sent at once, the body goes on without end, 64 KiB every 10 ms.
  huge.endless = testsupport::HttpPiece{std::string(64 * 1024, 'x'), 10ms};
  // Atomic because the handler reads it on the server's thread; it is set once the server has a
  // port, so the feed's URL points back at this server.
  std::atomic<int> port{0};
  FakeHttpServer server(
      [&](const RecordedRequest& request) {
        // Any target but the feed, setup.run included, gets the endless answer.
        if (request.target != "/downloads/ovmail-version.json") return huge;
        return FakeHttpAnswer::text(200, R"({"windows":{"version":"3.0","url":"http://127.0.0.1:)" +
                                             std::to_string(port) + R"(/downloads/setup.run"}})");
      },
      {.tls = false});
  port = server.port();
  const UpdateSite site{"127.0.0.1", server.url("/downloads/ovmail-version.json"),
                        server.url("/downloads/")};
  std::stop_source stop;
  auto answer =
      std::async(std::launch::async, [&] { return install_update(setup(site), stop.get_token()); });
  // Within 30 s the install must have returned; a download carried on to the cap would still be
  // running.
  const bool refused_at_once = answer.wait_for(30s) == std::future_status::ready;
  // Stops a still-running download so answer.get below can return either way.
  stop.request_stop();
  EXPECT_TRUE(refused_at_once) << "the download of an installer announced at 10 GiB went on";
  EXPECT_EQ(answer.get(), "Téléchargement interrompu.");
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(std::filesystem::exists(home / "update" / "setup.run"));
}

}  // namespace
}  // namespace ovmail::update
