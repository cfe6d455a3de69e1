/*
 * Checks that events reach every page of the host, once each, whether they are sent from a worker
 * thread or the main one, with payloads as exact JSON text.
 */
#include "mail/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "settings/events.h"
#include "support/fake_host.h"
#include "support/wait_limit.h"

namespace ovmail::mail {
namespace {

using Delivery = testsupport::FakeHost::Delivery;

TEST(Events, PayloadBytesExactOnceToEveryPageFromAnyThread) {
  testsupport::FakeHost host({"main", "settings"});
  std::thread worker([&] { emit_mail_changed(host, {"a1", "Déjà \"lu\"\\x", 0}); });
  testsupport::within("the worker", [&] { worker.join(); });
  host.run_on_main([&] { settings::emit_settings_changed(host, "accounts"); });
  // Two events sent to two pages make four deliveries.
  ASSERT_TRUE(host.wait_for_deliveries(4));
  // Quotes and backslashes in the folder name are escaped; accented letters stay as UTF-8 bytes.
  const std::string mail = R"({"account":"a1","folder":"Déjà \"lu\"\\x","newMessages":0})";
  std::vector<Delivery> expected = {
      {"main", "mail-changed", mail},
      {"settings", "mail-changed", mail},
      {"main", "settings-changed", "\"accounts\""},
      {"settings", "settings-changed", "\"accounts\""},
  };
  EXPECT_EQ(host.deliveries(), expected);
}

}  // namespace
}  // namespace ovmail::mail
