/*
 * Checks that LatestEvents merges keyed values for each event. A key's first value goes out at
 * once. Later values wait out an interval, and only the newest of them leaves. Plain events pass
 * through unmerged and unreordered, after anything still waiting. Flush or destruction delivers
 * each key's last value. A RecordingSink stands in for the event sink: it records each emit under
 * a lock, so a test can read or poll the list while other threads emit.
 */
#include "platform/latest_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs.h"
#include "support/bounded_jobs.h"

namespace ovmail::platform {
namespace {

using namespace std::chrono_literals;

// One delivery as the sink received it; the defaulted equality lets tests compare whole lists and
// search for a single delivery.
struct Sent {
  std::string window;  // "" for every page
  std::string event;
  std::string payload;
  bool operator==(const Sent&) const = default;
};

// gtest calls this to print a Sent in failure messages instead of dumping its bytes.
void PrintTo(const Sent& sent, std::ostream* out) {
  *out << "{" << sent.window << " " << sent.event << " " << sent.payload << "}";
}

// Keeps every emit in arrival order; the mutex is needed because jobs emit from their own threads
// while the test reads.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(m_lock);
    m_sent.push_back({"", std::string(event), std::move(payload_json)});
  }
  void emit_to(std::string_view window, std::string_view event, std::string payload_json) override {
    std::lock_guard lock(m_lock);
    m_sent.push_back({std::string(window), std::string(event), std::move(payload_json)});
  }
  // Returns a copy taken under the lock, so the caller can look at it while emits go on.
  std::vector<Sent> sent() const {
    std::lock_guard lock(m_lock);
    return m_sent;
  }
  // Waits, at most 10 s, until the last event sent is `last`.
  bool wait_for_last(const Sent& last) const {
    // 1000 polls 10 ms apart make the 10 s bound; only the last entry counts, so a match earlier
    // in the list does not end the wait.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(m_lock);
        if (!m_sent.empty() && m_sent.back() == last) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Sent> m_sent;
};

std::string progress(int done) {
  return "{\"account\":\"a\",\"done\":" + std::to_string(done) + "}";
}

TEST(LatestEvents, AFastStreamArrivesBoundedAndEndsOnItsLastValue) {
  RecordingSink sink;
  LatestEvents events(sink);
  // 10,000 values over about a second, as a fast stream reader sends them.
  const auto began = std::chrono::steady_clock::now();
  for (int done = 1; done <= 10'000; ++done) {
    events.latest("backup-progress", "a", progress(done));
    // A 1 ms sleep every tenth value makes 1000 sleeps, so the stream lasts at least a second of
    // wall time.
    if (done % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  const auto spent = std::chrono::steady_clock::now() - began;
  // The final value may leave only after an interval, so it is awaited before the list is read.
  ASSERT_TRUE(sink.wait_for_last({"", "backup-progress", progress(10'000)}));

  const auto sent = sink.sent();
  // At most one a key per interval, plus the first and the last.
  const auto bound = static_cast<std::size_t>(spent / LatestEvents::kInterval) + 3;
  EXPECT_LE(sent.size(), bound);
  EXPECT_GE(sent.size(), 2u);
  // Values only move forward.
  std::string previous;
  for (const auto& one : sent) {
    EXPECT_EQ(one.event, "backup-progress");
    // Payloads differ only in the number, so a longer payload holds a larger number and equal
    // lengths compare as text: "…:9}" comes before "…:10}" by size.
    EXPECT_TRUE(previous.empty() || one.payload.size() > previous.size() ||
                (one.payload.size() == previous.size() && one.payload > previous))
        << previous << " then " << one.payload;
    previous = one.payload;
  }
}

TEST(LatestEvents, OtherEventsAreNeitherDroppedNorMergedAndComeAfterWhatWaits) {
  RecordingSink sink;
  // A long interval: only the plain events make the waiting values leave.
  LatestEvents events(sink, 10s);
  events.latest("ai-partial", "r1", "1");
  events.emit("mail-changed", "x");
  // r1 already sent "1", so "2" waits and is replaced by "3" before anything sends it: "2" never
  // appears.
  events.latest("ai-partial", "r1", "2");
  events.latest("ai-partial", "r1", "3");
  // This plain event first sends the waiting "3", then itself.
  events.emit("mail-changed", "x");
  events.emit_to("main", "open-message", "y");
  events.latest("ai-partial", "r1", "4");
  events.latest("ai-partial", "r2", "a");
  // Sends what still waits, here r1's "4".
  events.flush();
  auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 7u);
  // A new key's first value leaves at once: "a" may come before "4", which waits its interval.
  std::sort(sent.begin() + 5, sent.end(),
            [](const Sent& x, const Sent& y) { return x.payload < y.payload; });
  EXPECT_EQ(sent, (std::vector<Sent>{{"", "ai-partial", "1"},
                                     {"", "mail-changed", "x"},
                                     {"", "ai-partial", "3"},
                                     {"", "mail-changed", "x"},
                                     {"main", "open-message", "y"},
                                     {"", "ai-partial", "4"},
                                     {"", "ai-partial", "a"}}));
}

TEST(LatestEvents, EachKeysLastValueArrivesAlsoWhenTheSinkGoes) {
  RecordingSink sink;
  {
    // Each key's first value leaves at once; its last leaves only when events is destroyed at the
    // closing brace.
    LatestEvents events(sink, 10s);
    for (const char* key : {"a", "b", "c"}) {
      for (int i = 0; i < 100; ++i) events.latest("backup-progress", key, key + std::to_string(i));
    }
  }
  const auto sent = sink.sent();
  for (const char* key : {"a", "b", "c"}) {
    const Sent last{"", "backup-progress", key + std::string("99")};
    EXPECT_NE(std::find(sent.begin(), sent.end(), last), sent.end()) << key;
  }
  // At most the first and the last value of each of the three keys: 3 × 2 = 6.
  EXPECT_LE(sent.size(), 6u);
}

TEST(LatestEvents, JobsStreamingTogetherEachEndOnTheirLastValue) {
  RecordingSink sink;
  // A 5 ms interval keeps values leaving by the timer while the four jobs write at once.
  LatestEvents events(sink, 5ms);
  testsupport::BoundedJobs jobs;
  std::vector<JobHandle> streams;
  for (int j = 0; j < 4; ++j) {
    streams.push_back(jobs.start("stream", [&events, j](std::stop_token) {
      const std::string key = std::to_string(j);
      for (int i = 1; i <= 2000; ++i) {
        events.latest("ai-partial", key, key + ":" + std::to_string(i));
        // Every 500th value adds a plain event: 2000 / 500 = 4 per job, and none may be lost.
        if (i % 500 == 0) events.emit("mail-changed", key);
      }
    }));
  }
  // Each job gets at most 10 s; the flush after they end sends every key's waiting value.
  for (const auto& stream : streams) ASSERT_TRUE(stream.wait(10s));
  events.flush();
  const auto sent = sink.sent();
  for (int j = 0; j < 4; ++j) {
    const std::string key = std::to_string(j);
    std::string last;
    int plain = 0;
    for (const auto& one : sent) {
      if (one.event == "ai-partial" && one.payload.starts_with(key + ":")) last = one.payload;
      if (one.event == "mail-changed" && one.payload == key) plain++;
    }
    EXPECT_EQ(last, key + ":2000");
    EXPECT_EQ(plain, 4) << key;
  }
}

}  // namespace
}  // namespace ovmail::platform
