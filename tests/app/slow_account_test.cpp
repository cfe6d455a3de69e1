// A slow account must not hold up the commands of another: every command waiting on one
// account's slot occupies a worker, and the pool grows past them.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "core/pool.h"
#include "imap/client.h"
#include "mail/slot.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/temp_home.h"

namespace ovmail::app {
namespace {

using SlowAccount = testsupport::TempHomeTest;

TEST_F(SlowAccount, DoesNotDelayAnotherAccount) {
  testsupport::FakeHost host;
  WorkerPool pool;
  App app(host, pool);
  settings::Account slow, other;
  slow.id = "slow";
  other.id = "other";
  other.name = "Autre";
  other.username = "me";
  other.password = "secret";
  other.imapHost = "127.0.0.1";
  other.imapPort = testsupport::refused_port();
  app.engine.rebuild({slow, other}, {});

  // A long operation holds the slow account's slot; many commands queue behind it.
  std::unique_lock held(app.engine.slot("slow")->lock);
  std::vector<std::future<std::string>> waiting;
  auto call = [&](std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    host.post_to_main([&app, command, args, answer] {
      dispatch(app, Call{command, args, false, "main",
                         [answer](bool, std::string json) { answer->set_value(json); }});
    });
    return future;
  };
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(call("messages", R"({"account":"slow","folder":"INBOX"})"));
  }

  auto answer = call("folders", R"({"account":"other"})");
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(answer.get().find("Autre : connexion"), std::string::npos);
  for (auto& future : waiting) {
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  held.unlock();
  for (auto& future : waiting) future.wait();
}

}  // namespace
}  // namespace ovmail::app
