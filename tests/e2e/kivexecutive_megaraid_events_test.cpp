// The MegaRAID back-end's events end to end: the real kivExecutive on the JQ server root over the
// storage library stand-in, library events injected through its control file and delivered on its
// own event thread, the storage events captured at zvksim. The event tap in the daemon
// (tests/preload/kiveventtap.cpp) adds what the wire does not carry, the service flag, and takes the
// transport's pause after each command away, so that a thousand events take seconds; the stop test
// runs the daemon as it is.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kivTestDaemon.h"
#include "kivTestEventTap.h"
#include "kivTestJson.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivtest::parseJson;

// ---- Library event lines (sim/README.md); classes as the library numbers them ----

enum LibraryClass { kProgress = -1, kInfo = 0, kWarning = 1, kCritical = 2, kFatal = 3, kDead = 4 };

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A drive event naming the drive by device id and slot (argument type 1).
std::string driveEvent(int ctrl, int code, int cls, int device, int slot, const std::string& desc) {
  return "ctrl=" + std::to_string(ctrl) + " code=" + std::to_string(code) + " locale=0x0002 class=" +
         std::to_string(cls) + " argtype=1 pd=" + std::to_string(device) + " slot=" +
         std::to_string(slot) + " desc=" + quoted(desc);
}
// A drive state change (code 114, argument type 15) to a new firmware state.
std::string driveState(int ctrl, int device, int slot, int newState, const std::string& desc) {
  return "ctrl=" + std::to_string(ctrl) + " code=114 locale=0x0002 class=0 argtype=15 pd=" +
         std::to_string(device) + " slot=" + std::to_string(slot) +
         " new-state=" + std::to_string(newState) + " desc=" + quoted(desc);
}
// A volume event naming the volume by target id (argument type 2).
std::string volumeEvent(int ctrl, int code, int cls, int target, const std::string& desc) {
  return "ctrl=" + std::to_string(ctrl) + " code=" + std::to_string(code) + " locale=0x0001 class=" +
         std::to_string(cls) + " argtype=2 ld=" + std::to_string(target) + " desc=" + quoted(desc);
}
std::string controllerEvent(int ctrl, int code, int cls, const std::string& desc) {
  return "ctrl=" + std::to_string(ctrl) + " code=" + std::to_string(code) + " locale=0x0020 class=" +
         std::to_string(cls) + " desc=" + quoted(desc);
}
std::string batteryEvent(int ctrl, int code, int cls, const std::string& desc) {
  return "ctrl=" + std::to_string(ctrl) + " code=" + std::to_string(code) + " locale=0x0008 class=" +
         std::to_string(cls) + " desc=" + quoted(desc);
}

// The event text of a MegaRAID event.
std::string info(int code, const std::string& desc) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04x", code);
  return std::string("[Msg # ") + hex + "] " + desc +
         ". Please refer to MegaRAID Software User Guide for further details.";
}

// ---- What sim/fixtures/storelib/server.txt holds ----

const char* const kCtrlA = "SK00417K31";  // id 0, PCIe slot 2
const char* const kCtrlB = "SV92514810";  // id 1, PCIe slot 3
const char* const kLocA = "0301010002EE0902";
const char* const kLocB = "0301010003EE0902";
const char* const kRaid1A = "600605b00a1b2c3d2f3e4a5b6c7d8e90";  // ctrl 0 target 0: bays 1, 2
const char* const kRaid5A = "600605b00a1b2c3d2f3e4a5b6c7d8e91";  // ctrl 0 target 1: bays 3-6
const std::vector<std::string> kRaid1Drives = {"S455NY0M219401", "S455NY0M219455"};
const std::vector<std::string> kRaid5Drives = {"Z4013PKR0000R633", "Z4013QZ90000R634",
                                               "Z4013R1L0000R634", "Z4013R4C0000R634"};
// Drive device ids, bays and locations of controller 0.
struct Bay {
  int device, slot;
  const char* serial;
  const char* location;
};
const Bay kBay5 = {12, 5, "Z4013R1L0000R634", "3801010005020902"};
const Bay kBay6 = {13, 6, "Z4013R4C0000R634", "3801010006020902"};
const Bay kBay7 = {14, 7, "Z4013S0D0000R635", "3801010007020902"};
const Bay kBay9 = {4, 9, "Y7K0A00ATQ8F", "3801010009030902"};  // controller 1

std::string serverFixture() { return kivtest::storelibServerFixture(); }

// The fixture with the lines that contain `needle` left out, or replaced by `replacement`.
std::string editFixture(const std::string& fixture, const std::string& needle,
                        const std::string& replacement = std::string()) {
  std::istringstream in(fixture);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) {
      if (!replacement.empty()) out += replacement + "\n";
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// ---- The daemon ----

using Daemon = kivtest::StoreLibDaemon;
using Options = kivtest::StoreLibDaemonOptions;

// ---- The table ----

// One storage event as the ZVK must get it, and its service flag.
struct Want {
  int id;
  const char* location;  // null: the event has no PhysicalLocation
  bool service;
  const char* type;      // VariableData.Type
  const char* name;      // the serial number (Drive, Controller) or durable name (Volume)
  std::string eventInfo;
  std::vector<std::string> members;  // Volume: the member drives' serial numbers, in order
};

struct Row {
  Row(const char* what_, std::string line_, std::vector<Want> events_, bool push_ = false,
      std::string fixtureBefore_ = std::string(),
      std::function<bool(const Json::Value&)> pushed_ = nullptr)
      : what(what_), line(std::move(line_)), events(std::move(events_)), push(push_),
        fixtureBefore(std::move(fixtureBefore_)), pushed(std::move(pushed_)) {}

  const char* what;
  std::string line;
  std::vector<Want> events;
  bool push;                  // an inventory push follows
  std::string fixtureBefore;  // the library's fixture is replaced first (empty: kept)
  // What the document pushed after the event must show (null: not looked at).
  std::function<bool(const Json::Value&)> pushed;
};

Want drive(int id, const Bay& bay, bool service, std::string text) {
  return {id, bay.location, service, "Drive", bay.serial, std::move(text), {}};
}
Want volume(int id, const char* name, const std::vector<std::string>& members, std::string text) {
  return {id, nullptr, false, "Volume", name, std::move(text), members};
}
Want controller(int id, const char* serial, const char* location, bool service, std::string text) {
  return {id, location, service, "Controller", serial, std::move(text), {}};
}

void checkEvent(const Json::Value& got, const kivtest::RaisedEvent& raised, const Want& want) {
  EXPECT_EQ(got["ID"].asInt(), want.id) << kivtest::compactJson(got);
  EXPECT_EQ(raised.id, want.id);
  EXPECT_EQ(raised.service, want.service) << "service flag of " << want.id;
  EXPECT_EQ(got["Source"], "KIV");
  if (want.location == nullptr) {
    EXPECT_FALSE(got.isMember("PhysicalLocation")) << kivtest::compactJson(got);
  } else {
    EXPECT_EQ(got["PhysicalLocation"], want.location);
  }
  const Json::Value& data = got["VariableData"];
  EXPECT_EQ(data["Type"], want.type);
  EXPECT_EQ(data["EventInfo"], want.eventInfo);
  if (std::string(want.type) == "Volume") {
    EXPECT_EQ(data["Data"]["DurableName"], want.name);
    std::vector<std::string> members;
    for (const Json::Value& d : data["Data"]["Drives"]) members.push_back(d["SerialNumber"].asString());
    EXPECT_EQ(members, want.members);
    EXPECT_FALSE(data.isMember("Status"));
  } else {
    EXPECT_EQ(data["Data"]["SerialNumber"], want.name);
  }
}

Json::Value lastDocument(Daemon& d);
std::vector<std::string> driveSerials(const Json::Value& document);
bool contains(const std::vector<std::string>& list, const std::string& item);

// What reached zvksim from position `from` on, for a failure message.
std::string arrivedSince(const std::vector<Json::Value>& events, size_t from) {
  if (from >= events.size()) return "no storage event arrived";
  std::string text = "arrived:";
  for (size_t i = from; i < events.size(); ++i) text += "\n  " + kivtest::compactJson(events[i]);
  return text;
}

void runTable(Daemon& d, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.fixtureBefore.empty()) kivtest::writeStorelibFixture(d.dir(), row.fixtureBefore);
    const size_t eventsBefore = d.storageEvents().size();
    const size_t raisedBefore = d.raised().size();
    const size_t pushesBefore = d.sim().inventories().size();
    ASSERT_TRUE(d.inject(row.line)) << "the library did not deliver " << row.line << "\n" << d.output();
    const std::vector<Json::Value> events = d.storageEvents();
    const std::vector<kivtest::RaisedEvent> raised = d.raised();
    ASSERT_EQ(events.size() - eventsBefore, row.events.size()) << arrivedSince(events, eventsBefore);
    ASSERT_EQ(raised.size() - raisedBefore, row.events.size()) << arrivedSince(events, eventsBefore);
    for (size_t i = 0; i < row.events.size(); ++i)
      checkEvent(events[eventsBefore + i], raised[raisedBefore + i], row.events[i]);
    if (row.push) {
      EXPECT_TRUE(kivtest::waitFor([&] { return d.sim().inventories().size() > pushesBefore; }, 10000))
          << "no inventory push after " << row.line;
    }
    if (row.pushed) {
      EXPECT_TRUE(kivtest::waitFor([&] { return row.pushed(lastDocument(d)); }, 10000))
          << kivtest::compactJson(lastDocument(d));
    }
  }
}

Json::Value lastDocument(Daemon& d) {
  std::vector<std::string> documents = d.sim().inventories();
  return documents.empty() ? Json::Value() : parseJson(documents.back());
}

std::vector<std::string> driveSerials(const Json::Value& document) {
  std::vector<std::string> out;
  for (const Json::Value& drive : document["HostDataCollection"]["Drives"])
    out.push_back(drive["SerialNumber"].asString());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& s : list)
    if (s == item) return true;
  return false;
}

}  // namespace

// Every class of library event the back-end analyses, as the configuration has it by default (the
// forward-all switch off), in one sequence: each row's library event against the storage events it
// raises, in order; the records' state carries from row to row.
TEST(KivExecutiveMegaRAIDEvents, LibraryEventsAgainstStorageEvents) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.sim().output();
  ASSERT_TRUE(d.waitReady()) << d.output();

  const std::string fixture = serverFixture();
  const std::string withoutBay6 = editFixture(fixture, "drive ctrl=0 id=13 ");
  const std::string bay7Bad = editFixture(
      fixture, "drive ctrl=0 id=14 ",
      "drive ctrl=0 id=14 slot=7 state=1 interface=2 blocks=2344225968 block-size=512 vendor=SEAGATE "
      "product=ST1200MM0088 revision=N003 serial=Z4013S0D0000R635");

  const std::string predictive = "Predictive failure reported by the drive in bay 5";
  const std::string failed = "Drive in bay 5 failed";
  const std::string check57 = "Consistency check found an inconsistent stripe on VD 01";
  const std::vector<Row> rows = {
      // Drives.
      {"predictive failure", driveEvent(0, 96, kWarning, kBay5.device, kBay5.slot, predictive),
       {drive(539, kBay5, true, info(96, predictive))}},
      {"predictive failure again: already Warning", driveEvent(0, 96, kWarning, kBay5.device, kBay5.slot, predictive), {}},
      {"error on the drive reported as predictive failure: already Warning",
       driveEvent(0, 87, kWarning, kBay5.device, kBay5.slot, "Unrecovered read error"), {}},
      {"drive failed", driveEvent(0, 0x110, kCritical, kBay5.device, kBay5.slot, failed),
       {drive(538, kBay5, true, info(0x110, failed))}},
      {"drive failed again: already Critical", driveEvent(0, 0x110, kFatal, kBay5.device, kBay5.slot, failed), {}},
      {"drive back online", driveState(0, kBay5.device, kBay5.slot, 24, "Bay 5 is online again"),
       {drive(540, kBay5, false, "")}},
      {"drive online again: already OK", driveState(0, kBay5.device, kBay5.slot, 0, "Bay 5 is online"), {}},
      {"drive state changed to failed", driveState(0, kBay5.device, kBay5.slot, 17, "Bay 5 has failed"),
       {drive(538, kBay5, true, info(114, "Bay 5 has failed"))}},
      {"drive rebuilding", driveState(0, kBay5.device, kBay5.slot, 20, "Bay 5 is rebuilding"),
       {drive(540, kBay5, false, "")}},
      {"drive state the analysis does not know", driveState(0, kBay5.device, kBay5.slot, 99, "Bay 5 state 99"), {}},
      {"drive error with an information class: predictive failure",
       driveEvent(1, 87, kInfo, kBay9.device, kBay9.slot, "Media error on bay 9"),
       {drive(539, kBay9, true, info(87, "Media error on bay 9"))}},
      {"drive removed", driveEvent(0, 112, kInfo, kBay6.device, kBay6.slot, "Bay 6 removed"),
       {drive(538, kBay6, false, info(112, "Bay 6 removed"))}, true, withoutBay6,
       [](const Json::Value& doc) { return !contains(driveSerials(doc), kBay6.serial); }},
      {"drive inserted", driveEvent(0, 91, kInfo, kBay6.device, kBay6.slot, "Bay 6 inserted"),
       {drive(540, kBay6, false, "")}, true, fixture,
       [](const Json::Value& doc) { return contains(driveSerials(doc), kBay6.serial); }},
      {"drive inserted with Critical health",
       driveEvent(0, 91, kInfo, kBay7.device, kBay7.slot, "Bay 7 inserted"),
       {drive(538, kBay7, false,
              "[Msg # 0x005b] Bay 7 inserted. Drive is in Unconfigured bad state. Please refer to "
              "MegaRAID Software User Guide for further details.")},
       true, bay7Bad},
      {"drive event of a dead class", driveEvent(0, 0x110, kDead, kBay6.device, kBay6.slot, "Dead"), {}},
      {"drive absent from the controller", driveEvent(0, 0x110, kCritical, 77, 30, "No such drive"), {}},
      // Volumes.
      {"volume degraded", volumeEvent(0, 251, kCritical, 1, "VD 01 is now DEGRADED"),
       {volume(681, kRaid5A, kRaid5Drives, info(251, "VD 01 is now DEGRADED"))}},
      {"volume degraded again: already Warning", volumeEvent(0, 251, kCritical, 1, "VD 01 is now DEGRADED"), {}},
      {"volume offline", volumeEvent(0, 252, kFatal, 1, "VD 01 is now OFFLINE"),
       {volume(681, kRaid5A, kRaid5Drives, info(252, "VD 01 is now OFFLINE"))}},
      {"volume offline again: already Critical", volumeEvent(0, 252, kFatal, 1, "VD 01 is now OFFLINE"), {}},
      {"volume recovered", volumeEvent(0, 249, kInfo, 1, "VD 01 is now OPTIMAL"),
       {volume(683, kRaid5A, kRaid5Drives, info(249, "VD 01 is now OPTIMAL"))}},
      {"volume recovered again: already OK", volumeEvent(0, 249, kInfo, 1, "VD 01 is now OPTIMAL"), {}},
      {"volume partially degraded", volumeEvent(0, 250, kWarning, 0, "VD 00 is now PARTIALLY DEGRADED"),
       {volume(681, kRaid1A, kRaid1Drives, info(250, "VD 00 is now PARTIALLY DEGRADED"))}},
      {"volume warning of another code: already bad", volumeEvent(0, 253, kWarning, 0, "VD 00 warning"), {}},
      {"critical volume event of another code, switch off", volumeEvent(0, 300, kCritical, 1, "VD 01 fault"), {}},
      {"volume event for a volume the controller does not have", volumeEvent(0, 251, kCritical, 9, "VD 09"), {}},
      {"volume created (mixed locale mask, by code)",
       "ctrl=0 code=138 locale=0x0003 class=0 argtype=2 ld=1 desc=\"VD 01 created\"", {}, true},
      // Consistency checks on the RAID5: errors, then the end of the pass, and the ends that follow.
      {"check: error in the pass", volumeEvent(0, 57, kWarning, 1, check57), {}},
      {"check: second error, the first one's text is kept", volumeEvent(0, 63, kWarning, 1, "Another error"), {}},
      {"check: done after errors",
       volumeEvent(0, 58, kInfo, 1, "Consistency check done on VD 01"),
       {volume(683, kRaid5A, kRaid5Drives,
               "[Msg # 0x003a] Consistency check done on VD 01, (" + check57 +
                   "). Please refer to MegaRAID Software User Guide for further details.")}},
      {"check: done without errors", volumeEvent(0, 58, kInfo, 1, "Consistency check done on VD 01"),
       {volume(683, kRaid5A, kRaid5Drives, info(58, "Consistency check done on VD 01"))}},
      {"check: done without errors again: same result", volumeEvent(0, 58, kInfo, 1, "Consistency check done on VD 01"), {}},
      {"check: progress", volumeEvent(0, 64, kInfo, 1, "Consistency check progress"), {}},
      {"check: aborted", volumeEvent(0, 56, kWarning, 1, "Consistency check aborted on VD 01"),
       {volume(681, kRaid5A, kRaid5Drives, info(56, "Consistency check aborted on VD 01"))}},
      {"check: aborted again", volumeEvent(0, 56, kWarning, 1, "Consistency check aborted on VD 01"), {}},
      {"check: failed", volumeEvent(0, 61, kCritical, 1, "Consistency check failed on VD 01"),
       {volume(681, kRaid5A, kRaid5Drives, info(61, "Consistency check failed on VD 01"))}},
      {"check: failed otherwise", volumeEvent(0, 62, kFatal, 1, "Consistency check could not run"),
       {volume(681, kRaid5A, kRaid5Drives, info(62, "Consistency check could not run"))}},
      {"check: done with inconsistencies corrected", volumeEvent(0, 59, kInfo, 1, "Consistency check corrected VD 01"),
       {volume(683, kRaid5A, kRaid5Drives, info(59, "Consistency check corrected VD 01"))}},
      {"volume deleted", volumeEvent(0, 139, kInfo, 0, "VD 00 deleted"), {}},
      // Controllers.
      {"controller failed", controllerEvent(1, 0x0106, kFatal, "Controller encountered a fatal error"),
       {controller(398, kCtrlB, kLocB, true, info(0x0106, "Controller encountered a fatal error"))}},
      {"controller failed again: already Critical", controllerEvent(1, 0x0106, kCritical, "Fatal again"), {}},
      {"controller recovered", controllerEvent(1, 12, kInfo, "Controller is running again"),
       {controller(397, kCtrlB, kLocB, false, info(12, "Controller is running again"))}},
      {"controller recovered again: already OK", controllerEvent(1, 505, kInfo, "Running"), {}},
      {"controller warning", controllerEvent(0, 0x0201, kWarning, "Controller temperature high"), {}},
      // Battery backup units.
      {"battery degraded", batteryEvent(1, 146, kWarning, "Battery voltage low"),
       {controller(1179, kCtrlB, kLocB, false, info(146, "Battery voltage low"))}},
      {"battery event without a status change", batteryEvent(1, 142, kInfo, "Battery not present"),
       {controller(1179, kCtrlB, kLocB, false, info(142, "Battery not present"))}},
      {"battery needs replacing", batteryEvent(0, 150, kCritical, "Battery needs replacement"),
       {controller(1181, kCtrlA, kLocA, false, info(150, "Battery needs replacement"))}},
      {"battery relearn", batteryEvent(0, 145, kWarning, "Battery relearn failed"),
       {controller(1182, kCtrlA, kLocA, false, info(145, "Battery relearn failed"))}},
      {"battery capacity", batteryEvent(0, 386, kWarning, "Battery capacity below threshold"),
       {controller(1183, kCtrlA, kLocA, false, info(386, "Battery capacity below threshold"))}},
      {"battery event of another code", batteryEvent(0, 999, kInfo, "Battery charging"), {}},
      // Library events the back-end drops.
      {"enclosure event", "ctrl=0 code=0x0150 locale=0x0004 class=2 desc=\"Enclosure fan failed\"", {}},
      {"SAS event", "ctrl=0 code=0x0151 locale=0x0010 class=2 desc=\"SAS topology\"", {}},
      {"event of all locales", "ctrl=0 code=0x0110 locale=0xffff class=2 desc=\"All\"", {}},
      {"configuration change", "ctrl=0 code=231 locale=0x0040 class=0 desc=\"Configuration changed\"", {}},
      {"mixed locale mask of an unknown code", "ctrl=0 code=1000 locale=0x0003 class=2 desc=\"?\"", {}},
      {"event with a failed status", driveEvent(0, 0x110, kCritical, kBay7.device, kBay7.slot, "x") + " status=1", {}},
      {"event of a progress class", driveEvent(0, 0x110, kProgress, kBay7.device, kBay7.slot, "x"), {}},
  };
  runTable(d, rows);

  // The storage manager is working and its events are registered, so the generic test event names it.
  kivtest::RunResult r = kivtest::run({kivtest::binPath("kivCli"), "-t", "708"}, d.env(), 30);
  EXPECT_EQ(r.output, "kivCli: Test Event sent to ZVK. Please check logs for details.\n");
  const std::vector<Json::Value> all = d.sim().eventObjects();
  ASSERT_FALSE(all.empty()) << d.output();
  const Json::Value last = all.back();
  EXPECT_EQ(last["ID"], 708);
  EXPECT_EQ(last["VariableData"]["EnabledResourceType"], parseJson(R"(["StorageControllers"])"));
  EXPECT_EQ(last["VariableData"]["OperationalResourceType"], parseJson(R"(["StorageControllers"])"));

  EXPECT_EQ(d.stop(), 0) << d.output();
  EXPECT_EQ(d.withdrawals(), 1u);
}

// With ForwardAllMegaRAIDCriticalOrHigherEvents on, a critical or worse event is raised again when
// its device already has the health it reports.
TEST(KivExecutiveMegaRAIDEvents, ForwardAllSwitchRaisesRepeatedCriticalEvents) {
  Options options;
  options.forwardAll = true;
  Daemon d(options);
  ASSERT_TRUE(d.start()) << d.sim().output();
  ASSERT_TRUE(d.waitReady()) << d.output();

  const std::string failed = "Drive in bay 5 failed";
  const std::vector<Row> rows = {
      {"drive failed", driveEvent(0, 0x110, kCritical, kBay5.device, kBay5.slot, failed),
       {drive(538, kBay5, true, info(0x110, failed))}},
      {"drive failed again", driveEvent(0, 0x110, kFatal, kBay5.device, kBay5.slot, failed),
       {drive(538, kBay5, true, info(0x110, failed))}},
      {"warning on a failed drive: not critical, so the switch does not apply",
       driveEvent(0, 96, kWarning, kBay5.device, kBay5.slot, "Predictive"),
       {drive(539, kBay5, true, info(96, "Predictive"))}},
      {"volume offline", volumeEvent(0, 252, kCritical, 1, "VD 01 is now OFFLINE"),
       {volume(681, kRaid5A, kRaid5Drives, info(252, "VD 01 is now OFFLINE"))}},
      {"volume offline again, status unchanged", volumeEvent(0, 252, kCritical, 1, "VD 01 is still OFFLINE"),
       {volume(681, kRaid5A, kRaid5Drives, info(252, "VD 01 is still OFFLINE"))}},
      {"volume degraded while offline", volumeEvent(0, 251, kFatal, 1, "VD 01 is DEGRADED"),
       {volume(681, kRaid5A, kRaid5Drives, info(251, "VD 01 is DEGRADED"))}},
      {"critical volume event of another code fails the volume", volumeEvent(0, 300, kCritical, 0, "VD 00 fault"),
       {volume(681, kRaid1A, kRaid1Drives, info(300, "VD 00 fault"))}},
      {"the volume recovers from Failed", volumeEvent(0, 249, kInfo, 0, "VD 00 is now OPTIMAL"),
       {volume(683, kRaid1A, kRaid1Drives, info(249, "VD 00 is now OPTIMAL"))}},
      {"controller failed", controllerEvent(0, 0x0106, kCritical, "Controller fault"),
       {controller(398, kCtrlA, kLocA, true, info(0x0106, "Controller fault"))}},
      {"controller dead, again", controllerEvent(0, 0x0107, kDead, "Controller dead"),
       {controller(398, kCtrlA, kLocA, true, info(0x0107, "Controller dead"))}},
      {"warnings and information stay single", volumeEvent(0, 250, kWarning, 1, "VD 01 partially degraded"), {}},
  };
  runTable(d, rows);
  EXPECT_EQ(d.stop(), 0) << d.output();
}

// Before the first inventory push only the host and daemon events pass the event handler: storage
// events raised then are dropped (the analysis has recorded them all the same), and later ones go out.
TEST(KivExecutiveMegaRAIDEvents, EventsBeforeTheFirstPushAreDropped) {
  Options options;
  options.queryIntervalSeconds = 4;  // a few seconds between the registration and the first push
  Daemon d(options);
  ASSERT_TRUE(d.start()) << d.sim().output();
  ASSERT_TRUE(kivtest::waitFor([&] { return d.registrations() >= 1; }, 15000)) << d.output();

  const std::string failed = "Drive in bay 5 failed";
  ASSERT_TRUE(d.inject(driveEvent(0, 0x110, kCritical, kBay5.device, kBay5.slot, failed)));
  ASSERT_TRUE(d.inject(batteryEvent(1, 142, kInfo, "Battery not present")));
  ASSERT_TRUE(d.sim().inventories().empty()) << "the first push came too early for this test";
  // Both were raised, neither was sent.
  std::vector<kivtest::RaisedEvent> raised = d.raised();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].id, 538);
  EXPECT_EQ(raised[1].id, 1179);
  EXPECT_TRUE(d.storageEvents().empty());
  EXPECT_EQ(kivtest::eventIds(d.sim().eventObjects()), std::vector<int>{434});

  ASSERT_TRUE(kivtest::waitFor([&] { return !d.sim().inventories().empty(); }, 15000)) << d.output();
  // After it: the drive's failure is on record, so its repetition is dropped; the battery event is
  // sent.
  ASSERT_TRUE(d.inject(driveEvent(0, 0x110, kCritical, kBay5.device, kBay5.slot, failed)));
  ASSERT_TRUE(d.inject(batteryEvent(1, 142, kInfo, "Battery still not present")));
  const std::vector<Json::Value> events = d.storageEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ID"], 1179);
  EXPECT_EQ(events[0]["VariableData"]["EventInfo"], info(142, "Battery still not present"));
  EXPECT_EQ(d.stop(), 0) << d.output();
}

// The last controller leaves the library while a callback is delivering an event (its transfer held
// up at zvksim) and a second event waits behind it: the registration is withdrawn without a
// deadlock, and when the controller comes back it is registered again and its events are forwarded.
TEST(KivExecutiveMegaRAIDEvents, LastControllerRemovedDuringACallbackAndBack) {
  Options options;
  options.refreshSeconds = 1;  // the storage manager notices the controller's departure by itself
  options.fixture = editFixture(editFixture(serverFixture(), "controller id=1 "), " ctrl=1 ");
  Daemon d(options);
  ASSERT_TRUE(d.start()) << d.sim().output();
  ASSERT_TRUE(d.waitReady()) << d.output();

  // Every command's first frame answered 1.5 s late: a callback now holds its controller's lock in
  // the middle of a transfer.
  ASSERT_TRUE(d.sim().setFaults({"--delay", "1500:1"})) << d.sim().output();
  kivtest::injectStorelibEvents(d.dir(), {batteryEvent(0, 142, kInfo, "During removal 1"),
                                          batteryEvent(0, 142, kInfo, "During removal 2")});
  ASSERT_TRUE(kivtest::waitFor([&] { return d.raised().size() >= 1; }, 10000)) << d.output();
  kivtest::writeStorelibFixture(d.dir(), "library simulation=0\n");

  const auto removing = Clock::now();
  ASSERT_TRUE(kivtest::waitFor([&] { return d.withdrawals() == 1; }, 15000))
      << "the registration was not withdrawn\n" << d.output();
  const double seconds = std::chrono::duration<double>(Clock::now() - removing).count();
  std::printf("the withdrawal waited %.2f s for the running callback\n", seconds);
  ASSERT_TRUE(d.sim().setFaults({})) << d.sim().output();

  // Back: registered again, and the library's events are forwarded again.
  kivtest::writeStorelibFixture(d.dir(), options.fixture);
  ASSERT_TRUE(kivtest::waitFor([&] { return d.registrations() == 2; }, 15000)) << d.output();
  const size_t before = d.storageEvents().size();
  ASSERT_TRUE(d.inject(batteryEvent(0, 142, kInfo, "After the return")));
  const std::vector<Json::Value> events = d.storageEvents();
  ASSERT_EQ(events.size(), before + 1) << d.output();
  EXPECT_EQ(events.back()["ID"], 1179);
  EXPECT_EQ(events.back()["PhysicalLocation"], kLocA);
  EXPECT_EQ(events.back()["VariableData"]["EventInfo"], info(142, "After the return"));

  EXPECT_EQ(d.stop(), 0) << d.output();
  EXPECT_EQ(d.withdrawals(), 2u);
}

// A thousand library events at once, on both controllers, one in ten of a locale the back-end drops:
// every forwarded event reaches zvksim once, in order per controller, and the daemon's heap, taken
// at a single event before and after the burst, is where it was.
TEST(KivExecutiveMegaRAIDEvents, BurstOfAThousandEvents) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.sim().output();
  ASSERT_TRUE(d.waitReady()) << d.output();

  // Battery events that change nothing are forwarded every time, with their text.
  auto burst = [&](const std::string& tag, int count, std::map<int, std::vector<std::string>>& forwarded) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
      const int ctrl = i % 2;
      const std::string desc = tag + " " + std::to_string(ctrl) + "-" + std::to_string(i);
      if (i % 10 == 9) {
        lines.push_back("ctrl=" + std::to_string(ctrl) + " code=0x0150 locale=0x0004 class=2 desc=" + quoted(desc));
        continue;
      }
      lines.push_back(batteryEvent(ctrl, ctrl == 0 ? 142 : 253, kInfo, desc));
      forwarded[ctrl].push_back(info(ctrl == 0 ? 142 : 253, desc));
    }
    const size_t before = d.delivered();
    kivtest::injectStorelibEvents(d.dir(), lines);
    const auto start = Clock::now();
    const bool all = kivtest::waitFor([&] { return d.delivered() >= before + lines.size(); }, 120000, 20);
    std::printf("%s: %d library events handled in %.2f s\n", tag.c_str(), count,
                std::chrono::duration<double>(Clock::now() - start).count());
    return all;
  };

  // The heap while one event is raised on its own, the burst's text read by the library long gone.
  auto heapAtOneEvent = [&] {
    EXPECT_TRUE(d.inject(batteryEvent(0, 142, kInfo, "marker")));
    const std::vector<kivtest::RaisedEvent> raised = d.raised();
    if (raised.empty()) {
      ADD_FAILURE() << "no event raised\n" << d.output();
      return size_t{0};
    }
    return raised.back().heapBytes;
  };
  std::map<int, std::vector<std::string>> warmUp;
  ASSERT_TRUE(burst("warm-up", 100, warmUp)) << d.output();
  const size_t heapBefore = heapAtOneEvent();
  const size_t sentBefore = d.storageEvents().size();

  std::map<int, std::vector<std::string>> forwarded;
  ASSERT_TRUE(burst("burst", 1000, forwarded)) << d.output();
  const std::vector<Json::Value> events = d.storageEvents();
  std::map<int, std::vector<std::string>> received;
  const std::map<std::string, int> controllerOf = {{kCtrlA, 0}, {kCtrlB, 1}};
  for (size_t i = sentBefore; i < events.size(); ++i) {
    const Json::Value& data = events[i]["VariableData"];
    received[controllerOf.at(data["Data"]["SerialNumber"].asString())].push_back(
        data["EventInfo"].asString());
  }
  EXPECT_EQ(events.size() - sentBefore, 900u);
  EXPECT_EQ(received[0], forwarded[0]);  // each once, in the order the library delivered them
  EXPECT_EQ(received[1], forwarded[1]);

  const size_t heapAfter = heapAtOneEvent();
  std::printf("heap in use at one event: %zu bytes before the burst, %zu after it\n", heapBefore,
              heapAfter);
  // Some bytes of noise (string capacities, the timing of the other threads); a leak of 16 bytes
  // an event would show.
  EXPECT_LT(heapAfter, heapBefore + 16 * 1024) << "the heap grew by " << heapAfter - heapBefore;
  EXPECT_EQ(d.stop(), 0) << d.output();
}

// SIGTERM in the middle of a burst, with the transport's own pause after each event: the storage
// manager withdraws the registration once the event being delivered is out, the events still queued
// in the library are dropped, and the daemon ends within a few seconds.
TEST(KivExecutiveMegaRAIDEvents, StopDuringABurstEndsWithinItsBound) {
  Options options;
  options.tap = false;
  Daemon d(options);
  ASSERT_TRUE(d.start()) << d.sim().output();
  ASSERT_TRUE(d.waitReady()) << d.output();

  // The event handler lets storage events through once the first push has been completed, a moment
  // after the document reached zvksim.
  ASSERT_TRUE(kivtest::waitFor(
      [&] {
        d.inject(batteryEvent(0, 142, kInfo, "first"));
        return !d.storageEvents().empty();
      },
      15000))
      << d.output();
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(batteryEvent(i % 2, 142, kInfo, "queued " + std::to_string(i)));
  kivtest::injectStorelibEvents(d.dir(), lines);
  ASSERT_TRUE(kivtest::waitFor([&] { return d.storageEvents().size() >= 3; }, 15000)) << d.output();

  const auto start = Clock::now();
  const int status = d.stop(30000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("stop during a burst took %.2f s (%zu of 200 events were sent)\n", seconds,
              d.storageEvents().size());
  EXPECT_EQ(status, 0) << d.output();
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(d.withdrawals(), 1u);
  EXPECT_LT(d.storageEvents().size(), 100u);
  const std::vector<int> ids = kivtest::eventIds(d.sim().eventObjects());
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 435);
}
