/*
 * Tests probe_command on hand-made rows whose bodies read sound, too few, misspelt or swapped
 * arguments, then checks every row of the real command table. Each body sets g_acted only once
 * past its reads, which shows whether the probe let it run on. The first test also checks the
 * reads and the JSON of the sound row.
 */
#include "command_probe.h"

#include <gtest/gtest.h>

#include "core/pool.h"
#include "support/fake_host.h"

namespace ovmail::app {
namespace {

// Shared by all bodies below and reset before each case.
bool g_acted = false;

Json reads_both(CommandContext&, const Args& a) {
  a.u32("first");
  a.optional_text("second");
  g_acted = true;
  return Json();
}

Json reads_first_only(CommandContext&, const Args& a) {
  a.u32("first");
  g_acted = true;
  return Json();
}

Json reads_misspelt(CommandContext&, const Args& a) {
  a.u32("first");
  a.text("secnd");
  g_acted = true;
  return Json();
}

class CommandProbeTest : public ::testing::Test {
 protected:
  testsupport::FakeHost host;
  WorkerPool pool;
  App app{host, pool};
};

TEST_F(CommandProbeTest, FindsWhatEachBodyReadsWithoutRunningIt) {
  struct Case {
    Command row;
    std::string fault;
    bool acts;  // only a body that reads fewer arguments than declared gets to act
  };
  // The "none" row declares nothing, so its body is never called: no fault, no reads, and g_acted
  // stays false.
  const Case cases[] = {
      {{"sound", Runs::AtOnce, "first second", reads_both}, "", false},
      {{"none", Runs::AtOnce, "", reads_both}, "", false},
      {{"renamed", Runs::OnWorker, "first second", reads_misspelt},
       "`renamed` argument 1: the body reads `secnd`, the row declares `second`",
       false},
      {{"short", Runs::AtOnce, "first second", reads_first_only},
       "`short` argument 1: the body reads only 1 of 2 declared arguments",
       true},
      {{"swapped", Runs::AtOnce, "second first", reads_both},
       "`swapped` argument 0: the body reads `first`, the row declares `second`",
       false},
  };
  for (const auto& c : cases) {
    g_acted = false;
    auto result = probe_command(app, c.row);
    EXPECT_EQ(result.fault, c.fault) << c.row.name;
    EXPECT_EQ(g_acted, c.acts) << c.row.name;
  }
  // Probed again because the loop above keeps only faults and g_acted.
  auto sound = probe_command(app, cases[0].row);
  ASSERT_EQ(sound.reads.size(), 2u);
  EXPECT_EQ(sound.reads[0].name, "first");
  EXPECT_EQ(sound.reads[0].kind, ArgKind::U32);
  EXPECT_EQ(sound.reads[1].name, "second");
  EXPECT_EQ(sound.reads[1].kind, ArgKind::OptionalText);
  // One row with its probe: the two reads print with kinds u32 and optional_text, and AtOnce
  // prints as "at once".
  EXPECT_EQ(dump_json(table_json(std::span(&cases[0].row, 1), {sound})),
            R"([{"name":"sound","runs":"at once","args":[{"name":"first","kind":"u32"},)"
            R"({"name":"second","kind":"optional_text"}]}])");
}

TEST_F(CommandProbeTest, EveryRowOfTheTableReadsWhatItDeclares) {
  for (const auto& command : command_table()) {
    auto result = probe_command(app, command);
    EXPECT_EQ(result.fault, "");
    // A sound row has exactly one read per declared argument.
    EXPECT_EQ(result.reads.size(), declared_args(command).size()) << command.name;
  }
}

}  // namespace
}  // namespace ovmail::app
