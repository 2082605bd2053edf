// The generic storage controller end to end in one process: the generic factory registered in the
// real factory registry (the daemon registers it nowhere), a controller class of the test's own in
// the class registry (bays numbered from the SCSI target, as a back-end that knows its bays does),
// the storage manager's refresh loop on the job manager's thread, the real aggregator, events and
// IPMI transport to zvksim. The hardware is a sysfs fixture tree with simulated drives (sim/sgdev)
// behind it; the test changes host states and drives while the loop runs.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivJobManager.h"
#include "kivJsonAggregator.h"
#include "kivPhysLocInterface.h"
#include "kivSgDev.h"
#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"
#include "kivStorageModels.h"
#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestPhysLoc.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivTestSysfsStorage.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

using kivtest::member;
using kivtest::parseJson;

const bool kPreloaded =
    (kivtest::ensureIpmiDevPreloaded(), kivtest::ensureSgDevPreloaded(), true);

const char* const kPciA = "pci0000:3a/0000:3a:00.0/0000:3b:00.0";
const char* const kPciB = "pci0000:ae/0000:ae:00.0/0000:af:00.0";
const char* const kLocA = "0A0B0C0D0E0F1011";
const char* const kLocB = "0A0B0C0D0E0F2022";

class Locations : public kivtest::FakePhysLocBase {
 public:
  std::string getPhysLocForIOSlot(std::string pci) override {
    if (pci == "0000:3b:00.0") return kLocA;
    if (pci == "0000:af:00.0") return kLocB;
    return KIV_PHYSLOC_NONE;
  }
  std::string getPhysLocForChassisDriveSlot(std::string pci, int bay) override {
    if (pci != "0000:af:00.0" || bay < 0 || bay > 99) return KIV_PHYSLOC_NONE;
    return "D0000000000000" + std::string(bay < 10 ? "0" : "") + std::to_string(bay);
  }
  int checkIfPCICardIsOnBoard(std::string) override { return 3; }
  std::string getPhysLocLibraryName() override { return "test"; }
};
Locations gLocations;

// The SmartRAID 3162-8i boards are claimed by a class of the test's own, ahead of the generic
// class: it numbers bays from the SCSI target.
class BayController : public kivStorageController {
 public:
  static bool claim(unsigned int chipset, unsigned int board, std::string& pci, bool firstPass,
                    kivStorageController** out) {
    *out = nullptr;
    if (chipset != 0x028F9005 || board != 0x06089005) return false;
    auto* c = new BayController();
    c->chipsetID = chipset;
    c->boardID = board;
    c->familyFlags = KIV_STORAGE_FAMILY_SMARTRAID;
    c->pciLocation = pci;
    c->foundOnFirstDiscoveryPass = firstPass;
    *out = c;
    return true;
  }
  int discoverPhysicalDiskSlotNumber(kivDiskInfo& disk) override {
    unsigned h = 0, ch = 0, t = 0, l = 0;
    if (std::sscanf(disk.getOSSCSILink().c_str(), "%u:%u:%u:%u", &h, &ch, &t, &l) != 4) return -1;
    disk.setSlot(std::to_string(t));
    return static_cast<int>(t);
  }
};

void noCache() {}

const kivRegistryManager<IkivStorageControllerFactory*> kGenericFactory(
    kivStorageControllerFactory::getInstance());
const kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA> kBayClass(
    {"kivTestBayController", &BayController::claim, &noCache});


const char* const kSsd = "INTEL_SSDSA2MH080G1GC--045C8820";

void layOutServer(const kivtest::ScratchRoot& root) {
  // A SmartRAID 3154-8e with three SCSI hosts on one function and a SAS disk on the first.
  kivtest::writePciFunction(root, kPciA, 0x9005, 0x028F, 0x9005, 0x0804);
  const std::string host0 = kivtest::makeScsiHost(
      root, kPciA, "host0",
      {{"state", "running\n"}, {"proc_name", "smartpqi\n"}, {"firmware_revision", "2.62-0\n"},
       {"board_tracer", "7A4563EF\n"}});
  kivtest::makeScsiHost(root, kPciA, "host1", {{"state", "running\n"}});
  kivtest::makeScsiHost(root, kPciA, "host2", {{"state", "running\n"}});
  kivtest::ScsiDeviceSpec disk;
  disk.address = "0:0:0:0";
  disk.below = "port-0:0/end_device-0:0/target0:0:0";
  disk.vendor = "SEAGATE ";
  disk.model = "ST600MM0088     ";
  disk.rev = "N003";
  disk.vpdSerial = "S0M1ABCD";
  disk.block = "sda";
  disk.sectors = 1172123568;
  disk.generic = "sg0";
  kivtest::makeScsiDevice(root, host0, disk);
  kivtest::writeSgDrive(root, "/dev/sg0", "vendor SEAGATE\nproduct ST600MM0088\nserial S0M1ABCD\n");

  // A SmartRAID 3162-8i with a SAS SSD in bay 1 and a real SATA SSD in bay 2.
  kivtest::writePciFunction(root, kPciB, 0x9005, 0x028F, 0x9005, 0x0608);
  const std::string host3 = kivtest::makeScsiHost(root, kPciB, "host3", {{"state", "running\n"}});
  kivtest::ScsiDeviceSpec ssd;
  ssd.address = "3:0:1:0";
  ssd.below = "port-3:1/end_device-3:1/target3:0:1";
  ssd.vendor = "TOSHIBA ";
  ssd.model = "PX05SVB096      ";
  ssd.rev = "AM04";
  ssd.vpdSerial = "Y7J0A0AVTXXX";
  ssd.block = "sdb";
  ssd.sectors = 1875385008;
  ssd.generic = "sg1";
  kivtest::makeScsiDevice(root, host3, ssd);
  kivtest::writeSgDrive(root, "/dev/sg1",
                        "vendor TOSHIBA\nproduct PX05SVB096\nserial Y7J0A0AVTXXX\nrotation 1\nwear 4\n");
  kivtest::ScsiDeviceSpec sata;
  sata.address = "3:0:2:0";
  sata.below = "port-3:2/end_device-3:2/target3:0:2";
  kivtest::sataDeviceFromIdentify(kivtest::ataIdentify(kivtest::realAtaData(kSsd)), sata);
  sata.block = "sdc";
  sata.sectors = 156301488;
  sata.generic = "sg2";
  kivtest::makeScsiDevice(root, host3, sata);
  kivtest::writeSgDrive(root, "/dev/sg2", "type sata\nata-data " + kivtest::realAtaData(kSsd) + "\n");

  root.write("/opt/orxkiv/tmp/kiv_hwlist.txt",
               "0000:3b:00.0\n   SubVendor ID: 0x9005\n\n0000:af:00.0\n   SubVendor ID: 0x9005\n\n");
  kivUtils::geoIDMap["0000:3b:00.0"] = "r001u01p0i03";
  kivUtils::geoIDMap["0000:af:00.0"] = "r001u01p0i05";
}

kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return R"({"LoggingLevel":"info","EnableDebugLog":false,)"
             R"("EnableResources":["StorageControllers"],"InventoryQueryIntervalInSeconds":1,)"
             R"("CacheRefreshInSeconds":{"StorageControllers":3600},"KIVLogLocation":")" +
             root.dir() + R"(/log/kiv.log","DebugLogLocation":"syslog"})";
    },
    kivtest::EnvironmentSteps()
        .withSimBin()
        .withLogger()
        .withFastIpmi(5)
        .withSetUp([](kivtest::ScratchRoot& root) {
          root.mkdir("/var/run");
          SASResourceManager::Timing st;
          st.pollIntervalSeconds = 1;
          st.runningRetryPauseMs = 20;
          SASResourceManager::setTiming(st);
          kivPhysLocFactory::pllInterface.store(&gLocations);
          layOutServer(root);
        })
        .withTearDown([] { kivPhysLocFactory::pllInterface.store(nullptr); }));

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  return kivtest::waitFor(condition, timeoutMs, 10);
}

// The health of the controller at a PCI location, as the factory holds it.
KIV_RESOURCE_HEALTH healthOf(const std::string& pci) {
  std::vector<IkivStorageController*> list;
  kivStorageControllerFactory::getInstance()->getControllers(0xFF, list);
  KIV_RESOURCE_HEALTH health = KIV_RESOURCE_HEALTH_UNKNOWN;
  for (IkivStorageController* c : list) {
    if (c->getPciLocation() == pci) health = c->getInventory().getHealth();
    kivControllerRelease(c);
  }
  return health;
}

// Replaced in one step, so that a poll never reads a half-written attribute.
void setHostState(const std::string& host, const std::string& state) {
  const std::string path = "/sys/class/scsi_host/" + host + "/state";
  gRoot->write(path + ".new", state + "\n");
  ASSERT_EQ(::rename(gRoot->path(path + ".new").c_str(), gRoot->path(path).c_str()), 0);
}

std::vector<std::pair<int, std::string>> storageEvents(const kivtest::ZvkSim& sim) {
  std::vector<std::pair<int, std::string>> out;
  for (const Json::Value& e : sim.eventObjects())
    out.push_back({e["ID"].asInt(), e.get("PhysicalLocation", "").asString()});
  return out;
}

}  // namespace

TEST(GenericStorageEndToEnd, InventoryAndControllerAndDriveEvents) {
  ASSERT_TRUE(kivtest::ipmiDevLoaded());
  ASSERT_TRUE(kivtest::sgDevLoaded());
  kivtest::ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready()) << sim.output();
  ASSERT_TRUE(kivJobManager::getInstance()->startResourceManagers());
  kivJsonAggregator::getInstance()->sendInventory(false);

  // The first document: both controllers and their drives, as the hardware tree shows them.
  ASSERT_TRUE(waitFor([&] { return sim.inventories().size() >= 1; }, 8000));
  const Json::Value document = parseJson(sim.inventories()[0]);
  const Json::Value& controllers = document["HostDataCollection"]["StorageControllers"];
  ASSERT_EQ(controllers.size(), 2u) << sim.inventories()[0];
  EXPECT_EQ(controllers[0], parseJson(std::string(R"({"FirmwareVersion":"2.62-0","Manufacturer":"Adaptec",
    "Model":"Adaptec SmartRAID 3154-8e Controller",
    "Oem":{"Description":"PCI 0000:3b:00.0 r001u01p0i03","PhysicalLocation":"0A0B0C0D0E0F1011"},
    "PartNumber":")") + gStorageHbaList[3].partNumber + R"(","Protocol":"SAS/SATA","SerialNumber":"7A4563EF",
    "Status":{"Health":"OK","State":"Running"}})"));
  EXPECT_EQ(controllers[1], parseJson(std::string(R"({"FirmwareVersion":"","Manufacturer":"Adaptec",
    "Model":"Adaptec SmartRAID 3162-8i /e Controller",
    "Oem":{"Description":"PCI 0000:af:00.0 r001u01p0i05","PhysicalLocation":"0A0B0C0D0E0F2022"},
    "PartNumber":")") + gStorageHbaList[4].partNumber + R"(","Protocol":"SAS/SATA","SerialNumber":"",
    "Status":{"Health":"OK","State":"Running"}})"));

  const Json::Value& drives = document["HostDataCollection"]["Drives"];
  ASSERT_EQ(drives.size(), 3u) << sim.inventories()[0];
  // The generic class numbers no bays: its drive has no location, and its health is not read.
  EXPECT_EQ(drives[0], parseJson(R"({"CapacityBytes":600127266816,"Manufacturer":"SEAGATE",
    "MediaType":"HDD","Model":"ST600MM0088","Oem":{"PhysicalLocation":"FFFFFFFFFFFFFFFF","Slot":"-1"},
    "PartNumber":"KV-H06S10A","Protocol":"SAS","Revision":"N003","SerialNumber":"S0M1ABCD",
    "Status":{"Health":"Unknown","State":"Unknown"}})"));
  EXPECT_EQ(drives[1], parseJson(R"({"CapacityBytes":960197124096,"Manufacturer":"TOSHIBA",
    "MediaType":"SSD","Model":"PX05SVB096","Oem":{"PhysicalLocation":"D000000000000001","Slot":"1"},
    "PartNumber":"KV-S096S3D","Protocol":"SAS","Revision":"AM04","SerialNumber":"Y7J0A0AVTXXX",
    "Status":{"Health":"OK","State":"Running"}})"));
  EXPECT_EQ(member(drives[2], {"Manufacturer", "MediaType", "Model", "Oem", "Protocol", "Revision",
                               "SerialNumber", "Status"}),
            parseJson(R"({"Manufacturer":"ATA","MediaType":"SSD","Model":"INTEL SSDSA2MH080G1GC",
    "Oem":{"PhysicalLocation":"D000000000000002","Slot":"2"},"Protocol":"SATA","Revision":"045C8820",
    "SerialNumber":"CVEM842101HD080DGN","Status":{"Health":"OK","State":"Running"}})"));
  EXPECT_TRUE(storageEvents(sim).empty());

  // The first controller's ports go down and come back, wavering through Warning: one 398 when it
  // becomes Critical, one 397 when it is OK again.
  struct Step {
    std::vector<std::pair<const char*, const char*>> states;
    KIV_RESOURCE_HEALTH health;
  } const steps[] = {
      {{{"host1", "offline"}}, KIV_RESOURCE_HEALTH_WARNING},
      {{{"host2", "offline"}}, KIV_RESOURCE_HEALTH_CRITICAL},
      {{{"host2", "running"}}, KIV_RESOURCE_HEALTH_WARNING},
      {{{"host2", "blocked"}}, KIV_RESOURCE_HEALTH_CRITICAL},
      {{{"host2", "running"}}, KIV_RESOURCE_HEALTH_WARNING},
      {{{"host1", "running"}}, KIV_RESOURCE_HEALTH_OK},
  };
  for (const Step& s : steps) {
    for (const auto& h : s.states) setHostState(h.first, h.second);
    ASSERT_TRUE(waitFor([&] { return healthOf("0000:3b:00.0") == s.health; }, 5000))
        << kivResourceHealthText(s.health);
  }
  ASSERT_TRUE(waitFor([&] { return storageEvents(sim).size() >= 2; }, 3000));
  const std::vector<std::pair<int, std::string>> episode = {{398, kLocA}, {397, kLocA}};
  EXPECT_EQ(storageEvents(sim), episode);
  const std::vector<Json::Value> events = sim.eventObjects();
  EXPECT_EQ(events[0]["VariableData"]["Type"].asString(), "Controller");
  EXPECT_EQ(events[0]["VariableData"]["Data"]["Model"].asString(), "Adaptec SmartRAID 3154-8e Controller");
  EXPECT_EQ(events[0]["VariableData"]["EventInfo"].asString(),
            "At least 2 of 3 ports of the storage controller have gone offline or will be removed "
            "from the system, or have been in recovery state for >= 60 seconds.");
  EXPECT_EQ(events[1]["VariableData"]["EventInfo"].asString(),
            "The storage controller port(s) are now online.");
  EXPECT_EQ(events[0]["Source"].asString(), "KIV");

  // The SAS SSD in bay 1 wears out: the next poll reads it and raises 539 at its bay.
  kivtest::writeSgDrive(*gRoot, "/dev/sg1",
                        "vendor TOSHIBA\nproduct PX05SVB096\nserial Y7J0A0AVTXXX\nrotation 1\nwear 97\n");
  ASSERT_TRUE(waitFor([&] { return storageEvents(sim).size() >= 3; }, 5000));
  const Json::Value wornOut = sim.eventObjects()[2];
  EXPECT_EQ(wornOut["ID"].asInt(), 539);
  EXPECT_EQ(wornOut["PhysicalLocation"].asString(), "D000000000000001");
  EXPECT_EQ(wornOut["VariableData"]["Data"]["SerialNumber"].asString(), "Y7J0A0AVTXXX");
  // Read by a poll, the event carries the reason; read by the cache build that the 397 asked for
  // (it may run just then), the synchronisation has cleared the text before the event.
  const std::string reason = wornOut["VariableData"]["EventInfo"].asString();
  EXPECT_TRUE(reason.empty() ||
              reason == "[SSD Wear percentage (97); Threshold (95)], [Current Temp (30 C); Max "
                        "Operating Temperature (65 C)], [0 errors reported in Summary SMART error "
                        "log / Informational Exceptions log page.]")
      << reason;
  EXPECT_EQ(storageEvents(sim).size(), 3u);  // once, whichever read it

  // The SATA SSD's node can no longer be opened: one 538 at its bay and one rebuild, after which
  // the rebuild's placeholder keeps the failure, so the polls that follow raise nothing more. The
  // SAS SSD's health query counts the polls (and the rebuilds, which read it too).
  auto healthReads = [] {
    size_t n = 0;
    for (const std::string& line : kivtest::sgDevLog(*gRoot, "sg1"))
      if (kivtest::sgDevField(line, "cdb").compare(0, 6, "4d006f") == 0) ++n;
    return n;
  };
  ASSERT_EQ(::unlink(gRoot->path("/dev/sg2").c_str()), 0);
  gRoot->mkdir("/dev/sg2");
  ASSERT_TRUE(waitFor([&] { return storageEvents(sim).size() >= 4; }, 5000));
  const size_t reads = healthReads();
  ASSERT_TRUE(waitFor([&] { return healthReads() >= reads + 4; }, 8000));
  std::vector<std::pair<int, std::string>> since = storageEvents(sim);
  since.erase(since.begin(), since.begin() + 3);
  const std::vector<std::pair<int, std::string>> unopenable = {{538, "D000000000000002"}};
  EXPECT_EQ(since, unopenable);

  // Orderly stop: the factory switches its controllers' events off and takes them down.
  const auto stopping = std::chrono::steady_clock::now();
  kivJsonAggregator::getInstance()->stopkivJsonAggregator();
  kivJobManager::getInstance()->stopResourceManagers();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  std::vector<IkivStorageController*> left;
  kivStorageControllerFactory::getInstance()->getControllers(0xFF, left);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(storageEvents(sim).size(), 4u);
}
