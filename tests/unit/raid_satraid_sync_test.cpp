// The Intel SATA RAID controller's drive reconciliation as one table of previous and current drive
// lists: what the resulting list holds (attributes carried over, slots and locations kept), the
// drive events that reach zvksim, the push requests and the status refreshes.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivServiceThread.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivJsonAggregator.h"
#include "kivLewisburgSATARAIDController.h"
#include "kivTestSupport.h"
#include "kivEventDrain.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

kivtest::ScratchRoot* gRoot = nullptr;
kivtest::ZvkSim* gZvk = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = new kivtest::ScratchRoot();
    kivtest::writeFileLogConfig(*gRoot);
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(*gRoot);
    CPlusPlusLogging::Logger::loggerInit();
    kivtest::useFastIpmiTiming(1);
    gZvk = new kivtest::ZvkSim(*gRoot);
    ASSERT_TRUE(gZvk->ready()) << gZvk->output();
    kivJsonAggregator::firstInventoryPushComplete.store(true);
  }
  void TearDown() override {
    delete gZvk;
    delete gRoot;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

const char* const L1 = "D000000000000001";
const char* const L2 = "D000000000000002";
const char* const L3 = "D000000000000003";
const char* const NOLOC = "FFFFFFFFFFFFFFFF";
const KIV_RESOURCE_STATE RUNNING = KIV_RESOURCE_STATE_RUNNING;
const KIV_RESOURCE_STATE OFFLINE = KIV_RESOURCE_STATE_OFFLINE;
const KIV_RESOURCE_STATE FAILED = KIV_RESOURCE_STATE_FAILED;
const KIV_RESOURCE_STATE PREDICTIVE = KIV_RESOURCE_STATE_PREDICTIVE_FAILURE;
const KIV_RESOURCE_STATE UNKNOWN = KIV_RESOURCE_STATE_UNKNOWN;

KIV_RESOURCE_HEALTH healthOf(KIV_RESOURCE_STATE s) {
  switch (s) {
    case KIV_RESOURCE_STATE_RUNNING: return KIV_RESOURCE_HEALTH_OK;
    case KIV_RESOURCE_STATE_PREDICTIVE_FAILURE: return KIV_RESOURCE_HEALTH_WARNING;
    case KIV_RESOURCE_STATE_UNKNOWN: return KIV_RESOURCE_HEALTH_UNKNOWN;
    default: return KIV_RESOURCE_HEALTH_CRITICAL;
  }
}

// A fully identified SATA SSD.
kivDiskInfo drive(const std::string& serial, const std::string& slot, const std::string& location,
                  const std::string& link, KIV_RESOURCE_STATE state = UNKNOWN) {
  kivDiskInfo d;
  d.setSerialNumber(serial);
  d.setSlot(slot);
  d.setPhysicalLocation(location);
  d.setOSSCSILink(link);
  d.setState(state);
  d.setHealth(healthOf(state));
  d.setModel("SAMSUNG MZ7KH480HAHQ-00005");
  d.setPartNumber("KV-S480S6A");
  d.setCapacityBytes(480103981056ull);
  d.setProtocol("SATA");
  d.setManufacturer("ATA");
  d.setMediaType("SSD");
  d.setRevision("HXM7404Q");
  d.setOSDeviceName("/dev/sg" + link.substr(0, link.find(':')));
  return d;
}

// What the latest identification gave of a drive it could not read in full.
kivDiskInfo sparse(const std::string& slot, const std::string& location, const std::string& link,
                   KIV_RESOURCE_STATE state = UNKNOWN) {
  kivDiskInfo d;
  d.setState(state);
  d.setHealth(healthOf(state));
  d.setSlot(slot);
  d.setPhysicalLocation(location);
  d.setOSSCSILink(link);
  d.setModel("MZ7KH480HAHQ-00005");  // the model without its maker's prefix
  d.setProtocol("ATA");                // the translation layer's answer, not the drive's
  d.setRevision("HXM7");
  d.setManufacturer("ATA");
  return d;
}

kivDiskInfo withFlags(kivDiskInfo d, bool wear, bool temp) {
  d.setIfSSDWearPageSupported(wear);
  d.setIfTempPageSupported(temp);
  return d;
}

kivDiskInfo with(kivDiskInfo d, uint64_t capacity, const std::string& model) {
  d.setCapacityBytes(capacity);
  d.setModel(model);
  return d;
}

// The class, with a drive status refresh that answers what the test says each drive reports
// (by SCSI link) and counts the refreshes.
class Controller : public kivLewisburgSATARAIDController {
 public:
  using kivStorageController::eventFlags;
  using kivStorageController::lastPhysicalDrivesInventory;
  using kivStorageController::physicalDrivesInventory;

  int discoverPhysicalDiskStatus(kivDiskInfo& disk) override {
    ++refreshed[disk.getOSSCSILink()];
    auto it = reports.find(disk.getOSSCSILink());
    if (it != reports.end()) {
      disk.setState(it->second);
      disk.setHealth(healthOf(it->second));
    }
    return 0;
  }
  std::map<std::string, KIV_RESOURCE_STATE> reports;
  std::map<std::string, int> refreshed;
};

struct Event {
  int id;
  std::string location;
  std::string serial;
  std::string info;
  bool operator==(const Event& o) const {
    return id == o.id && location == o.location && serial == o.serial && info == o.info;
  }
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.id << ", " << e.location << ", " << e.serial << ", \"" << e.info << "\"}";
}

std::vector<Event> drainEvents() {
  static size_t seen = 0;
  std::vector<Event> out;
  for (const Json::Value& e : kivtest::drainEventObjects(*gZvk, seen))
    out.push_back({e["ID"].asInt(), e.get("PhysicalLocation", "").asString(),
                   e["VariableData"]["Data"].get("SerialNumber", "").asString(),
                   e["VariableData"].get("EventInfo", "").asString()});
  return out;
}

bool takePushRequest() {
  return kivtest::takeStorageFlag(SASResourceManager::sendInventoryToZVK);
}

// One resulting record: identity, place and state; and, when asked, the attributes.
std::string summary(kivDiskInfo& d) {
  return d.getSerialNumber() + "@" + d.getSlot() + "/" + d.getPhysicalLocation() + "/" +
         d.getOSSCSILink() + " " + kivResourceStateText(d.getState());
}
std::string attributes(kivDiskInfo& d) {
  return d.getModel() + "|" + d.getPartNumber() + "|" + std::to_string(d.getCapacityBytes()) + "|" +
         d.getProtocol() + "|" + d.getMediaType() + "|" + d.getRevision() + "|" +
         d.getOSDeviceName() + "|" + (d.getIfSSDWearPageSupported() ? "wear" : "-") + "|" +
         (d.getIfTempPageSupported() ? "temp" : "-") + "|" + d.getEventInfoString();
}

const std::string kFull = "SAMSUNG MZ7KH480HAHQ-00005|KV-S480S6A|480103981056|SATA|SSD|HXM7404Q|";
std::string serialChange(const std::string& now, const std::string& before) {
  return "Detected change in disk serial number (Current serial number: " + now +
         "; Last known serial number: " + before + ").";
}
std::string offline(const std::string& link) {
  return "Disk (SCSI link: " + link + ") detected to be offline in the current discovery cycle.";
}

}  // namespace

TEST(SataRaidDriveSync, PreviousAndCurrentLists) {
  const unsigned ON = KIV_EVENT_FLAG_ENABLED;
  struct Case {
    const char* name;
    unsigned flags;
    std::vector<kivDiskInfo> previous;
    std::vector<kivDiskInfo> current;  // as the discovery left them, before their refresh
    std::map<std::string, KIV_RESOURCE_STATE> reports;
    std::vector<std::string> result;
    std::vector<Event> events;
    bool push;
    std::map<std::string, int> refreshed;
    std::string firstAttributes;  // of the first resulting record; "" not checked
  } const cases[] = {
      {"first discovery: events not enabled yet, the new drives pushed", 0,
       {},
       {drive("SN-A", "1", L1, "1:0:0:0"), drive("SN-B", "2", L2, "2:0:0:0")},
       {{"1:0:0:0", RUNNING}, {"2:0:0:0", PREDICTIVE}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running", "SN-B@2/" + std::string(L2) + "/2:0:0:0 Predictive failure"},
       {}, true, {{"1:0:0:0", 1}, {"2:0:0:0", 1}}, ""},
      {"unchanged drives", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING)},
       {drive("SN-A", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running"}, {}, false, {{"1:0:0:0", 1}}, kFull + "/dev/sg1|wear|temp|"},
      {"a state change of a drive still there", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING)},
       {drive("SN-A", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", FAILED}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Failed"}, {{538, L1, "SN-A", ""}}, false, {{"1:0:0:0", 1}}, ""},
      // What the identification left empty, or gave shorter or only as "ATA", comes from the
      // previous record, with its page flags; nothing changed, so nothing is pushed. The empty
      // serial number is no serial change: no event.
      {"attributes carried over; an empty serial number", ON,
       {withFlags(drive("SN-A", "1", L1, "1:0:0:0", RUNNING), false, true)},
       {sparse("1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running"}, {}, false, {{"1:0:0:0", 1}}, kFull + "/dev/sg1|-|temp|"},
      // Nor is a serial number read for the first time: the drive is pushed with it, and reported
      // only when its state changed.
      {"a serial number read for the first time", ON,
       {sparse("1", L1, "1:0:0:0", RUNNING)},
       {drive("SN-A", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running"}, {}, true, {{"1:0:0:0", 1}}, ""},
      {"the same drive with another capacity and model", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING)},
       {with(drive("SN-A", "1", L1, "1:0:0:0"), 960197124096ull, "SAMSUNG MZ7KH960HAJR-00005")},
       {{"1:0:0:0", RUNNING}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running"}, {}, true, {{"1:0:0:0", 1}},
       "SAMSUNG MZ7KH960HAJR-00005|KV-S480S6A|960197124096|SATA|SSD|HXM7404Q|/dev/sg1|wear|temp|"},
      {"a slot and location this identification could not give", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING)},
       {drive("SN-A", "-1", NOLOC, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running"}, {}, false, {{"1:0:0:0", 1}}, ""},
      {"a drive gone offline: reported once, then absent", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING), drive("SN-B", "2", L2, "2:0:0:0", RUNNING)},
       {drive("SN-A", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running"}, {{538, L2, "SN-B", offline("2:0:0:0")}}, true,
       {{"1:0:0:0", 1}}, ""},
      {"a failed drive gone", ON,
       {drive("SN-B", "2", L2, "2:0:0:0", FAILED)},
       {},
       {},
       {}, {}, true, {}, ""},
      {"a drive gone while events are off", 0,
       {drive("SN-B", "2", L2, "2:0:0:0", RUNNING)},
       {},
       {},
       {}, {}, true, {}, ""},
      {"drives reported by controller events", KIV_EVENT_FLAG_ENABLED | KIV_EVENT_FLAG_DISKS_BY_EVENT,
       {drive("SN-B", "2", L2, "2:0:0:0", RUNNING)},
       {drive("SN-C", "3", L3, "3:0:0:0")},
       {{"3:0:0:0", RUNNING}},
       {"SN-C@3/" + std::string(L3) + "/3:0:0:0 Running"}, {}, true, {{"3:0:0:0", 1}}, ""},
      // The drive that left is reported with its last state against Offline (Running: 540, whose
      // rule clears the text), then the new one against Offline.
      {"a serial change: a running drive replaced", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING)},
       {drive("SN-X", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-X@1/" + std::string(L1) + "/1:0:0:0 Running"}, {{540, L1, "SN-A", ""}, {540, L1, "SN-X", ""}}, true,
       {{"1:0:0:0", 1}}, ""},
      {"a serial change: a drive in predictive failure replaced", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", PREDICTIVE)},
       {drive("SN-X", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", FAILED}},
       {"SN-X@1/" + std::string(L1) + "/1:0:0:0 Failed"},
       {{539, L1, "SN-A", serialChange("SN-X", "SN-A")}, {538, L1, "SN-X", ""}}, true, {{"1:0:0:0", 1}}, ""},
      {"a serial change: a failed drive replaced", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", FAILED)},
       {drive("SN-X", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-X@1/" + std::string(L1) + "/1:0:0:0 Running"},
       {{538, L1, "SN-A", serialChange("SN-X", "SN-A")}, {540, L1, "SN-X", ""}}, true, {{"1:0:0:0", 1}}, ""},
      {"a serial change: an offline drive replaced", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", OFFLINE)},
       {drive("SN-X", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-X@1/" + std::string(L1) + "/1:0:0:0 Running"}, {{540, L1, "SN-X", ""}}, true, {{"1:0:0:0", 1}}, ""},
      // The replacement inherits nothing from the drive it replaced.
      {"a serial change leaves the attributes alone", ON,
       {withFlags(drive("SN-A", "1", L1, "1:0:0:0", RUNNING), false, false)},
       {[] { kivDiskInfo d = sparse("1", L1, "1:0:0:0"); d.setSerialNumber("SN-X"); return d; }()},
       {{"1:0:0:0", RUNNING}},
       {"SN-X@1/" + std::string(L1) + "/1:0:0:0 Running"}, {{540, L1, "SN-A", ""}, {540, L1, "SN-X", ""}}, true,
       {{"1:0:0:0", 1}}, "MZ7KH480HAHQ-00005||0|ATA||HXM7||wear|temp|"},
      {"a serial change while events are off", 0,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING)},
       {drive("SN-X", "1", L1, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-X@1/" + std::string(L1) + "/1:0:0:0 Running"}, {}, true, {{"1:0:0:0", 1}}, ""},
      // A new drive is reported whatever its state, a running one too.
      {"drives at empty locations", ON,
       {drive("SN-A", "1", L1, "1:0:0:0", RUNNING)},
       {drive("SN-A", "1", L1, "1:0:0:0"), drive("SN-B", "2", L2, "2:0:0:0"),
        drive("SN-C", "3", L3, "3:0:0:0"), drive("SN-D", "4", "", "4:0:0:0")},
       {{"1:0:0:0", RUNNING}, {"2:0:0:0", RUNNING}, {"3:0:0:0", PREDICTIVE}, {"4:0:0:0", OFFLINE}},
       {"SN-A@1/" + std::string(L1) + "/1:0:0:0 Running", "SN-B@2/" + std::string(L2) + "/2:0:0:0 Running",
        "SN-C@3/" + std::string(L3) + "/3:0:0:0 Predictive failure", "SN-D@4//4:0:0:0 Offline"},
       {{540, L2, "SN-B", ""}, {539, L3, "SN-C", ""}}, true,
       {{"1:0:0:0", 1}, {"2:0:0:0", 1}, {"3:0:0:0", 1}, {"4:0:0:0", 1}}, ""},
      // Found again by its link with a slot and location it did not have: one drive, refreshed and
      // compared once, its new place kept and pushed; not a new drive as well.
      {"a drive matched by its link is not also new", ON,
       {drive("SN-A", "-1", NOLOC, "1:0:0:0", RUNNING)},
       {drive("SN-A", "2", L2, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-A@2/" + std::string(L2) + "/1:0:0:0 Running"}, {}, true, {{"1:0:0:0", 1}}, ""},
      // No slot or location on either side (an unrecognised platform): the link still pairs them,
      // but no event can carry a location, and the second pass skips the record.
      {"paired by link alone", ON,
       {drive("SN-A", "-1", NOLOC, "1:0:0:0", RUNNING)},
       {drive("SN-A", "-1", NOLOC, "1:0:0:0")},
       {{"1:0:0:0", FAILED}},
       {"SN-A@-1/" + std::string(NOLOC) + "/1:0:0:0 Failed"}, {}, false, {{"1:0:0:0", 1}}, ""},
      {"a previous record without any identity is skipped", ON,
       {drive("SN-A", "-1", "", "", RUNNING)},
       {drive("SN-B", "-1", NOLOC, "1:0:0:0")},
       {{"1:0:0:0", RUNNING}},
       {"SN-B@-1/" + std::string(NOLOC) + "/1:0:0:0 Unknown"}, {}, false, {}, ""},
  };
  takePushRequest();
  drainEvents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    controller.eventFlags = c.flags;
    controller.lastPhysicalDrivesInventory = c.previous;
    controller.physicalDrivesInventory = c.current;
    controller.reports = c.reports;
    controller.synchronizePhysicalDrivesInventory();

    std::vector<std::string> result;
    for (kivDiskInfo& d : controller.physicalDrivesInventory) result.push_back(summary(d));
    EXPECT_EQ(result, c.result);
    std::vector<std::string> previous;
    for (kivDiskInfo& d : controller.lastPhysicalDrivesInventory) previous.push_back(summary(d));
    EXPECT_EQ(previous, c.result);  // the current list is the next one's previous
    if (!c.firstAttributes.empty() && !controller.physicalDrivesInventory.empty()) {
      EXPECT_EQ(attributes(controller.physicalDrivesInventory[0]), c.firstAttributes);
    }
    EXPECT_EQ(drainEvents(), c.events);
    EXPECT_EQ(takePushRequest(), c.push);
    EXPECT_EQ(controller.refreshed, c.refreshed);
  }
  const std::string debug = kivtest::debugLogOf(*gRoot);
  for (const char* line :
       {"STOR_LB: 2:0:0:0 - D000000000000002: Disk detected as offline in the current discovery cycle.",
        "STOR_LB: 1:0:0:0 - D000000000000001: Detected change in inventory attributes. Updated "
        "inventory will be pushed to ZVK.",
        "STOR_LB: 2:0:0:0 - D000000000000002: Detected new disk at previously-empty location in "
        "current discovery cycle.",
        "STOR_LB: Skipping disk @ index 0 due to invalid location info and SCSI link. [, -1]",
        "STOR_LB: Skipping disk @ index 0 due to invalid location info. [FFFFFFFFFFFFFFFF, -1]"})
    EXPECT_NE(debug.find(line), std::string::npos) << line;
}

// A drive pulled between two discoveries is reported once and is gone from the next inventory;
// a third discovery reports nothing more.
TEST(SataRaidDriveSync, APulledDriveIsReportedOnce) {
  Controller controller;
  controller.eventFlags = KIV_EVENT_FLAG_ENABLED;
  controller.reports = {{"1:0:0:0", RUNNING}, {"2:0:0:0", RUNNING}};
  drainEvents();
  takePushRequest();
  auto discover = [&](std::vector<kivDiskInfo> found) {
    controller.lastPhysicalDrivesInventory = controller.physicalDrivesInventory;
    controller.physicalDrivesInventory = std::move(found);
    controller.synchronizePhysicalDrivesInventory();
    std::vector<std::string> out;
    for (kivDiskInfo& d : controller.physicalDrivesInventory) out.push_back(d.getSerialNumber());
    return out;
  };
  EXPECT_EQ(discover({drive("SN-A", "1", L1, "1:0:0:0"), drive("SN-B", "2", L2, "2:0:0:0")}),
            (std::vector<std::string>{"SN-A", "SN-B"}));
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{540, L1, "SN-A", ""}, {540, L2, "SN-B", ""}}));
  EXPECT_TRUE(takePushRequest());
  EXPECT_EQ(discover({drive("SN-A", "1", L1, "1:0:0:0")}), std::vector<std::string>{"SN-A"});
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{538, L2, "SN-B", offline("2:0:0:0")}}));
  EXPECT_TRUE(takePushRequest());
  EXPECT_EQ(discover({drive("SN-A", "1", L1, "1:0:0:0")}), std::vector<std::string>{"SN-A"});
  EXPECT_TRUE(drainEvents().empty());
  EXPECT_FALSE(takePushRequest());
  // Put back: a new drive at a location that was empty.
  EXPECT_EQ(discover({drive("SN-A", "1", L1, "1:0:0:0"), drive("SN-B", "2", L2, "2:0:0:0")}),
            (std::vector<std::string>{"SN-A", "SN-B"}));
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{540, L2, "SN-B", ""}}));
  EXPECT_TRUE(takePushRequest());
}
