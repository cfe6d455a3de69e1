#include "ai/commands.h"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "ai/config.h"
#include "ai/partials.h"
#include "ai/summary.h"
#include "core/utf8.h"
#include "mail/engine.h"
#include "mail/raw_fetch.h"
#include "platform/event_sink.h"

namespace ovmail::ai {
namespace {

// The requests under way, by the page's identifier.
class Registry {
 public:
  void add(const std::string& id, const std::shared_ptr<std::stop_source>& stop) {
    std::lock_guard lock(m_lock);
    m_running[id] = stop;
  }
  void remove(const std::string& id, const std::shared_ptr<std::stop_source>& stop) {
    std::lock_guard lock(m_lock);
    const auto found = m_running.find(id);
    if (found != m_running.end() && found->second == stop) m_running.erase(found);
  }
  void cancel(const std::string& id) {
    std::shared_ptr<std::stop_source> stop;
    {
      std::lock_guard lock(m_lock);
      const auto found = m_running.find(id);
      if (found == m_running.end()) return;
      stop = found->second;
    }
    stop->request_stop();
  }
  std::size_t size() const {
    std::lock_guard lock(m_lock);
    return m_running.size();
  }

 private:
  mutable std::mutex m_lock;
  std::map<std::string, std::shared_ptr<std::stop_source>> m_running;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// One request from its command to its answer: a stop of its own that the program's stop also
// requests, known to the registry while it runs.
class Running {
 public:
  Running(std::string id, std::stop_token program)
      : m_id(std::move(id)),
        m_stop(std::make_shared<std::stop_source>()),
        m_chained(std::move(program), [stop = m_stop] { stop->request_stop(); }) {
    registry().add(m_id, m_stop);
  }
  ~Running() { registry().remove(m_id, m_stop); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  const std::string& id() const { return m_id; }
  std::stop_token token() const { return m_stop->get_token(); }

 private:
  std::string m_id;
  std::shared_ptr<std::stop_source> m_stop;
  std::stop_callback<std::function<void()>> m_chained;
};

std::string ask(const AiContext& context, const Running& running, const std::string& system_text,
                const std::string& user_text) {
  const AiConfig config = load_ai_config();
  platform::EventSink& events = context.events;
  const std::string& id = running.id();
  PartialThrottle partials([&events, &id](std::string text) { emit_ai_partial(events, id, text); });
  return run_ai_request(config, system_text, user_text, std::ref(partials), running.token(),
                        context.options);
}

// The stored message's bytes, then `use(bytes)` on a worker, answered through `done`.
void with_message(const AiContext& context, const std::shared_ptr<Running>& running,
                  const std::string& account, const std::string& folder, std::uint32_t uid,
                  std::function<Json(const std::string&)> use, Done<Json> done) {
  mail::fetch_raw_message(context.engine, context.pool, account, folder, uid, running->token(),
                          [running, use = std::move(use), done](Settled<mail::RawMessage> raw) {
                            done(settle([&] { return use(*raw().bytes); }));
                          });
}

}  // namespace

void emit_ai_partial(platform::EventSink& events, const std::string& id, const std::string& text) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["text"] = text;
  events.emit("ai-partial", dump_json(payload));
}

void ai_summarize(const AiContext& context, const std::string& requestId,
                  const std::string& account, const std::string& folder, std::uint32_t uid,
                  Done<Json> done) {
  auto running = std::make_shared<Running>(requestId, context.stop);
  with_message(
      context, running, account, folder, uid,
      [context, running](const std::string& raw) {
        const MessageDigest digest = summarize_input(raw);
        return Json(
            ask(context, *running, std::string(kSummarySystemText), summary_user_text(digest)));
      },
      std::move(done));
}

void ai_write(const AiContext& context, const AiWrite& request, Done<Json> done) {
  const settings::Account account = context.engine.account(request.account);
  const std::string writer =
      trim_white_space(account.displayName).empty() ? account.name : account.displayName;
  auto running = std::make_shared<Running>(request.requestId, context.stop);
  const auto write = [context, running, request, writer](std::optional<MessageDigest> answered) {
    const Prompts prompts = write_prompts(request, writer, answered, load_ai_config().style);
    return Json(ask(context, *running, prompts.system_text, prompts.user_text));
  };
  if (request.origin) {
    with_message(
        context, running, request.account, request.origin->folder, request.origin->uid,
        [write](const std::string& raw) { return write(summarize_input(raw)); }, std::move(done));
    return;
  }
  const bool queued =
      context.pool.submit([write, done] { done(settle([&] { return write(std::nullopt); })); });
  if (!queued) done(settle([]() -> Json { throw Stopped(); }));
}

void ai_cancel(const std::string& requestId) { registry().cancel(requestId); }

std::size_t ai_requests_running() { return registry().size(); }

}  // namespace ovmail::ai
