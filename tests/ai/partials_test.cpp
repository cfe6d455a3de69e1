// The partial texts handed to the pages: the first at once, a bounded number for a fast stream,
// and the last text always.
#include "ai/partials.h"

#include <gtest/gtest.h>

#include <thread>

namespace ovmail::ai {
namespace {

using namespace std::chrono_literals;

TEST(PartialThrottle, AFastStreamGivesFewTextsAndAlwaysTheLast) {
  std::vector<std::string> sent;
  PartialThrottle throttle([&](std::string text) { sent.push_back(std::move(text)); }, 1h);
  std::string answer;
  for (int i = 0; i < 10000; ++i) {
    answer += "x";
    throttle(Partial{answer, false, false});
  }
  throttle(Partial{answer, false, true});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.front(), "x");
  EXPECT_EQ(sent.back(), answer);
}

TEST(PartialThrottle, NothingIsRepeatedAtTheEnd) {
  std::vector<std::string> sent;
  PartialThrottle throttle([&](std::string text) { sent.push_back(std::move(text)); }, 0ms);
  const std::string answer = "Bon<think>x";
  throttle(Partial{answer, true, false});
  throttle(Partial{answer, true, true});
  // The local server's text is sent without its unfinished think block.
  EXPECT_EQ(sent, std::vector<std::string>{"Bon"});
}

TEST(PartialThrottle, ASlowStreamGivesEveryText) {
  std::vector<std::string> sent;
  PartialThrottle throttle([&](std::string text) { sent.push_back(std::move(text)); }, 1ms);
  std::string answer;
  for (const char* piece : {"a", "b", "c"}) {
    answer += piece;
    throttle(Partial{answer, false, false});
    std::this_thread::sleep_for(5ms);
  }
  throttle(Partial{answer, false, true});
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "ab", "abc"}));
}

}  // namespace
}  // namespace ovmail::ai
