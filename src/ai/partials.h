#pragma once

// The partial texts of one request, as "ai-partial" events through the jobs' latest-value
// events, which decide when each leaves. The reader only notes each piece; the text is made when
// the event leaves, so that a stream of many pieces is not copied whole for each.

#include <mutex>
#include <string>

#include "ai/request.h"

namespace ovmail::platform {
class LatestEvents;
}

namespace ovmail::ai {

class PartialTexts {
 public:
  PartialTexts(platform::LatestEvents& events, std::string id);
  // A text still waiting is dropped: nothing of a failed or cancelled request follows it.
  // After a whole answer, the caller flushes the events instead.
  ~PartialTexts();
  PartialTexts(const PartialTexts&) = delete;
  PartialTexts& operator=(const PartialTexts&) = delete;

  void operator()(const Partial& partial);

 private:
  std::string payload();

  platform::LatestEvents& m_events;
  const std::string m_id;
  std::mutex m_lock;
  std::string m_answer;  // a copy of the answer, grown by each piece
  bool m_local = false;
  bool m_waiting = false;  // a text is due with the events
};

// The payload of "ai-partial": {"id": the request's identifier, "text": the answer so far}.
std::string ai_partial_payload(const std::string& id, const std::string& text);

}  // namespace ovmail::ai
