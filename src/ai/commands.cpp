#include "ai/commands.h"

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

// The jobs' key of the request with this identifier.
std::string request_key(const std::string& id) { return "ai " + id; }

std::string ask(const mail::JobContext& job, const AiRequestOptions& options, const std::string& id,
                const std::string& system_text, const std::string& user_text) {
  const AiConfig config = load_ai_config();
  PartialTexts partials(job.events, id);
  std::string answer =
      run_ai_request(config, system_text, user_text, std::ref(partials), job.stop, options);
  // The whole text leaves now: the partials drop what still waits when they go.
  job.events.flush();
  return answer;
}

// The stored message's bytes: the ring or the file cache, else the server in the account's turn.
std::string stored_message(const mail::JobContext& job, const std::string& account,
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

// Runs `work(job)` as a job of its own, stopped by its identifier (ai_cancel), by its window's
// closing, by the removal of the account it works for and by the program's exit; answers
// through `done`.
void start_request(const AiContext& context, const std::string& id, const std::string& account,
                   const char* name, std::function<std::string(const mail::JobContext&)> work,
                   Done<Json> done) {
  JobKeys keys{request_key(id), {mail::account_group(account)}};
  if (!context.window_group.empty()) keys.groups.push_back(context.window_group);
  context.jobs.answer_from_job<Json>(
      name, std::move(keys),
      [account, work = std::move(work)](const mail::JobContext& job) {
        // An account removed before the job was known by its group is gone by now.
        job.engine.account(account);
        return Json(work(job));
      },
      std::move(done));
}

}  // namespace

void ai_summarize(const AiContext& context, const std::string& requestId,
                  const std::string& account, const std::string& folder, std::uint32_t uid,
                  Done<Json> done) {
  const AiRequestOptions options = context.options;
  start_request(
      context, requestId, account, "ai_summarize",
      [=](const mail::JobContext& job) {
        const MessageDigest digest = summarize_input(stored_message(job, account, folder, uid));
        return ask(job, options, requestId, std::string(kSummarySystemText),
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
      context, request.requestId, request.account, "ai_write",
      [=](const mail::JobContext& job) {
        std::optional<MessageDigest> answered;
        if (request.origin) {
          answered = summarize_input(
              stored_message(job, request.account, request.origin->folder, request.origin->uid));
        }
        const Prompts prompts = write_prompts(request, writer, answered, load_ai_config().style);
        return ask(job, options, request.requestId, prompts.system_text, prompts.user_text);
      },
      std::move(done));
}

void ai_cancel(const mail::JobStarter& jobs, const std::string& requestId) {
  jobs.stop_key(request_key(requestId));
}

}  // namespace ovmail::ai
