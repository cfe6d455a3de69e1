#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "core/json.h"
#include "support/fake_host.h"

namespace ovmail::testsupport {

struct CommandAnswer {
  bool ok = false;
  Json value;  // the result, or the error text as a JSON string
};

// One call of the page of `window` through the command table, handed over on the host's main
// loop as the host does; its answer comes later.
inline std::future<CommandAnswer> start_command(FakeHost& host, app::App& app, std::string command,
                                                const Json& args, std::string window = "main") {
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  app::Call call{std::move(command), dump_json(args), false, std::move(window),
                 [answer](bool ok, std::string json) {
                   answer->set_value({ok, parse_json(json).value_or(Json())});
                 }};
  host.post_to_main(
      [&app, call = std::move(call)]() mutable { app::handle_call(app, std::move(call)); });
  return answer->get_future();
}

// One call of the page, waited for; fails the test when no answer comes within `limit`.
inline CommandAnswer call_command(FakeHost& host, app::App& app, std::string command,
                                  const Json& args,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto future = start_command(host, app, std::move(command), args);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return future.get();
}

}  // namespace ovmail::testsupport
