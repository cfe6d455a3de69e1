#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "core/pool.h"
#include "settings/store.h"
#include "support/fake_host.h"

namespace ovmail::app {

// The shell on the fake host, with a private HOME (the data folder and the settings) and the
// settings cache emptied around each test.
class ShellTest : public ::testing::Test {
 protected:
  struct Answer {
    bool ok = false;
    std::string json;
  };

  ShellTest() {
    home = std::filesystem::temp_directory_path() /
           ("ovmail-shell-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    if (const char* saved = std::getenv("HOME")) saved_home = saved;
    ::setenv("HOME", home.c_str(), 1);
    settings::settings_store().forget();
  }
  ~ShellTest() override {
    settings::settings_store().forget();
    ::setenv("HOME", saved_home.c_str(), 1);
    std::filesystem::remove_all(home);
  }

  // One call of the interface from `window` (its page `instance`, when given), through the
  // command table; waits for its answer.
  Answer call(std::string command, std::string args, std::string window = "main",
              std::string instance = "") {
    auto answer = std::make_shared<std::promise<Answer>>();
    Call c{std::move(command), std::move(args), false, std::move(window),
           [answer](bool ok, std::string json) {
             answer->set_value({ok, std::move(json)});
           }};
    c.instance = std::move(instance);
    host.post_to_main([this, c = std::move(c)]() mutable { handle_call(app, std::move(c)); });
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  std::filesystem::path home;
  std::string saved_home;
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  App app{host, pool};
};

}  // namespace ovmail::app
