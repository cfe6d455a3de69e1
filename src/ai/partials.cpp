#include "ai/partials.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/memory.h"
#include "platform/latest_events.h"

namespace ovmail::ai {
namespace {
constexpr std::string_view kEvent = "ai-partial";
}

std::string ai_partial_payload(const std::string& id, const std::string& text) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["text"] = text;
  return dump_json(payload);
}

PartialTexts::PartialTexts(platform::LatestEvents& events, std::string id)
    : m_events(events), m_id(std::move(id)) {}

PartialTexts::~PartialTexts() {
  m_events.forget(kEvent, m_id);
  // The request's texts are gone: what the allocator kept of them goes back to the system.
  std::string().swap(m_answer);
  release_free_memory();
}

void PartialTexts::operator()(const Partial& partial) {
  {
    std::lock_guard lock(m_lock);
    // Only what is new is copied; a piece that adds nothing sends nothing again.
    if (partial.answer.size() <= m_answer.size()) return;
    m_answer.append(partial.answer, m_answer.size());
    m_local = partial.local;
    // A text already due is made from the newest answer when it leaves: telling the events
    // again per piece costs more than the pieces.
    if (std::exchange(m_waiting, true)) return;
  }
  // Outside the lock: the events' thread takes it to make the text.
  m_events.latest(kEvent, m_id, [this] { return payload(); });
}

std::string PartialTexts::payload() {
  std::string text;
  {
    std::lock_guard lock(m_lock);
    m_waiting = false;
    text = m_local ? strip_think(m_answer) : m_answer;
  }
  return ai_partial_payload(m_id, text);
}

}  // namespace ovmail::ai
