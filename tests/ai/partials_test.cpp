// The partial texts handed to the pages through the jobs' latest-value events: the first at once,
// a bounded number for a fast stream, the newest one even when the stream pauses, the last text
// always, and nothing after a request that failed or was cancelled.
#include "ai/partials.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/latest_events.h"

namespace ovmail::ai {
namespace {

using namespace std::chrono_literals;

// The texts of the "ai-partial" events of request "r", from any thread.
class Sent : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    const Json payload = parse_json(payload_json).value_or(Json());
    std::lock_guard guard(m_lock);
    if (event == "ai-partial" && payload.value("id", "") == "r") {
      m_texts.push_back(payload.value("text", ""));
    }
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::vector<std::string> get() {
    std::lock_guard guard(m_lock);
    return m_texts;
  }
  // Waits until `text` was sent; false after two seconds.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      const auto now = get();
      if (!now.empty() && now.back() == text) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_texts;
};

TEST(PartialTexts, AFastStreamGivesFewTextsAndAlwaysTheLast) {
  for (const auto interval : {std::chrono::milliseconds(1h), 0ms}) {
    Sent sent;
    platform::LatestEvents events(sent, interval);
    std::string answer;
    {
      PartialTexts partials(events, "r");
      for (int i = 0; i < 10000; ++i) {
        answer += "x";
        partials(Partial{answer, false, false});
      }
      partials(Partial{answer, false, true});
      // As the request does before it answers.
      events.flush();
    }
    const std::vector<std::string> texts = sent.get();
    ASSERT_GE(texts.size(), 1u);
    if (interval == 1h) {
      EXPECT_LE(texts.size(), 2u);
    }
    EXPECT_EQ(texts.back(), answer) << interval.count();
    for (std::size_t i = 1; i < texts.size(); ++i) {
      EXPECT_GT(texts[i].size(), texts[i - 1].size()) << "texts only grow";
    }
  }
}

TEST(PartialTexts, AStreamThatPausesStillShowsItsNewestText) {
  Sent sent;
  platform::LatestEvents events(sent, 20ms);
  PartialTexts partials(events, "r");
  std::string answer = "Bon";
  partials(Partial{answer, false, false});
  answer += "jour";
  partials(Partial{answer, false, false});
  // No piece follows for now: the newest text still goes out.
  EXPECT_TRUE(sent.wait_for("Bonjour"));
}

TEST(PartialTexts, NothingIsRepeatedAtTheEnd) {
  Sent sent;
  platform::LatestEvents events(sent, 0ms);
  PartialTexts partials(events, "r");
  const std::string answer = "Bon<think>x";
  partials(Partial{answer, true, false});
  ASSERT_TRUE(sent.wait_for("Bon"));
  partials(Partial{answer, true, true});
  events.flush();
  // The local server's text is sent without its unfinished think block, once.
  EXPECT_EQ(sent.get(), std::vector<std::string>{"Bon"});
}

TEST(PartialTexts, NothingFollowsARequestThatEndedWithoutItsAnswer) {
  Sent sent;
  platform::LatestEvents events(sent, 1h);
  {
    PartialTexts partials(events, "r");
    std::string answer = "Bon";
    partials(Partial{answer, false, false});
    ASSERT_TRUE(sent.wait_for("Bon"));
    // Waits for its interval when the request is cancelled.
    answer += "jour";
    partials(Partial{answer, false, false});
  }
  events.flush();
  EXPECT_EQ(sent.get(), std::vector<std::string>{"Bon"});
}

}  // namespace
}  // namespace ovmail::ai
