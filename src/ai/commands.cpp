#include "ai/commands.h"

#include <atomic>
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
#include "mail/job.h"
#include "mail/raw_fetch.h"
#include "platform/latest_events.h"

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

 private:
  mutable std::mutex m_lock;
  std::map<std::string, std::shared_ptr<std::stop_source>> m_running;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// One request from its command to its answer: a stop of its own, known to the registry from the
// command's call on, so that a cancel that follows the call at once finds it.
class Running {
 public:
  explicit Running(std::string id)
      : m_id(std::move(id)), m_stop(std::make_shared<std::stop_source>()) {
    registry().add(m_id, m_stop);
  }
  ~Running() { registry().remove(m_id, m_stop); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::stop_token token() const { return m_stop->get_token(); }
  // The job's stop (the program's exit) stops the request too, while `chain` lives.
  auto chain(std::stop_token job) const {
    return std::stop_callback(std::move(job), [stop = m_stop] { stop->request_stop(); });
  }

 private:
  std::string m_id;
  std::shared_ptr<std::stop_source> m_stop;
};

std::string ask(const mail::Job& job, const AiRequestOptions& options, const std::string& id,
                std::stop_token stop, const std::string& system_text,
                const std::string& user_text) {
  const AiConfig config = load_ai_config();
  PartialTexts partials(job.events, id);
  std::string answer =
      run_ai_request(config, system_text, user_text, std::ref(partials), std::move(stop), options);
  // Every text of the request reaches the pages before its answer.
  job.events.flush();
  return answer;
}

// The stored message's bytes: the ring or the file cache, else the server in the account's turn.
std::string stored_message(const mail::Job& job, const std::string& account,
                           const std::string& folder, std::uint32_t uid) {
  if (auto cached = mail::cached_raw_message(job.engine, account, folder, uid)) {
    return *cached->bytes;
  }
  const mail::RawMessage fetched = job.on_account<mail::RawMessage>(
      account, [account, folder, uid](mail::AccountSlot& slot, std::stop_token stop) {
        return mail::fetch_raw_from_server(slot, account, folder, uid, stop);
      });
  return *fetched.bytes;
}

// Runs `work(job, stop)` as a job of its own under the request's identifier, answering through
// `done`.
void start_request(const AiContext& context, std::string id, const char* name,
                   std::function<std::string(const mail::Job&, std::stop_token)> work,
                   Done<Json> done) {
  auto running = std::make_shared<Running>(id);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const JobHandle handle =
      context.jobs.start(name, [running, work = std::move(work), done, ran](const mail::Job& job) {
        ran->store(true);
        const auto chained = running->chain(job.stop);
        done(settle([&] { return Json(work(job, running->token())); }));
      });
  // A job refused because the program stops never runs its body.
  if (handle.ended() && !ran->load()) done(settle([]() -> Json { throw Stopped(); }));
}

}  // namespace

void ai_summarize(const AiContext& context, const std::string& requestId,
                  const std::string& account, const std::string& folder, std::uint32_t uid,
                  Done<Json> done) {
  const AiRequestOptions options = context.options;
  start_request(
      context, requestId, "ai_summarize",
      [=](const mail::Job& job, std::stop_token stop) {
        const MessageDigest digest = summarize_input(stored_message(job, account, folder, uid));
        return ask(job, options, requestId, std::move(stop), std::string(kSummarySystemText),
                   summary_user_text(digest));
      },
      std::move(done));
}

void ai_write(const AiContext& context, const AiWrite& request, Done<Json> done) {
  const settings::Account account = context.engine.account(request.account);
  const std::string writer =
      trim_white_space(account.displayName).empty() ? account.name : account.displayName;
  const AiRequestOptions options = context.options;
  start_request(
      context, request.requestId, "ai_write",
      [=](const mail::Job& job, std::stop_token stop) {
        std::optional<MessageDigest> answered;
        if (request.origin) {
          answered = summarize_input(
              stored_message(job, request.account, request.origin->folder, request.origin->uid));
        }
        const Prompts prompts = write_prompts(request, writer, answered, load_ai_config().style);
        return ask(job, options, request.requestId, std::move(stop), prompts.system_text,
                   prompts.user_text);
      },
      std::move(done));
}

void ai_cancel(const std::string& requestId) { registry().cancel(requestId); }

}  // namespace ovmail::ai
