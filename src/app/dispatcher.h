#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/quit_saves.h"
#include "core/async.h"
#include "core/jobs.h"
#include "core/json.h"
#include "core/pool.h"
#include "mail/account_queue.h"
#include "mail/engine.h"
#include "mail/job.h"
#include "message/account_test.h"
#include "message/after_send.h"
#include "message/transport.h"
#include "platform/latest_events.h"
#include "platform/windows.h"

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
  // The calling page's instance, where a label may show in several pages (the web host's
  // browser windows); "" otherwise.
  std::string instance = {};
};

// What the commands reach of the running application.
struct App {
  App(platform::Host& host, WorkerPool& pool);
  mail::Engine engine;
  platform::Host& host;
  WorkerPool& pool;
  // Held across a read of the stored accounts and the Engine's rebuild from it
  // (sync_engine_accounts), so that an older read never lands after a newer one.
  std::mutex accounts_sync;
  // The jobs' events, in front of the host's; declared before the jobs, which use them.
  platform::LatestEvents events;
  // Every activity that outlives a command, dialogs included; stopped and joined with the
  // pool's commands by stop_background before anything here goes.
  Jobs jobs;
  // Starts the jobs that work on accounts or report to the pages, with what they are handed.
  mail::JobStarter job_starter;
  // The waits of send_mail's SMTP conversations; tests shorten them, the product keeps these.
  message::SendLimits send_limits;
  // The waits of account_test's connections; tests lengthen them, the product keeps these.
  message::AccountTestLimits account_test_limits;
  // What follows the mails the SMTP server accepted, kept in the data folder until done; the
  // stop finishes what it cut short (stop_background).
  message::AfterSend after_send;
  // The composers' last save, which the hosts ask for before their stop.
  QuitSaves quit_saves;

  // The hosts call it when a window has gone with its page: the jobs it asked for (its AI
  // requests) stop.
  void window_closed(std::string_view label);
};

// The jobs' group of what the window labelled `label` asked for.
std::string window_group(std::string_view label);

// The ways a command body reads one argument, named after the reading member of Args.
enum class ArgKind { Text, OptionalText, Boolean, U32, OptionalU32, U64, I64, Texts, U32s, Record };
std::string_view arg_kind_name(ArgKind kind);

// One argument read by a body: what the probe of a command row records.
struct ArgRead {
  std::string name;
  ArgKind kind;
};

// Reads a call's arguments by key and type. A failure throws ovmail::Error with the full text
// "invalid args `key` for command `name`: reason".
class Args {
 public:
  Args(std::string_view command, const std::string& args_json, bool bytes_payload);
  // As above, holding the body to the row's declared argument names, in reading order: a read
  // of any other key, or out of order, fails before the body has done anything.
  Args(std::string_view command, std::string_view declared, const std::string& args_json,
       bool bytes_payload);

  // Probe mode: no call behind it. The first `stop_at` reads answer empty values; the next read
  // throws ProbeStop carrying it. Lets a test list what a body reads without running it.
  struct ProbeStop {
    ArgRead read;
  };
  static Args probe(std::string_view command, std::size_t stop_at);
  const std::vector<ArgRead>& probed() const { return m_probed; }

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
  auto record(std::string_view key, Read&& read) const
      -> decltype(read(std::declval<const Json&>())) {
    if (note(key, ArgKind::Record)) return {};
    const Json& value = require(key);
    try {
      return read(value);
    } catch (const JsonTypeError& e) {
      fail(key, e.what());
    }
  }

 private:
  Args(std::string_view command, std::size_t stop_at);
  // Checks one read against the declaration, or records it in probe mode; true when the read
  // must answer an empty value instead of reading the call (probe mode).
  bool note(std::string_view key, ArgKind kind) const;
  const Json* find(std::string_view key) const;
  const Json& require(std::string_view key) const;
  template <class T, class Read>
  std::optional<T> optional(std::string_view key, ArgKind kind, Read read) const;
  template <class T, class Read>
  T required(std::string_view key, ArgKind kind, Read read) const;
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

  std::string_view m_command;
  bool m_bytes_payload;
  std::optional<Json> m_args;  // nothing unless the call carried a JSON object
  std::optional<std::vector<std::string_view>> m_declared;  // when held to the row's names
  std::optional<std::size_t> m_stop_at;                     // probe mode
  mutable std::size_t m_reads = 0;
  mutable std::vector<ArgRead> m_probed;
  bool m_too_deep = false;  // the arguments nested past the JSON reader's limit
  // What the call carried instead of an object ("un tableau", "null"...), when it did.
  std::string m_not_object;
};

// Answers one call exactly once: with the JSON its work produces, or with its error. An
// ovmail::Error answers its text; any other exception answers the internal-error text, its
// detail going to the log. Copies share the one answer; a second answer is ignored.
class Completion {
 public:
  Completion(std::string_view command, Reply reply);

  // Runs `produce` now and answers what it returns or throws.
  void answer(const std::function<Json()>& produce) const;
  // Answers JSON text already written: for large answers put together from pieces that are
  // written once each.
  void answer_json_text(std::string json) const;
  // Answers the outcome of work that ran elsewhere (mail::run_on_account and the like).
  void operator()(const Settled<Json>& result) const { answer(result); }

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

struct CommandContext {
  App& app;
  const std::string& window;
  const std::string& instance;
  platform::Caller caller() const { return {window, instance}; }
  mail::Engine& engine() { return app.engine; }
  platform::Host& host() { return app.host; }
  WorkerPool& pool() { return app.pool; }
  // Requested when the program stops: long work checks it and interrupts itself on it.
  std::stop_token stop() { return app.pool.stop_token(); }

  // Runs `work(slot, stop) -> Json` on the account's queue and answers through `done`.
  // Throws ovmail::Error("Compte inconnu") at once for an unknown account.
  template <class Work>
  void on_account(const std::string& account, Completion done, Work work) {
    mail::run_on_account<Json>(engine(), pool(), account, stop(), std::move(work),
                               [done](Settled<Json> result) { done(result); });
  }
  // As on_account, for a read whose answer depends on `key` alone: identical reads waiting for
  // the account's turn share one exchange (mail::read_on_account).
  template <class Work>
  void read_account(const std::string& account, std::string key, Completion done, Work work) {
    mail::read_on_account<Json>(engine(), pool(), account, std::move(key), stop(), std::move(work),
                                [done](Settled<Json> result) { done(result); });
  }
};

// Where a command's body runs:
// - AtOnce: on the main thread, answering with what it returns. Quick work only.
// - OnWorker: on a pool worker, answering with what it returns. Never for an account's mailbox
//   (that goes through StartsWork and CommandContext::on_account) nor for a native dialog.
// - StartsWork: on the main thread; the body reads its arguments, starts its work and returns at
//   once without blocking; the work answers through the Completion, exactly once, from any
//   thread. This is the form for every command that works on accounts: one account's work
//   goes through CommandContext::on_account; a command over several accounts calls
//   mail::run_on_account once per account with a `done` that counts down a shared counter and
//   answers with the last one, so that no thread waits for the slow ones; a native dialog
//   runs as a short-lived job of its own (run_dialog). An exception thrown by the body
//   before it handed the Completion on is answered as the error.
enum class Runs { AtOnce, OnWorker, StartsWork };
using CommandBody = Json (*)(CommandContext&, const Args&);
using StartBody = void (*)(CommandContext&, const Args&, Completion);

struct Command {
  std::string_view name;
  Runs runs;
  // The argument names the body reads, in reading order, separated by single spaces. The page's
  // contract is checked against these and against what the body reads.
  std::string_view args;
  CommandBody body = nullptr;  // AtOnce and OnWorker: reads its arguments in order, then runs
  StartBody start = nullptr;   // StartsWork: reads its arguments in order, then starts the work
};

// The declared argument names of a row, in order.
std::vector<std::string_view> declared_args(const Command& command);

// Runs `dialog() -> Json` as a short-lived job of its own (a native dialog waits for the user,
// and must hold neither the main loop nor a pool worker), answering through `done`; once the
// program stops, it answers as stopped without showing anything.
void run_dialog(Jobs& jobs, Completion done, std::function<Json()> dialog);

// Every command of the interface.
std::span<const Command> command_table();

// Handles one call; must run on the host's main thread. Answers false, without replying, when
// the name is no command of `table`.
bool dispatch(App& app, Call call, std::span<const Command> table = command_table());

// As dispatch, answering "Command {} not found" for an unknown name, as the bridge does.
void handle_call(App& app, Call call);

}  // namespace ovmail::app
