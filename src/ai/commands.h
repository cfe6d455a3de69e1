#pragma once

// The assistant's commands as they run: each request is a job keyed by its identifier (the
// page's ai_cancel, the closing of the window that asked for it, or the program's exit ends it
// at once), its text streamed as "ai-partial" through the jobs' latest-value events.
//
// Event "ai-partial": {"id": the request's identifier, "text": the whole answer so far}, to
// every page (ai/partials.h).

#include <cstdint>
#include <stop_token>
#include <string>

#include "ai/request.h"
#include "ai/writer.h"
#include "core/async.h"
#include "core/json.h"

namespace ovmail::mail {
class Engine;
class JobStarter;
}  // namespace ovmail::mail

namespace ovmail::ai {

// Where a request runs and reports, the providers' addresses, and the jobs' group of the window
// that asked for it (empty: none).
struct AiContext {
  const mail::JobStarter& jobs;
  mail::Engine& engine;
  AiRequestOptions options;
  std::string window_group;
};

// Summarises the stored message; answers the summary as a JSON string.
void ai_summarize(const AiContext& context, const std::string& requestId,
                  const std::string& account, const std::string& folder, std::uint32_t uid,
                  Done<Json> done);

// Writes the message the request asks for; answers the text as a JSON string. Throws
// ovmail::Error("Compte inconnu") at once for an unknown account.
void ai_write(const AiContext& context, const AiWrite& request, Done<Json> done);

// Ends the request with this identifier, if it still runs; its connection is closed at once.
void ai_cancel(const mail::JobStarter& jobs, const std::string& requestId);

}  // namespace ovmail::ai
