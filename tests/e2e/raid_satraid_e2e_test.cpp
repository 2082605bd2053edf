// The Intel chipset SATA RAID controller end to end in one process: the generic factory registered
// in the real factory registry (the daemon registers it nowhere) offers the chipset's SCSI hosts to
// the class's record, which libkiv registered when it was loaded; the storage manager's refresh loop
// runs on the job manager's thread with the real aggregator, events and IPMI transport to zvksim.
// The hardware is a JQ server's chipset as a sysfs fixture tree with simulated SATA drives
// (sim/sgdev, real ATA data among them) and the mdadm stand-in under the scratch root; the test
// pulls one drive and replaces another while the loop runs.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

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
#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestMdadm.h"
#include "kivTestPhysLoc.h"
#include "kivTestSupport.h"
#include "kivTestSysfsStorage.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

using kivtest::member;
using kivtest::parseJson;

const bool kPreloaded =
    (kivtest::ensureIpmiDevPreloaded(), kivtest::ensureSgDevPreloaded(), true);

const char* const kSataPath = "pci0000:00/0000:00:17.0";
const char* const kCard = "0A0B0C0D0E0F1700";

// The chipset's card code and its drive bays, "D0000000000000NN".
class Locations : public kivtest::FakePhysLocBase {
 public:
  std::string getPhysLocForIOSlot(std::string pci) override {
    return pci == "0000:00:17.0" ? kCard : KIV_PHYSLOC_NONE;
  }
  std::string getPhysLocForChassisDriveSlot(std::string pci, int bay) override {
    if (pci != "0000:00:17.0" || bay < 0 || bay > 99) return KIV_PHYSLOC_NONE;
    return "D0000000000000" + std::string(bay < 10 ? "0" : "") + std::to_string(bay);
  }
  int checkIfPCICardIsOnBoard(std::string) override { return 3; }
};
Locations gLocations;

const kivRegistryManager<IkivStorageControllerFactory*> kGenericFactory(
    kivStorageControllerFactory::getInstance());

kivtest::ScratchRoot* gRoot = nullptr;

const char* const kSsd = "INTEL_SSDSA2MH080G1GC--045C8820";

std::string hostDir(int host) {
  return "/sys/devices/" + std::string(kSataPath) + "/ata" + std::to_string(host + 1) + "/host" +
         std::to_string(host);
}

// A SATA drive on the port of `host`, identified from the simulated drive's fields.
void builtDrive(int host, const std::string& model, const std::string& serial) {
  const std::string h = std::to_string(host);
  kivtest::ScsiDeviceSpec s;
  s.address = h + ":0:0:0";
  s.below = "target" + h + ":0:0";
  s.vendor = "ATA     ";
  s.model = (model + std::string(16, ' ')).substr(0, 16);
  s.rev = "HXM7";
  s.vpdSerial = std::string(20 - serial.size(), ' ') + serial;
  s.block = "sd" + std::string(1, static_cast<char>('a' + host));
  s.sectors = 937703088;
  s.generic = "sg" + h;
  kivtest::makeScsiDevice(*gRoot, hostDir(host), s);
  kivtest::writeSgDrive(*gRoot, "/dev/sg" + h,
                        "type sata\nmodel " + model + "\nserial " + serial +
                            "\nfirmware HXM7404Q\nblocks 937703088\nrotation 1\n"
                            "ata-major 0x0ff0\nsata-capabilities 0x0706\n");
}

// The drive of a port replaced by another: its generic node and the serial number sysfs shows.
void replaceDrive(int host, const std::string& model, const std::string& serial) {
  const std::string h = std::to_string(host);
  const std::string padded = std::string(20 - serial.size(), ' ') + serial;
  const std::string page = {0x00, static_cast<char>(0x80), 0x00, static_cast<char>(padded.size())};
  gRoot->write(hostDir(host) + "/target" + h + ":0:0/" + h + ":0:0:0/vpd_pg80", page + padded);
  kivtest::writeSgDrive(*gRoot, "/dev/sg" + h,
                        "type sata\nmodel " + model + "\nserial " + serial +
                            "\nfirmware HXM7404Q\nblocks 937703088\nrotation 1\n"
                            "ata-major 0x0ff0\nsata-capabilities 0x0706\n");
}

// The chipset of a JQ server: the SATA controller in RAID mode with its eight ports on hosts 6 to
// 13 (ATA ports 7 to 14): the real Intel SSD on the first port (bay 1), two SSDs on the third and
// the last port (bays 3 and 8).
void layOutServer() {
  kivtest::writePciFunction(*gRoot, kSataPath, 0x8086, 0x2826, 0x8086, 0x7270);
  for (int host = 6; host <= 13; ++host)
    kivtest::makeScsiHost(*gRoot, std::string(kSataPath) + "/ata" + std::to_string(host + 1),
                          "host" + std::to_string(host),
                          {{"state", "running\n"}, {"proc_name", "ahci\n"}});
  kivtest::ScsiDeviceSpec real;
  real.address = "6:0:0:0";
  real.below = "target6:0:0";
  kivtest::sataDeviceFromIdentify(kivtest::ataIdentify(kivtest::realAtaData(kSsd)), real);
  real.block = "sda";
  real.sectors = 156301488;
  real.generic = "sg6";
  kivtest::makeScsiDevice(*gRoot, hostDir(6), real);
  kivtest::writeSgDrive(*gRoot, "/dev/sg6", "type sata\nata-data " + kivtest::realAtaData(kSsd) + "\n");
  builtDrive(8, "SAMSUNG MZ7KH480HAHQ-00005", "S47MNE0M100123");
  builtDrive(13, "SAMSUNG MZ7KH480HAHQ-00005", "S47MNE0M100456");

  kivtest::installFakeMdadm(*gRoot, {"/usr/sbin/mdadm"});
  kivtest::setMdadmListing(*gRoot, kivtest::mdadmFixture("lewisburg-rste.txt"));
  kivUtils::geoIDMap["0000:00:17.0"] = "r001u01p0i00";
  kivUtils::platformFamily = "1590PID09090001";
  kivUtils::platformFamilyCached.store(true);
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = new kivtest::ScratchRoot();
    gRoot->mkdir("/var/run");
    gRoot->write("/opt/orxkiv/vital/kiv.conf",
                 R"({"LoggingLevel":"info","EnableDebugLog":false,)"
                 R"("EnableResources":["StorageControllers"],"InventoryQueryIntervalInSeconds":1,)"
                 R"("CacheRefreshInSeconds":{"StorageControllers":3600},"KIVLogLocation":")" +
                     gRoot->dir() + R"(/log/kiv.log","DebugLogLocation":"syslog"})");
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(*gRoot);
    CPlusPlusLogging::Logger::loggerInit();
    kivtest::useFastIpmiTiming(5);
    // No device polls: the drive changes below are seen by the rebuilds the test asks for (a poll
    // would find the pulled drive's node gone first and report it itself).
    SASResourceManager::Timing st;
    st.pollIntervalSeconds = 3600;
    st.runningRetryPauseMs = 20;
    SASResourceManager::setTiming(st);
    kivPhysLocFactory::pllInterface.store(&gLocations);
    layOutServer();
  }
  void TearDown() override {
    kivPhysLocFactory::pllInterface.store(nullptr);
    delete gRoot;
    gRoot = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  return kivtest::waitFor(condition, timeoutMs, 10);
}

// The drives of a document as "serial@slot/location State".
std::vector<std::string> drivesOf(const std::string& document) {
  std::vector<std::string> out;
  const Json::Value parsed = parseJson(document);
  for (const Json::Value& d : parsed["HostDataCollection"]["Drives"])
    out.push_back(d["SerialNumber"].asString() + "@" + d["Oem"]["Slot"].asString() + "/" +
                  d["Oem"]["PhysicalLocation"].asString() + " " + d["Status"]["State"].asString());
  return out;
}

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
std::vector<Event> eventsOf(const kivtest::ZvkSim& sim) {
  std::vector<Event> out;
  for (const Json::Value& e : sim.eventObjects())
    out.push_back({e["ID"].asInt(), e.get("PhysicalLocation", "").asString(),
                   e["VariableData"]["Data"].get("SerialNumber", "").asString(),
                   e["VariableData"].get("EventInfo", "").asString()});
  return out;
}

}  // namespace

TEST(SataRaidEndToEnd, InventoryAndDriveEvents) {
  ASSERT_TRUE(kivtest::ipmiDevLoaded());
  ASSERT_TRUE(kivtest::sgDevLoaded());
  kivtest::ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready()) << sim.output();
  ASSERT_TRUE(kivJobManager::getInstance()->startResourceManagers());
  kivJsonAggregator::getInstance()->sendInventory(false);

  // The first document: the chipset controller with the firmware mdadm lists for 0000:00:17.0 and
  // the protocol of its class; its drives in the bays their ATA ports give on this platform.
  ASSERT_TRUE(waitFor([&] { return sim.inventories().size() >= 1; }, 8000));
  const Json::Value document = parseJson(sim.inventories()[0]);
  const Json::Value& controllers = document["HostDataCollection"]["StorageControllers"];
  ASSERT_EQ(controllers.size(), 1u) << sim.inventories()[0];
  EXPECT_EQ(member(controllers[0], {"FirmwareVersion", "Model", "Oem", "PartNumber", "Protocol",
                                    "SerialNumber", "Status"}),
            parseJson(R"({"FirmwareVersion":"5.5.0.1028",
    "Model":"Intel C600/X79 series chipset SATA RAID Controller",
    "Oem":{"Description":"PCI 0000:00:17.0 r001u01p0i00","PhysicalLocation":"0A0B0C0D0E0F1700"},
    "PartNumber":"","Protocol":"SATA","SerialNumber":"","Status":{"Health":"OK","State":"Running"}})"));
  const Json::Value& drives = document["HostDataCollection"]["Drives"];
  ASSERT_EQ(drives.size(), 3u) << sim.inventories()[0];
  // In the order of the SCSI device scan: 13:0:0:0, 6:0:0:0, 8:0:0:0.
  EXPECT_EQ(member(drives[1], {"Manufacturer", "MediaType", "Model", "Oem", "Protocol", "Revision",
                               "SerialNumber", "Status"}),
            parseJson(R"({"Manufacturer":"ATA","MediaType":"SSD","Model":"INTEL SSDSA2MH080G1GC",
    "Oem":{"PhysicalLocation":"D000000000000001","Slot":"1"},"Protocol":"SATA","Revision":"045C8820",
    "SerialNumber":"CVEM842101HD080DGN","Status":{"Health":"OK","State":"Running"}})"));
  EXPECT_EQ(drivesOf(sim.inventories()[0]),
            (std::vector<std::string>{"S47MNE0M100456@8/D000000000000008 Running",
                                      "CVEM842101HD080DGN@1/D000000000000001 Running",
                                      "S47MNE0M100123@3/D000000000000003 Running"}));
  EXPECT_TRUE(eventsOf(sim).empty());

  // The drive in bay 3 is pulled: one 538 with its link, and the next document is without it.
  const size_t documents = sim.inventories().size();
  ASSERT_EQ(::rename(gRoot->path("/sys/class/scsi_device/8:0:0:0").c_str(),
                     gRoot->path("/sys/class/8:0:0:0.away").c_str()),
            0);
  SASResourceManager::invalidateInventoryCache();
  ASSERT_TRUE(waitFor([&] { return eventsOf(sim).size() >= 1; }, 5000));
  EXPECT_EQ(eventsOf(sim),
            (std::vector<Event>{{538, "D000000000000003", "S47MNE0M100123",
                                 "Disk (SCSI link: 8:0:0:0) detected to be offline in the current "
                                 "discovery cycle."}}));
  ASSERT_TRUE(waitFor([&] { return sim.inventories().size() > documents; }, 5000));
  EXPECT_EQ(drivesOf(sim.inventories().back()),
            (std::vector<std::string>{"S47MNE0M100456@8/D000000000000008 Running",
                                      "CVEM842101HD080DGN@1/D000000000000001 Running"}));

  // The drive in bay 8 is replaced: the one that left is reported against Offline (540, running
  // when it left), the new one too; the document shows the new drive.
  const size_t documentsBefore = sim.inventories().size();
  replaceDrive(13, "SAMSUNG MZ7KH960HAJR-00005", "S47NNA0R200789");
  SASResourceManager::invalidateInventoryCache();
  ASSERT_TRUE(waitFor([&] { return eventsOf(sim).size() >= 3; }, 5000));
  const std::vector<Event> events = eventsOf(sim);
  EXPECT_EQ(std::vector<Event>(events.begin() + 1, events.end()),
            (std::vector<Event>{{540, "D000000000000008", "S47MNE0M100456", ""},
                                {540, "D000000000000008", "S47NNA0R200789", ""}}));
  ASSERT_TRUE(waitFor([&] { return sim.inventories().size() > documentsBefore; }, 5000));
  EXPECT_EQ(drivesOf(sim.inventories().back()),
            (std::vector<std::string>{"S47NNA0R200789@8/D000000000000008 Running",
                                      "CVEM842101HD080DGN@1/D000000000000001 Running"}));

  // mdadm ran once for the whole process.
  EXPECT_EQ(kivtest::mdadmCalls(*gRoot).size(), 1u);

  kivJsonAggregator::getInstance()->stopkivJsonAggregator();
  kivJobManager::getInstance()->stopResourceManagers();
  std::vector<IkivStorageController*> left;
  kivStorageControllerFactory::getInstance()->getControllers(0xFF, left);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(eventsOf(sim).size(), 3u);
}
