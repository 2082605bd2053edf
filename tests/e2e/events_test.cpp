// Events: the JSON of each kind of event, the filter before the first inventory collection, and
// synchronous delivery through the real transport to zvksim.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "Logger.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivJsonAggregator.h"
#include "kivTestJson.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

using kivtest::ZvkSim;
using kivtest::parseJson;

// Runs the preload step during static initialisation, before main; EventDelivery::SetUp checks
// that it took effect.
const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

// A reference to the pointer, not a copy, so each test reads the value current when it runs rather
// than the one at static initialisation.
kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      // SendResultAndLogOnFailure reads the log back from this path, so the two have to change
      // together.
      return "{\"LoggingLevel\":\"info\",\"EnableDebugLog\":false,\"KIVLogLocation\":\"" +
             root.dir() + "/log/kiv.log\",\"DebugLogLocation\":\"syslog\"}";
    },
    kivtest::EnvironmentSteps().withSimBin().withLogger().withFastIpmi(1));

// The members every event carries, from this host's facts.
Json::Value hostPart() {
  // The facts are read at test time, so the expectation follows the host. Without a primary
  // address there is no IPv4Addresses member at all, not an empty list.
  kivUtils u;
  Json::Value v(Json::objectValue);
  v["HostName"] = u.readHostName();
  v["OSVersion"] = u.readHostOSVersion();
  v["OSType"] = 104;
  std::string address = u.getPrimaryIPAddress();
  if (!address.empty()) v["IPv4Addresses"][0]["Address"] = address;
  return v;
}

// Removes the device node and the captured traffic, so that a simulator started afterwards counts
// its events from zero. The callers run it while no simulator of theirs is alive. A failed ASSERT
// here leaves only this helper, not the calling test.
void resetCapture() {
  ::unlink(gRoot->path("/dev/ipmi0").c_str());
  std::string cmd = "rm -rf '" + gRoot->dir() + "/zvk'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
}

// Whole objects are compared, so the test also shows what stays out of the JSON: module name,
// service flag and part number have no member in the expected value.
TEST(EventJson, EachKindOfEvent) {
  Json::Value data(Json::objectValue);
  data["DriveState"] = "Failed";
  data["Slot"] = 4;
  struct Case {
    const char* what;
    kivEvent event;
    const char* location;  // expected PhysicalLocation, null when absent
    Json::Value variableData;
  };
  // The first two cases separate no data from empty data: a null value leaves VariableData out,
  // while an empty object is still sent as {}.
  const std::vector<Case> cases = {
      {"location, no data", kivEvent(434, "FFFFFFFFFFFFFFFF", "KIV_EXEC", false, "2026-01-05 07:03:09", "", "KIV"),
       "FFFFFFFFFFFFFFFF", Json::Value()},
      {"data, no location", kivEvent(708, "TESTEVENT", false, "2026-01-05 07:03:10", Json::Value(Json::objectValue), "KIV-CLI"),
       nullptr, Json::Value(Json::objectValue)},
      {"location and data", kivEvent(397, "0123456789ABCDEF", "SAS_RM", true, "2026-01-05 07:03:11", "PN-1", data, "KIV"),
       "0123456789ABCDEF", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = kivEventHandler::buildEventJson(c.event);
    Json::Value expected = hostPart();
    expected["ID"] = c.event.getEventID();
    expected["Source"] = c.event.getSource();
    expected["EventTime"] = c.event.getEventTime();
    if (c.location != nullptr) expected["PhysicalLocation"] = c.location;
    if (!c.variableData.isNull()) expected["VariableData"] = c.variableData;
    EXPECT_EQ(expected, parseJson(text));
    // Compact: no line break, no trailing newline, no blank outside strings; members sorted.
    EXPECT_EQ(std::string::npos, text.find('\n'));
    // The blank within EventTime does not match, because no quote and colon stand directly before
    // it.
    EXPECT_EQ(std::string::npos, text.find("\": "));
    EXPECT_EQ(std::string::npos, text.find(", "));
    // Members are in byte order, so EventTime comes first and ID precedes IPv4Addresses.
    EXPECT_EQ(0u, text.find("{\"EventTime\":"));
    EXPECT_LT(text.find("\"HostName\""), text.find("\"ID\""));
    EXPECT_LT(text.find("\"OSVersion\""), text.find("\"Source\""));
  }
}

TEST(EventJson, ExactBytes) {
  kivUtils u;
  std::string address = u.getPrimaryIPAddress();
  // NotApplicable is one of the texts that mean no location, and this constructor leaves the data
  // null, so neither PhysicalLocation nor VariableData is expected.
  kivEvent e(435, "NotApplicable", "KIV_EXEC", false, "2026-01-05 07:03:09", "", "KIV");
  std::string expected = "{\"EventTime\":\"2026-01-05 07:03:09\",\"HostName\":\"" + u.readHostName() + "\",\"ID\":435,";
  if (!address.empty()) expected += "\"IPv4Addresses\":[{\"Address\":\"" + address + "\"}],";
  expected += "\"OSType\":104,\"OSVersion\":\"" + u.readHostOSVersion() + "\",\"Source\":\"KIV\"}";
  EXPECT_EQ(expected, kivEventHandler::buildEventJson(e));
}

// The match is exact: another letter case or one trailing blank makes the text an ordinary
// location, which is sent unchanged.
TEST(EventJson, NoLocationTexts) {
  struct Case {
    const char* location;
    bool sent;
  } cases[] = {{"", false},
               {"NotAvailable", false},
               {"Not Available", false},
               {"NotApplicable", false},
               {"Not Applicable", false},
               {"notavailable", true},
               {"NOT APPLICABLE", true},
               {"Not Available ", true},
               {"FFFFFFFFFFFFFFFF", true}};
  for (const auto& c : cases) {
    kivEvent e(383, c.location, "FC_RM", false, "2026-01-05 07:03:09", "", "KIV");
    Json::Value v = parseJson(kivEventHandler::buildEventJson(e));
    EXPECT_EQ(c.sent, v.isMember("PhysicalLocation")) << "'" << c.location << "'";
    if (c.sent) {
      EXPECT_EQ(c.location, v["PhysicalLocation"].asString());
    }
  }
}

// A localcli that hangs delays an event's JSON by one short timeout, once: later events are built at
// once (without the OS version) until the command is tried again.
TEST(EventJson, HungLocalcliDelaysEventsOnceAndBriefly) {
  // Drops a version stored by an earlier test; with one in place localcli would not be needed and
  // nothing would hang.
  kivUtils::OSVersion.clear();
  kivUtils::setHostFactTiming(300, 60);
  kivtest::setLocalcliDelay(*gRoot, "system_version_get", 60);
  const kivEvent e(708, "TESTEVENT", false, "2026-01-05 07:03:10", Json::Value(Json::objectValue),
                   "KIV-CLI");
  using Clock = std::chrono::steady_clock;
  for (int event = 0; event < 4; ++event) {
    SCOPED_TRACE(event);
    const auto start = Clock::now();
    const Json::Value v = parseJson(kivEventHandler::buildEventJson(e));
    // Event 0 bears the timed-out localcli and may take up to 1500 ms. Events 1 to 3 get 100 ms
    // each, too little for another wait of that kind.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(event == 0 ? 1500 : 100));
    EXPECT_EQ(v["OSVersion"], "");
    EXPECT_EQ(v["EventTime"], "2026-01-05 07:03:10");
  }
  // The delay and the timing are process-wide, so they are put back for later tests. The last read
  // then shows that the empty version was not kept as the final answer.
  kivtest::setLocalcliDelay(*gRoot, "system_version_get", 0);
  kivUtils::setHostFactTiming(10000, 300);
  EXPECT_EQ(kivUtils().readHostOSVersion(), "6.7.0");
}

TEST(EventRecord, ConstructorsAndCopies) {
  Json::Value data(Json::objectValue);
  data["k"] = "v";
  kivEvent a(680, "LOC", "NIC_RM", true, "T", "PN", data, "KIV");
  // Both a and b exist before data changes, so b would read "changed" if the constructor or the
  // copy shared the JSON value.
  kivEvent b = a;
  data["k"] = "changed";  // the event holds its own copy
  EXPECT_EQ(680, b.getEventID());
  EXPECT_EQ("LOC", b.getPhyLoc());
  EXPECT_EQ("NIC_RM", b.getModuleName());
  EXPECT_TRUE(b.getisServiceEvent());
  EXPECT_EQ("T", b.getEventTime());
  EXPECT_EQ("PN", b.getPartNum());
  EXPECT_EQ("KIV", b.getSource());
  EXPECT_EQ("v", b.getVariableData()["k"].asString());
  // This constructor takes neither location nor part number, and both come back as empty strings
  // rather than as missing.
  kivEvent c(356, "HOST_RM", false, "T2", Json::Value(), "KIV");
  EXPECT_EQ("", c.getPhyLoc());
  EXPECT_EQ("", c.getPartNum());
  EXPECT_TRUE(c.getVariableData().isNull());
  kivEvent d(434, "L", "KIV_EXEC", false, "T3", "P", "KIV");
  EXPECT_TRUE(d.getVariableData().isNull());
}

// The inventory flag is static and outlives each test, so TearDown sets it back to false, and
// tests that need it true set it themselves.
class EventDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivtest::ipmiDevLoaded());
    resetCapture();
  }
  void TearDown() override { kivJsonAggregator::firstInventoryPushComplete = false; }
};

TEST_F(EventDelivery, FilterBeforeTheFirstInventoryAndSynchronousDelivery) {
  ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready()) << sim.output();
  kivJsonAggregator::firstInventoryPushComplete = false;
  kivEventHandler handler;
  const int ids[] = {708, 434, 356, 397, 359, 360, 383, 435, 680};
  std::vector<int> expected;
  for (int id : ids) {
    // Of these nine ids 434, 356, 359, 360 and 435 pass, so the count goes 0, 1, 2, 2, 3, 4, 4, 5,
    // 5.
    handler.generateEvent(kivEvent(id, "FFFFFFFFFFFFFFFF", "M", false, "2026-01-05 07:03:09", "", "KIV"));
    if (kivEventHandler::passesBeforeInventory(id)) expected.push_back(id);
    // Delivered before generateEvent returned.
    ASSERT_EQ(expected.size(), sim.events().size()) << "after event " << id;
  }
  kivJsonAggregator::firstInventoryPushComplete = true;
  // With the flag set each id goes through, 708 and 397 included. The count rises by one per
  // event, so the events held back earlier are dropped, not queued for later.
  for (int id : {708, 397, 434}) {
    handler.generateEvent(kivEvent(id, "M", false, "2026-01-05 07:03:09", Json::Value(), "KIV-CLI"));
    expected.push_back(id);
    ASSERT_EQ(expected.size(), sim.events().size());
  }
  std::vector<int> got;
  for (const auto& e : sim.eventObjects()) got.push_back(e["ID"].asInt());
  // The loop above takes its expectation from passesBeforeInventory itself; this literal list pins
  // the filter and the order of arrival independently.
  EXPECT_EQ((std::vector<int>{434, 356, 359, 360, 435, 708, 397, 434}), got);
  for (const auto& c : sim.commands()) EXPECT_EQ("QuillPost", c.name);
}

// Nothing suppresses duplicates. The two texts are equal because EventTime is stored in the event
// and not taken when it is sent.
TEST_F(EventDelivery, SameEventTwiceIsSentTwice) {
  ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready());
  kivJsonAggregator::firstInventoryPushComplete = true;
  kivEvent e(1179, "0000000000000001", "SAS_RM", false, "2026-01-05 07:03:09", "", "KIV");
  kivEventHandler().generateEvent(e);
  kivEventHandler().generateEvent(e);
  auto events = sim.events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(events[0], events[1]);
  EXPECT_EQ(kivEventHandler::buildEventJson(e), events[0]);
}

TEST_F(EventDelivery, SendResultAndLogOnFailure) {
  std::string logPath = gRoot->dir() + "/log/kiv.log";
  // The log is shared by the whole process, so only the part written after this point is searched.
  size_t start = kivtest::readFile(logPath).size();
  {
    ZvkSim sim(*gRoot);
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(0, kivEventHandler::sendEventToZVK("{\"ID\":708}"));
    EXPECT_EQ(std::vector<std::string>{"{\"ID\":708}"}, sim.events());
  }
  resetCapture();
  {
    // The simulator answers with status 2, yet sendEventToZVK returns 1: the result says that
    // sending failed, not which status came back.
    ZvkSim refusing(*gRoot, ZvkSim::Options{{"--last-status", "2"}, true, "", ""});
    ASSERT_TRUE(refusing.ready());
    EXPECT_EQ(1, kivEventHandler::sendEventToZVK("{\"ID\":708}"));
  }
  // No controller at all: the JSON is still logged, then the failure.
  resetCapture();
  // Event 708 does not pass the filter before the first inventory, so without the flag nothing
  // would be sent or logged.
  kivJsonAggregator::firstInventoryPushComplete = true;
  kivEvent e(708, "TESTEVENT", false, "2026-01-05 07:03:09", Json::Value(Json::objectValue), "KIV-CLI");
  kivEventHandler().generateEvent(e);
  std::string log = kivtest::readFile(logPath).substr(start);
  auto json = log.find(kivEventHandler::buildEventJson(e));
  // rfind takes the last failure line. One left by the refused send above would stand before the
  // JSON and fail the order check.
  auto failure = log.rfind("FAILURE in logging event to ZVK");
  EXPECT_NE(std::string::npos, json) << log;
  EXPECT_NE(std::string::npos, failure) << log;
  EXPECT_LT(json, failure);
}

}  // namespace
