/*
 * Turns one call from the page into exactly one answer. dispatch finds the command's row by name
 * and runs it at once or on a pool worker. run builds an Args that holds the body to the row's
 * declared argument names, in order, and routes every result or exception through a Completion.
 * Args parses the JSON object once. Arguments that are not an object, or that nest too deep, fail
 * only at the first read. In probe mode Args records the reads a body makes without any call
 * behind them. Copies of a Completion share one atomic flag, so only the first answer reaches the
 * Reply.
 */
#include "app/dispatcher.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/pool.h"
#include "platform/host.h"

namespace ovmail::app {

// The texts are the ArgKind names in snake case; "" is only reached for a value outside the
// enumeration.
std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "text";
    case ArgKind::OptionalText:
      return "optional_text";
    case ArgKind::Boolean:
      return "boolean";
    case ArgKind::U32:
      return "u32";
    case ArgKind::OptionalU32:
      return "optional_u32";
    case ArgKind::U64:
      return "u64";
    case ArgKind::I64:
      return "i64";
    case ArgKind::Texts:
      return "texts";
    case ArgKind::U32s:
      return "u32s";
    case ArgKind::Record:
      return "record";
  }
  return "";
}

App::App(platform::Host& host, WorkerPool& pool)
    : host(host), pool(pool), events(host), job_starter(jobs, engine, pool, events) {}

// Stops the group "window <label>", the same text window_group builds, so the jobs started for
// that window end with it.
void App::window_closed(std::string_view label) { jobs.stop_group(window_group(label)); }

std::string window_group(std::string_view label) { return "window " + std::string(label); }

namespace {

// Splits on single spaces. "a b" gives {"a","b"} and "" gives {}. A trailing space adds nothing
// ("a " gives {"a"}), but a double space yields an empty name ("a  b" gives {"a","","b"}). The
// views point into `rest`'s text, which must outlive them.
std::vector<std::string_view> split_names(std::string_view rest) {
  std::vector<std::string_view> names;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    names.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return names;
}

// What a JSON value is, as the text of a refusal says it.
std::string json_kind_text(const Json& value) {
  // Only reached for valid JSON that is not an object, so whatever is not null, array, text or
  // boolean is told as a number.
  if (value.is_null()) return "null";
  if (value.is_array()) return "un tableau";
  if (value.is_string()) return "un texte";
  if (value.is_boolean()) return "un booléen";
  return "un nombre";
}

}  // namespace

std::vector<std::string_view> declared_args(const Command& command) {
  return split_names(command.args);
}

// A bytes payload is not parsed; every later read refuses it in find. A non-object value and a
// too-deep text are kept and refused at the first read. Other unreadable text throws here. Empty
// text leaves m_args empty, so every key reads as absent.
Args::Args(std::string_view command, const std::string& args_json, bool bytes_payload)
    : m_command(command), m_bytes_payload(bytes_payload) {
  if (bytes_payload) return;
  std::string error;
  auto parsed = parse_json(args_json, &error);
  if (parsed && parsed->is_object()) m_args = std::move(parsed);
  if (parsed && !m_args) m_not_object = json_kind_text(*parsed);
  // Too deep is the one parse failure worth its own reason: the page never sends it.
  if (!parsed && error == kJsonTooDeep) m_too_deep = true;
  // Any other unreadable text is no call at all, never one without arguments (no text at all
  // is one without).
  if (!parsed && !m_too_deep && !args_json.empty()) {
    // This French text is thrown as is, not in the "invalid args" form that fail builds.
    throw Error("Arguments illisibles : JSON invalide, " + describe_json_fault(args_json));
  }
}

Args::Args(std::string_view command, std::string_view declared, const std::string& args_json,
           bool bytes_payload)
    : Args(command, args_json, bytes_payload) {
  // The declared names are set after the delegated parse, so a throw from that parse never checks
  // them.
  m_declared = split_names(declared);
}

Args::Args(std::string_view command, std::size_t stop_at)
    : m_command(command), m_bytes_payload(false), m_stop_at(stop_at) {}

Args Args::probe(std::string_view command, std::size_t stop_at) { return Args(command, stop_at); }

// Every read takes the next index, in probe mode too. Probe mode tests only that m_stop_at is
// present, so stop_at 0 throws on the very first read. With stop_at 2, reads 0 and 1 answer empty
// values and read 2 throws ProbeStop carrying the third read. With declared names, read i must be
// the i-th name. A body that reads fewer names than its row declares passes.
bool Args::note(std::string_view key, ArgKind kind) const {
  const std::size_t index = m_reads++;
  if (m_stop_at) {
    m_probed.push_back({std::string(key), kind});
    if (index == *m_stop_at) throw ProbeStop{m_probed.back()};
    return true;
  }
  if (m_declared) {
    if (index >= m_declared->size() || (*m_declared)[index] != key) {
      // A body that reads what its row does not declare is a fault of the program; it is
      // caught here, before the body acts, and the page's contract never misses an argument.
      fail(key, "argument not declared in this order by the command table");
    }
  }
  return false;
}

void Args::fail(std::string_view key, std::string_view reason) const {
  throw Error("invalid args `" + std::string(key) + "` for command `" + std::string(m_command) +
              "`: " + std::string(reason));
}

// The checks run in this order: bytes payload, too deep, not an object, then no arguments at all.
// Every member is scanned rather than stopping at the first match, so a key present twice is
// refused instead of one copy being picked.
const Json* Args::find(std::string_view key) const {
  if (m_bytes_payload) {
    fail(key, "command " + std::string(m_command) + " expected a value for key " +
                  std::string(key) + " but the IPC call used a bytes payload");
  }
  if (m_too_deep) fail(key, kJsonTooDeep);
  // Broken arguments are told in French as unreadable ones are, whatever the command reads.
  if (!m_not_object.empty()) {
    throw Error("Arguments illisibles : un objet JSON est attendu, pas " + m_not_object);
  }
  // Only empty argument text gets here; every key is then absent.
  if (!m_args) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, value] : m_args->items()) {
    if (name != key) continue;
    if (found) fail(key, "duplicate field `" + std::string(key) + "`");
    found = &value;
  }
  return found;
}

// A key present with null is returned here, unlike in optional; the reader then decides whether
// null is acceptable.
const Json& Args::require(std::string_view key) const {
  const Json* value = find(key);
  if (!value) {
    fail(key, "command " + std::string(m_command) + " missing required key " + std::string(key));
  }
  return *value;
}

// In probe mode this answers T{} without touching the call. A JsonTypeError from the reader
// becomes an "invalid args" failure naming the key. fail never returns, so control never falls off
// the end.
template <class T, class Read>
T Args::required(std::string_view key, ArgKind kind, Read read) const {
  if (note(key, kind)) return T{};
  const Json& value = require(key);
  try {
    return read(value);
  } catch (const JsonTypeError& e) {
    fail(key, e.what());
  }
}

// An absent key and a null value both answer nullopt, but a value of the wrong type still fails.
template <class T, class Read>
std::optional<T> Args::optional(std::string_view key, ArgKind kind, Read read) const {
  if (note(key, kind)) return std::nullopt;
  const Json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  try {
    return read(*value);
  } catch (const JsonTypeError& e) {
    fail(key, e.what());
  }
}

std::string Args::text(std::string_view key) const {
  return required<std::string>(key, ArgKind::Text, read_text);
}
std::optional<std::string> Args::optional_text(std::string_view key) const {
  return optional<std::string>(key, ArgKind::OptionalText, read_text);
}
bool Args::boolean(std::string_view key) const {
  return required<bool>(key, ArgKind::Boolean, read_bool);
}
std::uint32_t Args::u32(std::string_view key) const {
  return required<std::uint32_t>(key, ArgKind::U32, read_u32);
}
std::optional<std::uint32_t> Args::optional_u32(std::string_view key) const {
  return optional<std::uint32_t>(key, ArgKind::OptionalU32, read_u32);
}
std::uint64_t Args::u64(std::string_view key) const {
  return required<std::uint64_t>(key, ArgKind::U64, read_u64);
}
std::int64_t Args::i64(std::string_view key) const {
  return required<std::int64_t>(key, ArgKind::I64, read_i64);
}
std::vector<std::string> Args::texts(std::string_view key) const {
  return required<std::vector<std::string>>(key, ArgKind::Texts, read_text_list);
}
std::vector<std::uint32_t> Args::u32s(std::string_view key) const {
  return required<std::vector<std::uint32_t>>(key, ArgKind::U32s, read_u32_list);
}

namespace {

// A linear scan; if two rows share a name, the first one wins.
const Command* find_command(std::string_view name, std::span<const Command> table) {
  for (const Command& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The answer to a failed command: the user's text of an ovmail::Error; for anything else the
// fixed internal-error text, the detail going to the log (no English library text, and no
// argument that could hold a secret, reaches the page or the log).
std::string error_answer(std::string_view command, std::exception_ptr error) {
  // Rethrowing lets the catch clauses sort the error by type. An Error's text goes to the page as
  // a JSON string. Anything else is only logged, and the page gets the fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return dump_json(Json(std::string(e.what())));
  } catch (const std::exception& e) {
    log_error("command " + std::string(command) + " failed: " + e.what());
  } catch (...) {
    log_error("command " + std::string(command) + " failed: unknown exception");
  }
  return dump_json(Json("erreur interne"));
}

// Reads the arguments and runs the body, answering exactly once whatever happens.
void run(App& app, const Command& command, const Call& call) {
  // The Completion exists before anything can throw, so every path below answers through it.
  Completion done(command.name, call.reply);
  CommandContext context{app, call.window, call.instance};
  if (command.runs == Runs::StartsWork) {
    try {
      Args args(command.name, command.args, call.args_json, call.bytes_payload);
      command.start(context, args, done);
    } catch (...) {
      const auto error = std::current_exception();
      // The lambda rethrows so that answer's own catch turns the exception into the error answer.
      // If the body had already handed `done` on and its work answered, this becomes a second
      // answer, which is logged and dropped.
      done.answer([&]() -> Json { std::rethrow_exception(error); });
    }
    return;
  }
  done.answer([&] {
    // Args is built inside `produce`, so unreadable arguments are answered as errors like a
    // failing body.
    Args args(command.name, command.args, call.args_json, call.bytes_payload);
    return command.body(context, args);
  });
}

}  // namespace

// The state is shared by every copy. `answered` is atomic because the work may answer from any
// thread.
struct Completion::State {
  std::string command;
  Reply reply;
  std::atomic<bool> answered{false};
};

Completion::Completion(std::string_view command, Reply reply) : m_state(std::make_shared<State>()) {
  m_state->command = command;
  m_state->reply = std::move(reply);
}

// `produce` runs, and its JSON is written, before the flag is checked, so a late second answer
// still does its work before being dropped. dump_json sits inside the try, so a failure while
// writing the JSON is answered too.
void Completion::answer(const std::function<Json()>& produce) const {
  bool ok = false;
  std::string json;
  try {
    json = dump_json(produce());
    ok = true;
  } catch (...) {
    json = error_answer(m_state->command, std::current_exception());
  }
  if (m_state->answered.exchange(true)) {
    log_warning("command " + m_state->command + " answered twice");
    return;
  }
  m_state->reply(ok, std::move(json));
}

// The text is passed through unchecked and always answered as ok.
void Completion::answer_json_text(std::string json) const {
  if (m_state->answered.exchange(true)) {
    log_warning("command " + m_state->command + " answered twice");
    return;
  }
  m_state->reply(true, std::move(json));
}

void run_dialog(Jobs& jobs, Completion done, std::function<Json()> dialog) {
  answer_from_job<Json>(
      jobs, "dialog", {}, [dialog = std::move(dialog)](std::stop_token) { return dialog(); },
      std::move(done));
}

// For OnWorker, the call moves into a shared_ptr owned by the pool task. `command` points into
// `table`, and `app` is captured by reference, so both must outlive the task. True means the call
// was handed on, not that it has been answered.
bool dispatch(App& app, Call call, std::span<const Command> table) {
  const Command* command = find_command(call.command, table);
  if (!command) return false;
  if (command->runs == Runs::OnWorker) {
    auto moved = std::make_shared<Call>(std::move(call));
    app.pool.submit([&app, command, moved] { run(app, *command, *moved); });
  } else {
    run(app, *command, call);
  }
  return true;
}

void handle_call(App& app, Call call) {
  std::string name = call.command;
  // The name and the reply are copied before `call` is moved into dispatch. dispatch never replies
  // when it returns false, so this is the only reply in that case.
  Reply reply = call.reply;
  if (!dispatch(app, std::move(call))) {
    reply(false, dump_json(Json("Command " + name + " not found")));
  }
}

}  // namespace ovmail::app
