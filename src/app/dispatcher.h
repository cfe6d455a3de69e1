#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mail/engine.h"

namespace ovmail {
class WorkerPool;
}
namespace ovmail::platform {
class Host;
}

namespace ovmail::app {

// Answers one call exactly once: ok with the result's JSON text, or not ok with the error text
// written as a JSON string.
using Reply = std::function<void(bool ok, std::string json)>;

struct Call {
  std::string command;
  std::string args_json = "{}";  // the arguments object as JSON text
  bool bytes_payload = false;    // the call carried raw bytes instead of JSON
  std::string window;            // label of the calling window
  Reply reply;
};

// What the commands reach of the running application.
struct App {
  App(platform::Host& host, WorkerPool& pool) : host(host), pool(pool) {}
  mail::Engine engine;
  platform::Host& host;
  WorkerPool& pool;
};

// Reads a call's arguments by key and type. A failure throws ovmail::Error with the full text
// "invalid args `key` for command `name`: reason".
class Args {
 public:
  Args(std::string_view command, const std::string& args_json, bool bytes_payload);

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::vector<std::uint32_t> u32s(std::string_view key) const;

  // A record read by `read` from the key's value (a RecordReader-based reader).
  template <class Read>
  auto record(std::string_view key, Read&& read) const -> decltype(read(std::declval<const Json&>())) {
    const Json& value = require(key);
    try {
      return read(value);
    } catch (const JsonTypeError& e) {
      fail(key, e.what());
    }
  }

 private:
  const Json* find(std::string_view key) const;
  const Json& require(std::string_view key) const;
  template <class T, class Read>
  std::optional<T> optional(std::string_view key, Read read) const;
  template <class T, class Read>
  T required(std::string_view key, Read read) const;
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

  std::string_view m_command;
  bool m_bytes_payload;
  std::optional<Json> m_args;  // nothing unless the call carried a JSON object
};

struct CommandContext {
  App& app;
  const std::string& window;
  mail::Engine& engine() { return app.engine; }
  platform::Host& host() { return app.host; }
};

enum class Runs { AtOnce, Task };
using CommandBody = Json (*)(CommandContext&, const Args&);

struct Command {
  std::string_view name;
  Runs runs;
  CommandBody body;  // reads its arguments in order, then runs the command
};

// Every command of the interface.
std::span<const Command> command_table();

// Handles one call; must run on the host's main thread. Answers false, without replying, when
// the name is no command of `table`.
bool dispatch(App& app, Call call, std::span<const Command> table = command_table());

// As dispatch, answering "Command {} not found" for an unknown name, as the bridge does.
void handle_call(App& app, Call call);

}  // namespace ovmail::app
