// Boot detection of the host manager against zvksim: the decision table over start/stop records and
// boot times, the events that reach the ZVK and in which order, the record afterwards, and the
// persistent-storage synchronisation at every detection.
#include <gtest/gtest.h>
#include <unistd.h>

#include "HostResourceManager.h"
#include "Logger.h"
#include "kivJobManager.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

// One simulator serves the whole suite and its events pile up across tests, so each test counts
// from the number it finds at its start.
kivtest::ZvkSim* gZvk = nullptr;

class HostBoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& root = kivtest::processRoot();
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(root);
    kivtest::installFakeVimCmd(root);
    CPlusPlusLogging::Logger::loggerInit();
    kivtest::useFastIpmiTiming(5);
    HostResourceManager::Timing fast;
    // With no pause at boot, the table below runs its twelve detections without waiting.
    fast.bootPause = 0;
    HostResourceManager::setTiming(fast);
    gZvk = new kivtest::ZvkSim(root);
  }
  static void TearDownTestSuite() {
    delete gZvk;
    gZvk = nullptr;
  }
  static const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }
  static std::string record() { return kivtest::readFile(kivJobManager::recordPath()); }
  // Empty content means that no record file exists, not that an empty one does: the old file is
  // removed first and nothing is written.
  static void setRecord(const std::string& content) {
    ::unlink(kivJobManager::recordPath().c_str());
    if (!content.empty()) kivtest::writeFile(kivJobManager::recordPath(), content);
  }
};

TEST_F(HostBoot, DecisionTable) {
  ASSERT_TRUE(kPreloaded && kivtest::ipmiDevLoaded());
  ASSERT_TRUE(gZvk->ready()) << gZvk->output();
  struct Case {
    const char* what;
    std::string record;  // empty: no record
    // Compared with the times in the record; 0 stands for an unknown boot time and so lies before
    // any start or stop.
    int64_t boot;
    std::vector<int> events;
    std::string after;  // the record afterwards
    // Null with events expected leaves the debug log unchecked; null without events demands that
    // no line of the boot decision appears.
    const char* debugLine;
  };
  // A stop later than the start marks an orderly end, and the boot time is then held against
  // last_stop: 250 is after 200 and sends 359 and 356, while 150 sends nothing.
  const std::string orderly = "last_start 100\nlast_stop 200\ncurrent_start 300\n";
  // Here the start is later than the stop, so the boot time is held against last_start: 350 is
  // after 300 and sends 360 and 356. 250 sends nothing although it is after last_stop.
  const std::string disorderly = "last_start 300\nlast_stop 200\ncurrent_start 400\n";
  // Afterwards last_start takes the value of current_start, unless that is 0, and the other lines
  // keep their text and order. A missing or unreadable last_stop counts as 0, so any positive
  // last_start looks like a disorderly end. A last_start that is 0 or equal to last_stop sends
  // nothing.
  const std::vector<Case> cases = {
      {"first start on a new record", "current_start 1000\nlast_start 0\nlast_stop 0\n", 5000, {},
       "current_start 1000\nlast_start 1000\nlast_stop 0\n", nullptr},
      {"orderly stop, booted since", orderly, 250, {359, 356},
       "last_start 300\nlast_stop 200\ncurrent_start 300\n",
       "In gen OS boot logic.Last shutdown was graceful."},
      {"orderly stop, no boot since", orderly, 150, {},
       "last_start 300\nlast_stop 200\ncurrent_start 300\n",
       "KIV crashed in current boot so do nothing in point 2"},
      {"disorderly end, booted since", disorderly, 350, {360, 356},
       "last_start 400\nlast_stop 200\ncurrent_start 400\n",
       "In gen OS boot logic.Last shutdown was not-graceful."},
      {"disorderly end, no boot since", disorderly, 250, {},
       "last_start 400\nlast_stop 200\ncurrent_start 400\n",
       "KIV crashed in current boot so do nothing in point 3"},
      {"boot time unknown", disorderly, 0, {}, "last_start 400\nlast_stop 200\ncurrent_start 400\n",
       "KIV crashed in current boot so do nothing in point 3"},
      {"start equals stop", "last_start 200\nlast_stop 200\ncurrent_start 300\n", 250, {},
       "last_start 300\nlast_stop 200\ncurrent_start 300\n", nullptr},
      {"no current start keeps the record", "last_start 100\nlast_stop 200\ncurrent_start 0\n", 250,
       {359, 356}, "last_start 100\nlast_stop 200\ncurrent_start 0\n", nullptr},
      {"no last_stop line: not graceful", "current_start 400\nlast_start 300\n", 350, {360, 356},
       "current_start 400\nlast_start 400\n", nullptr},
      {"key with a digit appended is not matched, but its line is rewritten",
       "last_start1 100\nlast_stop 200\ncurrent_start 300\n", 250, {},
       "last_start 300\nlast_stop 200\ncurrent_start 300\n", nullptr},
      {"values read as their leading digits", "last_start 300xyz\nlast_stop abc\ncurrent_start 400\n",
       350, {360, 356}, "last_start 400\nlast_stop abc\ncurrent_start 400\n", nullptr},
      {"no record: nothing sent, nothing created", "", 5000, {}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setRecord(c.record);
    // Set through a temporary object, so the value has to be kept outside it for genOSBootLogic,
    // run on another object, to see it.
    kivUtils().setSystemCurrentBootTime(c.boot);
    // The captured events, the vim-cmd calls and the debug log all grow from case to case; these
    // marks separate what this detection adds.
    const size_t events = gZvk->events().size();
    const size_t syncs = kivtest::vimCmdCalls(root()).size();
    const size_t debugAt = kivtest::debugLogOf(root()).size();

    HostResourceManager().genOSBootLogic();

    auto objects = gZvk->eventObjects();
    std::vector<int> ids;
    for (size_t i = events; i < objects.size(); ++i) {
      ids.push_back(objects[i]["ID"].asInt());
      EXPECT_EQ(objects[i]["Source"], "KIV");
      EXPECT_FALSE(objects[i].isMember("PhysicalLocation"));
      EXPECT_FALSE(objects[i].isMember("VariableData"));
    }
    // Compares order as well as content: the shutdown event, 359 or 360, comes before 356.
    EXPECT_EQ(ids, c.events);
    EXPECT_EQ(record(), c.after);
    // The record is rewritten by way of a temporary file, which must not be left behind with
    // content.
    EXPECT_FALSE(kivtest::readFile(kivJobManager::temporaryRecordPath()).size() > 0);
    auto calls = kivtest::vimCmdCalls(root());
    // Exactly one call is added even when there is no record and no event to send.
    ASSERT_EQ(calls.size(), syncs + 1) << "the synchronisation runs at every detection";
    EXPECT_EQ(calls.back(), "hostsvc/firmware/sync_config");
    const std::string debug = kivtest::debugLogOf(root()).substr(debugAt);
    if (c.debugLine != nullptr) {
      EXPECT_NE(debug.find(c.debugLine), std::string::npos);
    } else if (c.events.empty()) {
      for (const char* line : {"point 2", "point 3", "Last shutdown was"})
        EXPECT_EQ(debug.find(line), std::string::npos) << line;
    }
  }
}

TEST_F(HostBoot, ReadStartupValue) {
  // Several blanks before a value are skipped, so last_start reads as 12, and last_stop has no
  // value at all.
  setRecord("current_start 77\nlast_start   12\nlast_stop\n");
  HostResourceManager manager;
  EXPECT_EQ(manager.readStartupValue("current_start"), 77);
  EXPECT_EQ(manager.readStartupValue("last_start"), 12);
  EXPECT_EQ(manager.readStartupValue("last_stop"), 0) << "key as the last word";
  EXPECT_EQ(manager.readStartupValue("LAST_START"), 0) << "case-sensitive";
  EXPECT_EQ(manager.readStartupValue("start"), 0) << "whole words only";
  setRecord("");
  // A missing file also reads as 0, so the return value alone cannot tell it from a stored zero;
  // only the log line does.
  EXPECT_EQ(manager.readStartupValue("last_start"), 0);
  EXPECT_NE(kivtest::mainLogOf(root()).find("Error occurred in opening kiv startup file"),
            std::string::npos);
}

TEST_F(HostBoot, TestEventComesFromTheClient) {
  const size_t events = gZvk->events().size();
  // No test here sets the inventory flag; 434 is one of the ids that pass the event filter either
  // way.
  HostResourceManager().generateTestEvent(434);
  auto objects = gZvk->eventObjects();
  ASSERT_EQ(objects.size(), events + 1);
  EXPECT_EQ(objects.back()["ID"], 434);
  EXPECT_EQ(objects.back()["Source"], "KIV-CLI");
  EXPECT_FALSE(objects.back().isMember("PhysicalLocation"));
}

}  // namespace
