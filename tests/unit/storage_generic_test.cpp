// The generic storage controller on a sysfs fixture tree: what the generic factory claims and the
// controller records it builds, the port recovery rule over time on a clock the test sets, and the
// controller events (397, 398), once per episode, as they reach zvksim.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivJsonAggregator.h"
#include "kivPhysLocInterface.h"
#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"
#include "kivStorageModels.h"
#include "kivTestPhysLoc.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivTestSysfsStorage.h"
#include "kivUtils.h"
#include "kivEventDrain.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

const char* const kLocA = "0A0B0C0D0E0F1011";
const char* const kLocB = "0A0B0C0D0E0F2022";
const char* const kPciA = "pci0000:3a/0000:3a:00.0/0000:3b:00.0";
const char* const kPciB = "pci0000:ae/0000:ae:00.0/0000:af:00.0";
const char* const kPciAhci = "pci0000:00/0000:00:17.0";

// Card locations of the fixture's two controllers; every card is an add-in card.
class Locations : public kivtest::FakePhysLocBase {
 public:
  std::string getPhysLocForIOSlot(std::string pci) override {
    if (pci == "0000:3b:00.0") return kLocA;
    if (pci == "0000:af:00.0") return kLocB;
    return KIV_PHYSLOC_NONE;
  }
  int checkIfPCICardIsOnBoard(std::string) override { return 3; }
  std::string getPhysLocLibraryName() override { return "test"; }
};

kivtest::ZvkSim* gZvk = nullptr;
Locations gLocations;

int64_t gNow = 1000;
int64_t testClock() { return gNow; }

// A SmartRAID 3154-8e with two SCSI hosts on one PCI function, the chipset's AHCI controller
// (no row: not ours) and a SmartRAID 3162-8i whose host sits behind a port directory.
void layOutServer(const kivtest::ScratchRoot& root) {
  kivtest::writePciFunction(root, kPciA, 0x9005, 0x028F, 0x9005, 0x0804);
  kivtest::makeScsiHost(root, kPciA, "host0",
                        {{"state", "running\n"}, {"proc_name", "smartpqi\n"},
                         {"firmware_revision", "2.62-0\n"}, {"board_tracer", "7A4563EF\n"}});
  kivtest::makeScsiHost(root, kPciA, "host1", {{"state", "running\n"}, {"proc_name", "smartpqi\n"}});
  kivtest::writePciFunction(root, kPciAhci, 0x8086, 0xA182, 0x8086, 0x7270);
  kivtest::makeScsiHost(root, std::string(kPciAhci) + "/ata1", "host2",
                        {{"state", "running\n"}, {"proc_name", "ahci\n"}});
  kivtest::writePciFunction(root, kPciB, 0x9005, 0x028F, 0x9005, 0x0608);
  kivtest::makeScsiHost(root, std::string(kPciB) + "/port-3", "host3", {{"state", "running\n"}});
  // The saved PCI list names the first card's subsystem vendor; the GeoID map knows only it.
  root.write("/opt/orxkiv/tmp/kiv_hwlist.txt",
               "0000:3b:00.0\n   Address: 0000:3b:00.0\n   Vendor ID: 0x9005\n"
               "   SubVendor ID: 0x9005\n\n");
  kivUtils::geoIDMap["0000:3b:00.0"] = "r001u01p0i03";
  kivUtils::geoIDMap["0000:af:00.0"] = "NotAvailable";
}

kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return "{\"LoggingLevel\":\"info\",\"EnableDebugLog\":true,\"KIVLogLocation\":\"" +
             root.dir() + "/log/kiv.log\",\"DebugLogLocation\":\"" + root.dir() +
             "/log/debug.log\"}";
    },
    kivtest::EnvironmentSteps()
        .withSimBin()
        .withLogger()
        .withFastIpmi(1)
        .withSetUp([](kivtest::ScratchRoot& root) {
          gZvk = new kivtest::ZvkSim(root);
          ASSERT_TRUE(gZvk->ready()) << gZvk->output();
          kivJsonAggregator::firstInventoryPushComplete.store(true);
          kivPhysLocFactory::pllInterface.store(&gLocations);
          kivStorageController::setWallClock(testClock);
          layOutServer(root);
        })
        .withTearDown([] {
          kivStorageController::setWallClock(nullptr);
          kivPhysLocFactory::pllInterface.store(nullptr);
          delete gZvk;
        }));

// A generic factory of the test's own (the process-wide one is never touched here).
class TestFactory final : public kivStorageControllerFactory {
 public:
  ~TestFactory() {
    for (auto* c : _controllerList) kivControllerRelease(c);
  }
};

// Opens the records of a controller to the tests.
class TestController : public kivStorageController {
 public:
  using kivStorageController::eventFlags;
  using kivStorageController::inventory;
  using kivStorageController::lastCtlrEvent;
  using kivStorageController::lastInventory;
};

void setHostState(const std::string& host, const std::string& state) {
  gRoot->write("/sys/class/scsi_host/" + host + "/state", state + "\n");
}

struct Event {
  int id;
  std::string location;
  std::string type;  // VariableData.Type
  std::string info;  // VariableData.EventInfo
  bool operator==(const Event& o) const {
    return id == o.id && location == o.location && type == o.type && info == o.info;
  }
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.id << ", " << e.location << ", " << e.type << ", \"" << e.info << "\"}";
}

// Events captured since the previous call; a marker sent now arrives after every earlier event.
std::vector<Event> drainEvents() {
  static size_t seen = 0;
  std::vector<Event> out;
  for (const Json::Value& e : kivtest::drainEventObjects(*gZvk, seen))
    out.push_back({e["ID"].asInt(), e.get("PhysicalLocation", "").asString(),
                   e["VariableData"].get("Type", "").asString(),
                   e["VariableData"].get("EventInfo", "").asString()});
  return out;
}

bool takeRebuildRequest() {
  return kivtest::takeStorageFlag(SASResourceManager::refreshCache);
}

bool takePushRequest() {
  return kivtest::takeStorageFlag(SASResourceManager::sendInventoryToZVK);
}

const std::string kOnline = "The storage controller port(s) are now online.";
const std::string kOneOfTwo =
    "At least 1 of 2 ports of the storage controller have gone offline or will be removed from the "
    "system, or have been in recovery state for >= 60 seconds.";

struct PortFacts {
  std::string host;
  std::string driver;
  int hostNumber;
};

}  // namespace

TEST(GenericController, ClaimsAndControllerRecords) {
  TestFactory factory;
  kivControllerList controllers;
  takePushRequest();
  ASSERT_EQ(factory.discoverControllers(controllers.entries()), 0);
  ASSERT_EQ(controllers.size(), 2u);  // the AHCI function has no row and is not claimed
  EXPECT_TRUE(takePushRequest());     // new controllers

  struct Expected {
    std::string pci;
    uint32_t chipset, board;
    std::string model, partNumber, firmware, serial, manufacturer, location, description;
    std::vector<PortFacts> ports;
    bool firmwarePush;
  } const expected[] = {
      {"0000:3b:00.0", 0x028F9005, 0x08049005, "Adaptec SmartRAID 3154-8e Controller",
       gStorageHbaList[3].partNumber, "2.62-0", "7A4563EF", "Adaptec", kLocA,
       "PCI 0000:3b:00.0 r001u01p0i03",
       {{"/sys/class/scsi_host/host0", "smartpqi", 0}, {"/sys/class/scsi_host/host1", "smartpqi", 1}},
       true},
      // No firmware, serial or manufacturer to be read; no GeoID; a part number of its own row.
      {"0000:af:00.0", 0x028F9005, 0x06089005, "Adaptec SmartRAID 3162-8i /e Controller",
       gStorageHbaList[4].partNumber, "", "", "", kLocB, "PCI 0000:af:00.0",
       {{"/sys/class/scsi_host/host3", "", 3}}, false},
  };
  size_t i = 0;
  for (IkivStorageController* controller : controllers) {
    const Expected& e = expected[i++];
    SCOPED_TRACE(e.pci);
    EXPECT_EQ(controller->getPciLocation(), e.pci);
    EXPECT_EQ(controller->getChipsetID(), e.chipset);
    EXPECT_EQ(controller->getBoardID(), e.board);
    EXPECT_EQ(controller->getFamilyFlags(), KIV_STORAGE_FAMILY_SMARTRAID);
    EXPECT_TRUE(controller->getFoundOnFirstDiscoveryPass());
    char pci[16];
    std::snprintf(pci, sizeof pci, "%s", e.pci.c_str());
    EXPECT_TRUE(controller->isMatchingController(e.chipset, e.board, pci, nullptr));
    ASSERT_EQ(controller->getPortListSize(), e.ports.size());

    kivStorageControllerInfo record;
    EXPECT_EQ(controller->discoverInventory(record), 0);
    EXPECT_EQ(takePushRequest(), e.firmwarePush);
    EXPECT_EQ(record.getModel(), e.model);
    EXPECT_EQ(record.getPartNumber(), e.partNumber);
    EXPECT_EQ(record.getFirmwareVersion(), e.firmware);
    EXPECT_EQ(record.getSerialNumber(), e.serial);
    EXPECT_EQ(record.getManufacturer(), e.manufacturer);
    EXPECT_EQ(record.getProtocol(), "SAS/SATA");
    EXPECT_EQ(record.getChipsetID(), e.chipset);
    EXPECT_EQ(record.getBoardID(), e.board);
    EXPECT_EQ(record.getPhysicalLocation(), e.location);
    EXPECT_EQ(record.getDescription(), e.description);
    EXPECT_EQ(record.getState(), KIV_RESOURCE_STATE_RUNNING);
    EXPECT_EQ(record.getHealth(), KIV_RESOURCE_HEALTH_OK);
    EXPECT_EQ(record.getEventInfoString(), kOnline);
    ASSERT_EQ(record.getControllerPortListSize(), e.ports.size());
    for (size_t p = 0; p < e.ports.size(); ++p) {
      kivStorageControllerPortInfo port = record.getControllerPort(p);
      EXPECT_EQ(port.getOSInstanceName(), e.ports[p].host);
      EXPECT_EQ(port.getDriverName(), e.ports[p].driver);
      EXPECT_EQ(port.getState(), KIV_RESOURCE_STATE_RUNNING);
      EXPECT_EQ(port.getHealth(), KIV_RESOURCE_HEALTH_OK);
      EXPECT_EQ(port.getATADeviceNumber(), -1);  // SAS ports: no ATA port in the link
      EXPECT_EQ(port.getLastRecoveryTimestamp(), 0);
      EXPECT_EQ(controller->getHostNumberForControllerPort(p), e.ports[p].hostNumber);
    }
    // The event data of the record, as a controller event carries it.
    Json::Value data = record.getVariableData();
    EXPECT_EQ(data["Type"].asString(), "Controller");
    EXPECT_EQ(data["Data"]["Model"].asString(), e.model);
    EXPECT_EQ(data["Data"]["Oem"]["Description"].asString(), e.description);
    EXPECT_EQ(data["Data"]["Oem"]["PhysicalLocation"].asString(), e.location);
  }

  // The AHCI host's port: the ATA port number comes from its link.
  std::string ahci = "0000:00:17.0";
  kivStorageController* sata = nullptr;
  ASSERT_TRUE(kivStorageController::claimDevice(0x28268086, 0x72708086, ahci, false, &sata));
  std::string host2 = "/sys/class/scsi_host/host2";
  sata->addPort(host2);
  EXPECT_EQ(sata->getATADeviceNumberForControllerPort(0), 1);
  EXPECT_EQ(sata->getHostNumberForControllerPort(0), 2);
  kivControllerRelease(sata);

  // A second pass over the same tree finds the same objects and nothing new.
  kivControllerList again;
  ASSERT_EQ(factory.discoverControllers(again.entries()), 0);
  EXPECT_EQ(again.entries(), controllers.entries());
  EXPECT_FALSE(takePushRequest());
  EXPECT_FALSE(drainEvents().size());  // building records raises nothing
}

// A port in recovery is reported healthy for its first minute. Back to running after less than
// that, nothing is reported; in recovery for longer, the port is Recovery/Warning and the
// two-port controller Recovering/Critical (398); back to running, the controller is OK again (397).
TEST(GenericController, RecoveryRuleOverTime) {
  setHostState("host0", "running");
  setHostState("host1", "running");
  TestFactory factory;
  kivControllerList controllers;
  ASSERT_EQ(factory.discoverControllers(controllers.entries()), 0);
  ASSERT_GE(controllers.size(), 1u);
  IkivStorageController* c = *controllers.begin();
  ASSERT_EQ(c->getPciLocation(), "0000:3b:00.0");

  gNow = 1000;
  kivStorageControllerInfo record;
  c->discoverInventory(record);
  ASSERT_TRUE(c->enableEvents());
  drainEvents();
  takeRebuildRequest();

  auto port1 = [&] { return c->getInventory().getControllerPort(1); };
  struct Step {
    int64_t at;
    const char* state;  // host1's state before the poll
    KIV_RESOURCE_STATE port;
    KIV_RESOURCE_HEALTH portHealth;
    int64_t since;  // recovery time afterwards
    KIV_RESOURCE_HEALTH controller;
    std::vector<Event> events;
  } const steps[] = {
      {1000, "recovery", KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, 1000,
       KIV_RESOURCE_HEALTH_OK, {}},
      {1030, "recovery", KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, 1000,
       KIV_RESOURCE_HEALTH_OK, {}},
      // Back after 40 seconds: the clock starts afresh next time.
      {1040, "running", KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, 0,
       KIV_RESOURCE_HEALTH_OK, {}},
      {1100, "Recovery", KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, 1100,
       KIV_RESOURCE_HEALTH_OK, {}},
      {1159, "recovery", KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, 1100,
       KIV_RESOURCE_HEALTH_OK, {}},
      {1160, "recovery", KIV_RESOURCE_STATE_RECOVERY, KIV_RESOURCE_HEALTH_WARNING, 1100,
       KIV_RESOURCE_HEALTH_CRITICAL, {{398, kLocA, "Controller", kOneOfTwo}}},
      {1200, "recovery", KIV_RESOURCE_STATE_RECOVERY, KIV_RESOURCE_HEALTH_WARNING, 1100,
       KIV_RESOURCE_HEALTH_CRITICAL, {}},
      {1210, "running", KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, 0,
       KIV_RESOURCE_HEALTH_OK, {{397, kLocA, "Controller", kOnline}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " " + s.state);
    gNow = s.at;
    setHostState("host1", s.state);
    c->poll();
    EXPECT_EQ(port1().getState(), s.port);
    EXPECT_EQ(port1().getHealth(), s.portHealth);
    EXPECT_EQ(port1().getLastRecoveryTimestamp(), s.since);
    EXPECT_EQ(c->getInventory().getHealth(), s.controller);
    EXPECT_EQ(drainEvents(), s.events);
    // Every event also asks the storage manager for a rebuild.
    EXPECT_EQ(takeRebuildRequest(), !s.events.empty());
  }

  // A cache build between two polls carries the recovery time over by host path.
  setHostState("host1", "recovery");
  gNow = 2000;
  c->poll();
  gNow = 2030;
  c->discoverInventory(record);
  EXPECT_EQ(record.getControllerPort(1).getLastRecoveryTimestamp(), 2000);
  gNow = 2061;
  c->poll();
  EXPECT_EQ(port1().getState(), KIV_RESOURCE_STATE_RECOVERY);
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{398, kLocA, "Controller", kOneOfTwo}}));
  setHostState("host1", "running");
  c->poll();
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{397, kLocA, "Controller", kOnline}}));
  takeRebuildRequest();
}

// The controller event rule over sequences of controller health: Critical and OK are reported at
// the first change into them; a detour through Warning reports only the opposite of the last
// event sent. No event from the state before the first rating, without a location, or across a
// change of location.
TEST(GenericController, ControllerEventsOncePerEpisode) {
  using H = KIV_RESOURCE_HEALTH;
  const H OK = KIV_RESOURCE_HEALTH_OK, W = KIV_RESOURCE_HEALTH_WARNING, C = KIV_RESOURCE_HEALTH_CRITICAL,
          U = KIV_RESOURCE_HEALTH_UNKNOWN;
  struct Case {
    const char* what;
    std::vector<H> healths;  // the first one is the baseline
    std::vector<int> events;
    std::string location;
    std::string movedTo;  // the location from the second step on, when not empty
  } const cases[] = {
      {"OK, Warning, Critical, Warning, Critical", {OK, W, C, W, C}, {398}, kLocA, ""},
      {"OK, Critical, Warning, OK", {OK, C, W, OK}, {398, 397}, kLocA, ""},
      {"Critical, Warning, OK: none sent yet", {C, W, OK}, {397}, kLocA, ""},
      {"OK, Warning, OK: none sent yet", {OK, W, OK}, {397}, kLocA, ""},
      {"OK, Critical, OK, Critical", {OK, C, OK, C}, {398, 397, 398}, kLocA, ""},
      {"Critical, OK, Warning, OK", {C, OK, W, OK}, {397}, kLocA, ""},
      {"from the first rating", {U, C, OK}, {397}, kLocA, ""},
      {"to Unknown and back", {OK, U, OK}, {}, kLocA, ""},
      {"no location", {OK, C, OK}, {}, KIV_PHYSLOC_NONE, ""},
      {"empty location", {OK, C, OK}, {}, "", ""},
      // The change to Critical comes with a move and is not reported; the return to OK is, at the
      // new location.
      {"moved", {OK, C, OK}, {397}, kLocA, kLocB},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestController c;
    c.inventory.setPhysicalLocation(k.location);
    for (size_t i = 0; i < k.healths.size(); ++i) {
      const H h = k.healths[i];
      c.inventory.setHealth(h);
      c.inventory.setState(h == U ? KIV_RESOURCE_STATE_UNKNOWN
                           : h == OK ? KIV_RESOURCE_STATE_RUNNING
                                     : KIV_RESOURCE_STATE_DEGRADED);
      if (i > 0 && !k.movedTo.empty()) c.inventory.setPhysicalLocation(k.movedTo);
      if (i > 0) c.generateEventOnStatusChange();
      c.lastInventory = c.inventory;
    }
    std::vector<int> ids;
    for (const Event& e : drainEvents()) {
      ids.push_back(e.id);
      EXPECT_EQ(e.location, k.movedTo.empty() ? k.location : k.movedTo);
      EXPECT_EQ(e.type, "Controller");
    }
    EXPECT_EQ(ids, k.events);
  }
}

// A controller found while the daemon runs reports itself against Offline/Critical once its events
// are switched on: a healthy one raises 397, once.
TEST(GenericController, HotAddedControllerReportsOnce) {
  std::string pci = "0000:3b:00.0";
  kivStorageController* c = nullptr;
  ASSERT_TRUE(kivStorageController::claimDevice(0x028F9005, 0x08049005, pci, false, &c));
  std::string host0 = "/sys/class/scsi_host/host0";
  c->addPort(host0);
  setHostState("host0", "running");
  kivStorageControllerInfo record;
  c->discoverInventory(record);
  drainEvents();
  EXPECT_TRUE(c->enableEvents());
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{397, kLocA, "Controller", kOnline}}));
  c->setNewDevice(false);  // the factory's next pass
  c->discoverInventory(record);
  EXPECT_TRUE(c->enableEvents());
  EXPECT_TRUE(drainEvents().empty());
  // Removal reports the ports offline: the controller is Critical.
  c->processDeviceRemoval();
  std::vector<Event> removal = drainEvents();
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(removal[0].id, 398);
  takeRebuildRequest();
}
