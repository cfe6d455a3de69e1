#include "update/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/test_key.h"

namespace ovmail::update {
namespace {

using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::TestKey;

// The maker's site on 127.0.0.1: the feed, an installer and its signature, each replaceable.
struct Site {
  // Guards the three answers: the server reads them on its own thread while a test replaces them.
  std::mutex mutex;
  FakeHttpAnswer feed = FakeHttpAnswer::text(200, "{}");
  FakeHttpAnswer installer = FakeHttpAnswer::text(200, "", "application/octet-stream");
  FakeHttpAnswer signature = FakeHttpAnswer::text(404, "", "text/plain");
  // The order of checks matters: a signature address also starts with /downloads/, so ".sig" must
  // be tested before the installer prefix.
  FakeHttpServer server{[this](const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.target == "/downloads/ovmail-version.json") return feed;
    if (request.target.ends_with(".sig")) return signature;
    if (request.target.starts_with("/downloads/")) return installer;
    return FakeHttpAnswer::text(404, "not here", "text/plain");
  }};

  // The host matches the feed and download addresses, so announced installers fall within the
  // download prefix.
  UpdateSite site() const {
    return {"127.0.0.1", server.url("/downloads/ovmail-version.json"), server.url("/downloads/")};
  }
  void announce(const std::string& version, const std::string& file = "orvelo-setup.run") {
    feed = FakeHttpAnswer::text(200, R"({"windows":{"version":")" + version + R"(","url":")" +
                                         server.url("/downloads/" + file) +
                                         R"(","sizeMb":1.5},"notes":["Plus rapide"]})");
  }
};

class UpdateInstall : public testsupport::TempHomeTest {
 protected:
  struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::string bytes;  // the file as it was when started
  };
  InstallSetup setup(Site& site) {
    InstallSetup s{site.site(), key.public_pem(), home / "update", nullptr};
    // The file is read at launch time, so the recorded bytes are those that would have been
    // started; returning no text lets install_update answer no error.
    s.launcher = [this](const std::filesystem::path& program,
                        const std::vector<std::string>& args) -> std::optional<std::string> {
      std::ifstream in(program, std::ios::binary);
      launches.push_back({program, args, std::string(std::istreambuf_iterator<char>(in), {})});
      return std::nullopt;
    };
    return s;
  }
  // A missing folder gives an error and a count of 0, so "no files left" holds whether the folder
  // was emptied or never made.
  std::size_t files_left() const {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(home / "update", error);
         !error && it != std::filesystem::directory_iterator(); ++it) {
      ++count;
    }
    return count;
  }

  TestKey key;
  std::vector<Launch> launches;
};

TEST_F(UpdateInstall, CheckReadsTheFeedWithItsHeaders) {
  Site site;
  site.announce("2.1");
  // The answer is a variant: UpdateInfo, NoUpdate or CheckFailure.
  auto checked = check_for_update(site.site());
  ASSERT_TRUE(std::holds_alternative<UpdateInfo>(checked));
  const auto& info = std::get<UpdateInfo>(checked);
  EXPECT_EQ(info.version, "2.1");
  EXPECT_EQ(info.url, site.server.url("/downloads/orvelo-setup.run"));
  EXPECT_EQ(info.notes, std::vector<std::string>{"Plus rapide"});
  const auto request = site.server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("user-agent"), "Mozilla/5.0 (ORVELO Mail 2.0.9)");
  EXPECT_EQ(request.header("cache-control"), "no-cache");

  // The same version as the running one gives NoUpdate, not a failure.
  site.announce("2.0.9");
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(check_for_update(site.site())));
}

TEST_F(UpdateInstall, HostileOrAbsentFeedsGiveATextAndNothingElse) {
  struct Case {
    const char* name;
    FakeHttpAnswer feed;
    std::string starts;
  };
  // One feed opens an array and then sends spaces with no end; the other is a 3 MiB text (3 << 20
  // = 3,145,728 bytes). Both must end in a failure; their empty expected start matches any text.
  FakeHttpAnswer endless = FakeHttpAnswer::text(200, "{\"notes\":[");
  endless.endless = testsupport::HttpPiece{std::string(64 * 1024, ' ')};
  FakeHttpAnswer huge = FakeHttpAnswer::text(200, "{\"x\":\"" + std::string(3 << 20, 'a') + "\"}");
  const Case cases[] = {
      {"HTML error page", FakeHttpAnswer::text(404, "<html>Not found</html>", "text/html"),
       "Réponse du site 127.0.0.1 illisible"},
      {"endless", endless, ""},
      {"huge", huge, ""},
  };
  Site site;
  for (const Case& c : cases) {
    site.feed = c.feed;
    auto checked = check_for_update(site.site());
    ASSERT_TRUE(std::holds_alternative<CheckFailure>(checked)) << c.name;
    EXPECT_TRUE(std::get<CheckFailure>(checked).text.starts_with(c.starts))
        << c.name << ": " << std::get<CheckFailure>(checked).text;
  }
  // Nobody listens.
  UpdateSite gone = site.site();
  // Nothing listens on port 1, so the connection itself fails.
  gone.feed_url = "https://127.0.0.1:1/downloads/ovmail-version.json";
  auto checked = check_for_update(gone);
  ASSERT_TRUE(std::holds_alternative<CheckFailure>(checked));
  EXPECT_EQ(std::get<CheckFailure>(checked).text, "Site 127.0.0.1 injoignable");
}

TEST_F(UpdateInstall, ASignedInstallerIsStartedAndNothingElseEver) {
  Site site;
  site.announce("2.1");
  const std::string installer = "#!/bin/sh\necho installed\n" + std::string(200'000, '#');
  site.installer = FakeHttpAnswer::text(200, installer, "application/octet-stream");
  site.installer.body = {{installer.substr(0, 1000)}, {installer.substr(1000)}};
  site.installer.framing = FakeHttpAnswer::Framing::Chunked;

  struct Case {
    const char* name;
    std::optional<std::string> signature;  // none: 404
    std::string served;                    // the installer as served
    bool started;
  };
  std::string changed = installer;
  // Flipping the low bit of one byte in the middle makes the signature over the original no longer
  // match.
  changed[100'000] ^= 1;
  const TestKey other;
  // Only the last case is valid; every other one must start nothing and leave no file, whatever
  // the signature's fault.
  const Case cases[] = {
      {"no signature", std::nullopt, installer, false},
      {"signature of another key", other.sign(installer), installer, false},
      {"one byte changed", key.sign(installer), changed, false},
      {"empty signature", "", installer, false},
      {"signed", key.sign(installer), installer, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(site.mutex);
      site.installer = FakeHttpAnswer::text(200, c.served, "application/octet-stream");
      site.signature = c.signature
                           ? FakeHttpAnswer::text(200, *c.signature, "application/octet-stream")
                           : FakeHttpAnswer::text(404, "", "text/plain");
    }
    launches.clear();
    const auto answer = install_update(setup(site));
    if (c.started) {
      EXPECT_EQ(answer, std::nullopt) << c.name;
      ASSERT_EQ(launches.size(), 1u) << c.name;
      EXPECT_EQ(launches[0].program, home / "update" / "orvelo-setup.run");
      // The installer is started with these three arguments.
      EXPECT_EQ(launches[0].args, (std::vector<std::string>{"/P", "/UPDATE", "/R"}));
      // The started file is byte for byte the verified download.
      EXPECT_EQ(launches[0].bytes, installer);
    } else {
      EXPECT_EQ(answer, "Installateur refusé : signature ORVELO absente ou invalide.") << c.name;
      EXPECT_TRUE(launches.empty()) << c.name;
      EXPECT_EQ(files_left(), 0u) << c.name;
    }
  }
}

TEST_F(UpdateInstall, DownloadFailuresStartNothing) {
  Site site;
  struct Case {
    const char* name;
    std::string file;
    FakeHttpAnswer installer;
    std::string answer;
  };
  // The answer announces 5000 bytes by length and the connection then closes before all of them
  // come.
  FakeHttpAnswer cut =
      FakeHttpAnswer::text(200, std::string(5000, 'x'), "application/octet-stream");
  cut.framing = FakeHttpAnswer::Framing::Length;
  cut.cut_short = true;
  // A redirect to another host must fail like a 404 rather than fetch from there.
  FakeHttpAnswer elsewhere = FakeHttpAnswer::text(302, "", "text/plain");
  elsewhere.headers = {{"Location", "https://localhost:1/evil.run"}};
  // A file name with escaped "../" is refused before any download, with its own text.
  const Case cases[] = {
      {"not found", "setup.run", FakeHttpAnswer::text(404, "", "text/plain"),
       "Téléchargement impossible : vérifiez la connexion internet."},
      {"server error", "setup.run", FakeHttpAnswer::text(503, "", "text/plain"),
       "Téléchargement impossible : vérifiez la connexion internet."},
      {"cut short", "setup.run", cut, "Téléchargement interrompu."},
      {"redirected elsewhere", "setup.run", elsewhere,
       "Téléchargement impossible : vérifiez la connexion internet."},
      {"dots in the name", "..%2F..", FakeHttpAnswer::text(200, "x"),
       "Adresse de téléchargement invalide."},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(site.mutex);
      site.announce("3.0", c.file);
      site.installer = c.installer;
    }
    launches.clear();
    EXPECT_EQ(install_update(setup(site)), c.answer) << c.name;
    EXPECT_TRUE(launches.empty()) << c.name;
    EXPECT_EQ(files_left(), 0u) << c.name;
  }
  // Announcing the running version makes install_update answer that no new version exists.
  site.announce("2.0.9");
  EXPECT_EQ(install_update(setup(site)), "Aucune nouvelle version disponible.");
}

}  // namespace
}  // namespace ovmail::update
