#include "app/quit_saves.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_sink.h"
#include "support/wait_limit.h"

namespace ovmail::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pages: each composer of `answering` answers from a thread of its own, as a page's
// command comes on the host's main thread.
class Pages : public platform::EventSink {
 public:
  Pages(QuitSaves& saves, std::set<std::string> answering)
      : m_saves(saves), m_answering(std::move(answering)) {}
  ~Pages() {
    for (auto& answer : m_answers) answer.join();
  }

  void emit(std::string_view, std::string) override { ADD_FAILURE() << "asked every page"; }
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    EXPECT_EQ(event, kSaveBeforeQuitEvent);
    EXPECT_EQ(payload, "null");
    std::lock_guard lock(m_lock);
    m_asked.insert(std::string(label));
    if (m_answering.contains(std::string(label))) {
      m_answers.emplace_back([this, label = std::string(label)] { m_saves.saved(label); });
    }
  }
  std::set<std::string> asked() {
    std::lock_guard lock(m_lock);
    return m_asked;
  }

 private:
  QuitSaves& m_saves;
  std::set<std::string> m_answering;
  std::mutex m_lock;
  std::set<std::string> m_asked;
  std::vector<std::thread> m_answers;
};

struct Case {
  const char* name;
  std::vector<std::string> windows;
  std::set<std::string> answering;
  std::set<std::string> asked;
  // Whether a composer stays silent: the wait then lasts until its bound, and no longer.
  bool silent;
};

TEST(QuitSaves, AsksTheComposersAndWaitsForTheirAnswersUpToTheBound) {
  const Case cases[] = {
      {"every composer answers",
       {"main", "compose-1", "settings", "compose-2"},
       {"compose-1", "compose-2"},
       {"compose-1", "compose-2"},
       false},
      {"no composer", {"main", "message-3", "print-4"}, {}, {}, false},
      {"one composer silent",
       {"compose-1", "compose-2"},
       {"compose-1"},
       {"compose-1", "compose-2"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuitSaves saves;
    Pages pages(saves, c.answering);
    // A wait that ends on its answers is given all the time there is; a silent page, a short
    // bound.
    const auto deadline = Clock::now() + (c.silent ? 300ms : 3600s);
    testsupport::within("the composers' save",
                        [&] { saves.save_composers(pages, c.windows, deadline); });
    EXPECT_EQ(pages.asked(), c.asked);
    if (c.silent) {
      EXPECT_GE(Clock::now(), deadline);
    }
  }
}

// An answer that comes after its wait gave up counts for no later stop.
TEST(QuitSaves, ALateAnswerCountsForNoLaterWait) {
  QuitSaves saves;
  {
    Pages silent(saves, {});
    testsupport::within("the first save",
                        [&] { saves.save_composers(silent, {"compose-1"}, Clock::now() + 100ms); });
  }
  saves.saved("compose-1");
  Pages silent(saves, {});
  const auto deadline = Clock::now() + 200ms;
  testsupport::within("the second save",
                      [&] { saves.save_composers(silent, {"compose-1"}, deadline); });
  EXPECT_GE(Clock::now(), deadline);
}

}  // namespace
}  // namespace ovmail::app
