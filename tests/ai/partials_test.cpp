// The partial texts handed to the pages: the first at once, a bounded number for a fast stream,
// the newest one even when the stream pauses, and the last text always.
#include "ai/partials.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace ovmail::ai {
namespace {

using namespace std::chrono_literals;

// What the pages were sent, from any thread.
struct Sent {
  std::mutex lock;
  std::vector<std::string> texts;
  std::function<void(std::string)> sink() {
    return [this](std::string text) {
      std::lock_guard guard(lock);
      texts.push_back(std::move(text));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard guard(lock);
    return texts;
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
};

TEST(PartialThrottle, AFastStreamGivesFewTextsAndAlwaysTheLast) {
  Sent sent;
  PartialThrottle throttle(sent.sink(), 1h);
  std::string answer;
  for (int i = 0; i < 10000; ++i) {
    answer += "x";
    throttle(Partial{answer, false, false});
  }
  throttle(Partial{answer, false, true});
  const std::vector<std::string> texts = sent.get();
  ASSERT_GE(texts.size(), 1u);
  EXPECT_LE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), answer);
}

TEST(PartialThrottle, AStreamThatPausesStillShowsItsNewestText) {
  Sent sent;
  PartialThrottle throttle(sent.sink(), 20ms);
  std::string answer = "Bon";
  throttle(Partial{answer, false, false});
  answer += "jour";
  throttle(Partial{answer, false, false});
  // No piece follows for now: the newest text still goes out.
  EXPECT_TRUE(sent.wait_for("Bonjour"));
}

TEST(PartialThrottle, NothingIsRepeatedAtTheEnd) {
  Sent sent;
  PartialThrottle throttle(sent.sink(), 0ms);
  const std::string answer = "Bon<think>x";
  throttle(Partial{answer, true, false});
  ASSERT_TRUE(sent.wait_for("Bon"));
  throttle(Partial{answer, true, true});
  // The local server's text is sent without its unfinished think block, once.
  EXPECT_EQ(sent.get(), std::vector<std::string>{"Bon"});
}

}  // namespace
}  // namespace ovmail::ai
