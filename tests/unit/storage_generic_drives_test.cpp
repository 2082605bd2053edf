// The generic controller's drives: discovery below its PCI function from a sysfs fixture tree and
// simulated SAS and SATA drives (sim/sgdev, real ATA data among them), the drive synchronisation
// that follows it, and drive health as a table of what the drives report. Drive events reach
// zvksim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivJsonAggregator.h"
#include "kivPhysLocInterface.h"
#include "kivSgDev.h"
#include "kivStorageController.h"
#include "kivStorageModels.h"
#include "kivTestPhysLoc.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivTestSysfsStorage.h"
#include "kivEventDrain.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded =
    (kivtest::ensureIpmiDevPreloaded(), kivtest::ensureSgDevPreloaded(), true);

const char* const kPci = "0000:3b:00.0";
const char* const kPciPath = "pci0000:3a/0000:3a:00.0/0000:3b:00.0";
const char* const kNone = KIV_PHYSLOC_NONE;

// Bay codes "D0000000000000NN" of the controller's bays; the card has a location of its own.
class Locations : public kivtest::FakePhysLocBase {
 public:
  std::string getPhysLocForIOSlot(std::string pci) override {
    return pci == kPci ? "0A0B0C0D0E0F1011" : KIV_PHYSLOC_NONE;
  }
  std::string getPhysLocForChassisDriveSlot(std::string pci, int bay) override {
    asked.push_back(bay);
    if ((pci != kPci && pci != "0000:86:00.0" && pci != "0000:89:00.0") || bay < 0)
      return KIV_PHYSLOC_NONE;
    char code[24];
    std::snprintf(code, sizeof code, "D00000000000%04X", static_cast<unsigned>(bay) & 0xFFFF);
    return code;
  }
  std::string getPhysLocLibraryName() override { return "test"; }
  std::vector<int> asked;
};

kivtest::ZvkSim* gZvk = nullptr;
Locations gLocations;
std::string gHost;  // the controller's SCSI host directory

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
          kivtest::writePciFunction(root, kPciPath, 0x9005, 0x028F, 0x9005, 0x0804);
          gHost = kivtest::makeScsiHost(root, kPciPath, "host0", {{"state", "running\n"}});
        })
        .withTearDown([] {
          kivPhysLocFactory::pllInterface.store(nullptr);
          delete gZvk;
        }));

// The generic controller of the fixture's card. With slots numbered it numbers each drive's bay
// from its SCSI target, as a back-end that knows its bays does (the generic class leaves the slot
// at "-1").
class DriveController : public kivStorageController {
 public:
  explicit DriveController(bool numberSlots) : numberSlots_(numberSlots) {
    chipsetID = 0x028F9005;
    boardID = 0x08049005;
    familyFlags = KIV_STORAGE_FAMILY_SMARTRAID;
    pciLocation = kPci;
    newDevice = false;
  }
  int discoverPhysicalDiskSlotNumber(kivDiskInfo& disk) override {
    if (!numberSlots_) return kivStorageController::discoverPhysicalDiskSlotNumber(disk);
    unsigned h = 0, c = 0, t = 0, l = 0;
    if (std::sscanf(disk.getOSSCSILink().c_str(), "%u:%u:%u:%u", &h, &c, &t, &l) != 4) return -1;
    disk.setSlot(std::to_string(t));
    return static_cast<int>(t);
  }
  std::vector<kivDiskInfo> discover() {
    std::vector<kivDiskInfo> out;
    EXPECT_EQ(discoverPhysicalDiskInventory(out), 0);
    return out;
  }
  using kivStorageController::lastPhysicalDrivesInventory;
  using kivStorageController::physicalDrivesInventory;

 private:
  bool numberSlots_;
};

// A drive of the fixture: its sysfs view and the simulated drive behind its generic node.
void addDrive(kivtest::ScsiDeviceSpec spec, const std::string& node) {
  const unsigned target = static_cast<unsigned>(std::stoul(spec.address.substr(spec.address.find(':', 2) + 1)));
  spec.below = "port-0:" + std::to_string(target) + "/end_device-0:" + std::to_string(target) +
               "/target0:0:" + std::to_string(target);
  kivtest::makeScsiDevice(*gRoot, gHost, spec);
  if (!spec.generic.empty()) kivtest::writeSgDrive(*gRoot, "/dev/" + spec.generic, node);
}

kivtest::ScsiDeviceSpec sas(const std::string& address, const std::string& sg,
                            const std::string& vendor, const std::string& model,
                            const std::string& serial, uint64_t sectors) {
  kivtest::ScsiDeviceSpec s;
  s.address = address;
  s.vendor = vendor;
  s.model = model;
  s.rev = "N003";
  s.vpdSerial = serial;
  s.inquirySerial = serial;
  s.block = sg.size() > 2 ? "sd" + sg.substr(2) : "sdx";
  s.sectors = sectors;
  s.generic = sg;
  return s;
}

kivtest::ScsiDeviceSpec sataFromIdentify(const std::string& address, const std::string& sg,
                                         const std::string& identify, uint64_t sectors) {
  kivtest::ScsiDeviceSpec s;
  s.address = address;
  kivtest::sataDeviceFromIdentify(identify, s);
  s.block = "sd" + sg.substr(2);
  s.sectors = sectors;
  s.generic = sg;
  return s;
}

struct Event {
  int id;
  std::string location;
  std::string serial;
  bool operator==(const Event& o) const {
    return id == o.id && location == o.location && serial == o.serial;
  }
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.id << ", " << e.location << ", " << e.serial << "}";
}

std::vector<Event> drainEvents() {
  static size_t seen = 0;
  std::vector<Event> out;
  for (const Json::Value& e : kivtest::drainEventObjects(*gZvk, seen))
    out.push_back({e["ID"].asInt(), e.get("PhysicalLocation", "").asString(),
                   e["VariableData"]["Data"].get("SerialNumber", "").asString()});
  return out;
}

bool takeRebuildRequest() {
  return kivtest::takeStorageFlag(SASResourceManager::refreshCache);
}
bool takePushRequest() {
  return kivtest::takeStorageFlag(SASResourceManager::sendInventoryToZVK);
}

// Whether a node was asked for one page of the Device Statistics log (READ LOG EXT of log 04h
// through ATA PASS-THROUGH(16): command byte 14 2Fh, log address byte 8, page byte 10).
bool askedForStatisticsPage(const std::string& node, int page) {
  char want[8];
  std::snprintf(want, sizeof want, "%02x", page);
  for (const std::string& line : kivtest::sgDevLog(*gRoot, node)) {
    const std::string cdb = kivtest::sgDevField(line, "cdb");
    if (cdb.size() == 32 && cdb.compare(0, 2, "85") == 0 && cdb.compare(28, 2, "2f") == 0 &&
        cdb.compare(16, 2, "04") == 0 && cdb.compare(20, 2, want) == 0)
      return true;
  }
  return false;
}

void clearLog(const std::string& node) { ::unlink((gRoot->dir() + "/sim/sgdev/" + node + ".log").c_str()); }

const char* const kRealSsd = "INTEL_SSDSA2MH080G1GC--045C8820";
const char* const kRealHdd = "WDC_WD2500JS-75NCB3--10.02E04";

// The drives of the first discovery. Sorted by name in byte order, 0:0:10:0 comes before 0:0:1:0
// and 0:0:2:0.
void layOutDrives() {
  addDrive(sas("0:0:0:0", "sg0", "SEAGATE ", "ST600MM0088     ", "  S0M1ABCD", 1172123568),
           "vendor SEAGATE\nproduct ST600MM0088\nserial S0M1ABCD\nrotation 10000\nprotocol 6\n");
  addDrive(sas("0:0:1:0", "sg1", "TOSHIBA ", "PX05SVB096      ", "Y7J0A0AVTXXX", 1875385008),
           "vendor TOSHIBA\nproduct PX05SVB096\nserial Y7J0A0AVTXXX\nrotation 1\nprotocol 6\n"
           "wear 3\n");
  const std::string ssd = kivtest::ataIdentify(kivtest::realAtaData(kRealSsd));
  addDrive(sataFromIdentify("0:0:10:0", "sg10", ssd, 156301488),
           "type sata\nata-data " + kivtest::realAtaData(kRealSsd) + "\n");
  const std::string hdd = kivtest::ataIdentify(kivtest::realAtaData(kRealHdd));
  addDrive(sataFromIdentify("0:0:2:0", "sg2", hdd, 488397168),
           "type sata\nata-data " + kivtest::realAtaData(kRealHdd) + "\n");
  // A SATA drive of the drive table, built from its fields: ACS-2, 7200 rpm.
  kivtest::ScsiDeviceSpec built;
  built.address = "0:0:3:0";
  built.vendor = "ATA     ";
  built.model = "MG04ACA100N     ";
  built.rev = "FJ2D";
  built.vpdSerial = "        Y6K0A0F1FVLC";
  built.block = "sdd";
  built.sectors = 1953525168;
  built.generic = "sg3";
  addDrive(built, "type sata\nmodel MG04ACA100N\nserial Y6K0A0F1FVLC\nfirmware FJ2D\nrotation 7200\n"
                  "ata-major 0x0ff0\nsata-capabilities 0x0706\n");
  // A drive that reports Fibre Channel in its protocol-specific port page; no block device.
  kivtest::ScsiDeviceSpec fc = sas("0:0:4:0", "sg4", "HITACHI ", "HUS156060VLF400 ", "JFVW1234", 0);
  fc.block.clear();
  addDrive(fc, "vendor HITACHI\nproduct HUS156060VLF400\nserial JFVW1234\nprotocol 0\n");
  // A drive whose vendor text is blank; its serial number only in the INQUIRY copy.
  kivtest::ScsiDeviceSpec blank = sas("0:0:5:0", "sg5", "        ", "SAS DRIVE       ", "INQ-ONLY-1", 100);
  blank.vpdPage = false;
  addDrive(blank, "vendor \"        \"\nserial INQ-ONLY-1\nprotocol 6\nrotation 15000\n");

  // Not drives of this controller, or not drives: a volume a RAID controller presents, an optical
  // drive, a device without generic node, one below another controller, one below a PCI function
  // whose address only begins with the controller's.
  addDrive(sas("0:0:6:0", "sg6", "HP      ", "Logical Volume  ", "PDNLH0BRH6V0KN", 100),
           "vendor HP\nproduct LOGICAL VOLUME\n");
  kivtest::ScsiDeviceSpec optical = sas("0:0:7:0", "sg7", "TEAC    ", "DV-W28S-W       ", "", 0);
  optical.type = 5;
  addDrive(optical, "vendor TEAC\nperipheral 5\n");
  addDrive(sas("0:0:8:0", "", "SEAGATE ", "ST600MM0088     ", "NOGENERIC", 100), "");
  kivtest::writePciFunction(*gRoot, "pci0000:5d/0000:5d:00.0/0000:5e:00.0", 0x9005, 0x028F, 0x9005,
                            0x0804);
  const std::string other = kivtest::makeScsiHost(*gRoot, "pci0000:5d/0000:5d:00.0/0000:5e:00.0", "host1");
  kivtest::ScsiDeviceSpec foreign = sas("1:0:0:0", "sg20", "SEAGATE ", "ST600MM0088     ", "OTHERHBA", 100);
  kivtest::makeScsiDevice(*gRoot, other, foreign);
  kivtest::writeSgDrive(*gRoot, "/dev/sg20", "serial OTHERHBA\n");
  const std::string prefixed = kivtest::makeScsiHost(*gRoot, "pci0000:3a/0000:3a:00.0/0000:3b:00.01", "host2");
  kivtest::ScsiDeviceSpec near = sas("2:0:0:0", "sg21", "SEAGATE ", "ST600MM0088     ", "PREFIXED", 100);
  kivtest::makeScsiDevice(*gRoot, prefixed, near);
  kivtest::writeSgDrive(*gRoot, "/dev/sg21", "serial PREFIXED\n");
}

struct DriveFacts {
  std::string link, device, serial, model, partNumber;
  uint64_t capacity;
  std::string revision, manufacturer, protocol, media;
  int ataMajor;
};

std::vector<DriveFacts> expectedDrives() {
  const std::string ssd = kivtest::ataIdentify(kivtest::realAtaData(kRealSsd));
  const std::string hdd = kivtest::ataIdentify(kivtest::realAtaData(kRealHdd));
  auto sataProtocol = [](const std::string& id) {
    const unsigned w76 = kivtest::ataWord(id, 76);
    return w76 != 0 && w76 != 0xFFFF ? "SATA" : "ATA";
  };
  return {
      {"0:0:0:0", "/dev/sg0", "S0M1ABCD", "ST600MM0088", "KV-H06S10A", 1172123568ull * 512, "N003",
       "SEAGATE", "SAS", "HDD", 0},
      // The real Intel SSD: identity from its IDENTIFY DEVICE data, rotation rate 1.
      {"0:0:10:0", "/dev/sg10", "CVEM842101HD080DGN", "INTEL SSDSA2MH080G1GC", "",
       156301488ull * 512, "045C8820", "ATA", sataProtocol(ssd), "SSD",
       static_cast<int>(kivtest::ataWord(ssd, 80))},
      {"0:0:1:0", "/dev/sg1", "Y7J0A0AVTXXX", "PX05SVB096", "KV-S096S3D", 1875385008ull * 512,
       "N003", "TOSHIBA", "SAS", "SSD", 0},
      // The real WD disk reports no rotation rate: no media type.
      {"0:0:2:0", "/dev/sg2", "WD-WCANKH572006", "WDC WD2500JS-75NCB3", "", 488397168ull * 512,
       "10.02E04", "ATA", sataProtocol(hdd), "", static_cast<int>(kivtest::ataWord(hdd, 80))},
      {"0:0:3:0", "/dev/sg3", "Y6K0A0F1FVLC", "MG04ACA100N", "KV-H10T72M", 1953525168ull * 512,
       "FJ2D", "ATA", "SATA", "HDD", 0x0FF0},
      {"0:0:4:0", "/dev/sg4", "JFVW1234", "HUS156060VLF400", "", 0, "N003", "HITACHI",
       "Fibre Channel", "HDD", 0},
      {"0:0:5:0", "/dev/sg5", "INQ-ONLY-1", "SAS DRIVE", "", 100ull * 512, "N003", "", "SAS", "HDD",
       0},
  };
}

void expectDrive(kivDiskInfo& d, const DriveFacts& e) {
  SCOPED_TRACE(e.link);
  EXPECT_EQ(d.getOSSCSILink(), e.link);
  EXPECT_EQ(d.getOSDeviceName(), e.device);
  EXPECT_EQ(d.getSerialNumber(), e.serial);
  EXPECT_EQ(d.getModel(), e.model);
  EXPECT_EQ(d.getPartNumber(), e.partNumber);
  EXPECT_EQ(d.getCapacityBytes(), e.capacity);
  EXPECT_EQ(d.getRevision(), e.revision);
  EXPECT_EQ(d.getManufacturer(), e.manufacturer);
  EXPECT_EQ(d.getProtocol(), e.protocol);
  EXPECT_EQ(d.getMediaType(), e.media);
  EXPECT_EQ(d.getATAMajorRevision(), e.ataMajor);
  EXPECT_EQ(d.getATADeviceNumber(), -1);
  EXPECT_EQ(d.getOSSGHandle(), -1);  // closed before the list is handed out
}

class GenericDrives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kivtest::sgDevLoaded()) << "libsgdev.so is not preloaded";
    layOutDrives();
  }
};

}  // namespace

TEST_F(GenericDrives, DiscoveryBelowTheController) {
  DriveController c(false);
  const std::vector<int> before = kivtest::openDescriptors();
  gLocations.asked.clear();
  takePushRequest();
  std::vector<kivDiskInfo> drives = c.discover();
  EXPECT_EQ(kivtest::openDescriptors(), before);  // every node opened was closed again

  const std::vector<DriveFacts> expected = expectedDrives();
  ASSERT_EQ(drives.size(), expected.size());
  for (size_t i = 0; i < drives.size(); ++i) {
    expectDrive(drives[i], expected[i]);
    // The generic class numbers no bays: the location is asked for bay -1 and stays unknown, so
    // the synchronisation can neither match the drive nor read its health.
    EXPECT_EQ(drives[i].getSlot(), "-1");
    EXPECT_EQ(drives[i].getPhysicalLocation(), kNone);
    EXPECT_EQ(drives[i].getState(), KIV_RESOURCE_STATE_UNKNOWN);
  }
  EXPECT_EQ(gLocations.asked, std::vector<int>(expected.size(), -1));
  EXPECT_FALSE(takePushRequest());
  // The skipped devices were never asked anything.
  for (const char* node : {"sg6", "sg7", "sg20", "sg21"})
    EXPECT_TRUE(kivtest::sgDevLog(*gRoot, node).empty()) << node;

  // A controller whose removal is pending hands out its last list and reads nothing.
  clearLog("sg0");
  kivControllerAddReference(&c);
  c.processDeviceRemoval();
  std::vector<kivDiskInfo> last = c.discover();
  EXPECT_EQ(last.size(), expected.size());
  EXPECT_TRUE(kivtest::sgDevLog(*gRoot, "sg0").empty());
}

// With bays numbered the synchronisation matches the drives across discoveries and reads their
// health over the nodes the discovery opened: new drives request a push; a drive that reports a
// problem raises 539, one that vanished 538 and stays as a placeholder.
TEST_F(GenericDrives, SynchronisedAcrossDiscoveries) {
  DriveController c(true);
  ASSERT_TRUE(c.enableEvents());
  drainEvents();
  takePushRequest();
  clearLog("sg0");
  const std::vector<int> before = kivtest::openDescriptors();
  std::vector<kivDiskInfo> drives = c.discover();
  EXPECT_EQ(kivtest::openDescriptors(), before);
  EXPECT_TRUE(takePushRequest());  // the first discovery finds every drive new

  const std::vector<DriveFacts> expected = expectedDrives();
  ASSERT_EQ(drives.size(), expected.size());
  for (size_t i = 0; i < drives.size(); ++i) {
    expectDrive(drives[i], expected[i]);
    const std::string bay = drives[i].getOSSCSILink().substr(4, drives[i].getOSSCSILink().size() - 6);
    EXPECT_EQ(drives[i].getSlot(), bay);
    char code[17];
    std::snprintf(code, sizeof code, "D00000000000%04X", std::stoi(bay));
    EXPECT_EQ(drives[i].getPhysicalLocation(), code);
    // Fibre Channel is no protocol the health check knows; the others report nothing wrong.
    const bool fc = drives[i].getProtocol() == "Fibre Channel";
    EXPECT_EQ(drives[i].getState(), fc ? KIV_RESOURCE_STATE_UNKNOWN : KIV_RESOURCE_STATE_RUNNING)
        << drives[i].getOSSCSILink() << ": " << drives[i].getEventInfoString();
    EXPECT_EQ(drives[i].getHealth(), fc ? KIV_RESOURCE_HEALTH_UNKNOWN : KIV_RESOURCE_HEALTH_OK);
  }
  // The health was read over the discovery's own descriptor: log pages 2Fh and 0Dh.
  bool informational = false, temperature = false;
  for (const std::string& line : kivtest::sgDevLog(*gRoot, "sg0")) {
    informational = informational || kivtest::sgDevField(line, "cdb").compare(0, 6, "4d006f") == 0;
    temperature = temperature || kivtest::sgDevField(line, "cdb").compare(0, 6, "4d004d") == 0;
  }
  EXPECT_TRUE(informational);
  EXPECT_TRUE(temperature);
  EXPECT_TRUE(drainEvents().empty());  // new drives that are running raise nothing

  // The SAS disk reports an informational exception, the SAS SSD is pulled.
  kivtest::writeSgDrive(*gRoot, "/dev/sg0",
                        "vendor SEAGATE\nproduct ST600MM0088\nserial S0M1ABCD\nrotation 10000\n"
                        "ie-asc 93\nie-ascq 16\n");
  const std::string pulled = gRoot->path("/sys/class/scsi_device/0:0:1:0");
  const std::string away = gRoot->path("/sys/class/0:0:1:0.away");
  ASSERT_EQ(::rename(pulled.c_str(), away.c_str()), 0);
  drives = c.discover();
  EXPECT_TRUE(takePushRequest());
  std::vector<std::string> links;
  for (auto& d : drives) links.push_back(d.getOSSCSILink());
  EXPECT_EQ(std::count(links.begin(), links.end(), "0:0:1:0"), 0);  // no placeholder handed out
  ASSERT_EQ(c.physicalDrivesInventory.size(), expected.size());
  kivDiskInfo& placeholder = c.physicalDrivesInventory.back();
  EXPECT_TRUE(placeholder.getDeviceMissing());
  EXPECT_EQ(placeholder.getSerialNumber(), "Y7J0A0AVTXXX");
  EXPECT_EQ(placeholder.getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(drives[0].getState(), KIV_RESOURCE_STATE_PREDICTIVE_FAILURE);
  EXPECT_EQ(drives[0].getHealth(), KIV_RESOURCE_HEALTH_WARNING);
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{539, "D000000000000000", "S0M1ABCD"},
                                               {538, "D000000000000001", "Y7J0A0AVTXXX"}}));

  // Between discoveries the poll reads each drive's health over a node it opens itself.
  kivtest::writeSgDrive(*gRoot, "/dev/sg0",
                        "vendor SEAGATE\nproduct ST600MM0088\nserial S0M1ABCD\nrotation 10000\n");
  const std::vector<int> polling = kivtest::openDescriptors();
  c.poll();
  EXPECT_EQ(kivtest::openDescriptors(), polling);
  EXPECT_EQ(drainEvents(), (std::vector<Event>{{540, "D000000000000000", "S0M1ABCD"}}));
  EXPECT_TRUE(takeRebuildRequest());  // for the event (the pulled drive, without node, asks none)
  ASSERT_EQ(::rename(away.c_str(), pulled.c_str()), 0);
  takeRebuildRequest();
}

namespace {

// Drives for the health checks, below a card of their own; the records are made by hand as the
// discovery would have made them.
const char* const kHealthPci = "pci0000:d7/0000:d7:00.0/0000:d8:00.0";
std::string gHealthHost;

class GenericDriveHealth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kivtest::sgDevLoaded()) << "libsgdev.so is not preloaded";
    kivtest::writePciFunction(*gRoot, kHealthPci, 0x9005, 0x028F, 0x9005, 0x0804);
    gHealthHost = kivtest::makeScsiHost(*gRoot, kHealthPci, "host7");
  }
  void SetUp() override {
    takeRebuildRequest();
    drainEvents();
  }
  // A device at 7:0:T:0 with generic node sgT: sysfs VPD serial `serial`, the drive `node`.
  static std::string device(unsigned target, const std::string& serial, const std::string& node) {
    kivtest::ScsiDeviceSpec s;
    s.address = "7:0:" + std::to_string(target) + ":0";
    s.below = "target7:0:" + std::to_string(target);
    s.vendor = "KIVSIM  ";
    s.model = "DRIVE";
    s.vpdSerial = serial;
    s.generic = "sg7" + std::to_string(target);
    if (!gRoot->exists("/sys/class/scsi_device/" + s.address))
      kivtest::makeScsiDevice(*gRoot, gHealthHost, s);
    if (!node.empty()) kivtest::writeSgDrive(*gRoot, "/dev/" + s.generic, node);
    return s.address;
  }
  static kivDiskInfo record(const std::string& link, const std::string& serial,
                            const std::string& protocol, const std::string& media, int ataMajor) {
    kivDiskInfo d;
    d.setOSSCSILink(link);
    d.setSerialNumber(serial);
    d.setProtocol(protocol);
    d.setMediaType(media);
    d.setATAMajorRevision(ataMajor);
    d.setOSDeviceName("/dev/sg7x");
    return d;
  }
  DriveController c{false};
};

std::string summary(int wear, int errors) {
  return "[SSD Wear percentage (" + std::to_string(wear) + "); Threshold (95)], [" +
         std::to_string(errors) +
         " errors reported in Summary SMART error log / Informational Exceptions log page.]";
}
std::string summary(int wear, int current, int maximum, int errors) {
  return "[SSD Wear percentage (" + std::to_string(wear) + "); Threshold (95)], [Current Temp (" +
         std::to_string(current) + " C); Max Operating Temperature (" + std::to_string(maximum) +
         " C)], [" + std::to_string(errors) +
         " errors reported in Summary SMART error log / Informational Exceptions log page.]";
}

}  // namespace

TEST_F(GenericDriveHealth, WhatTheDrivesReport) {
  const KIV_RESOURCE_STATE RUN = KIV_RESOURCE_STATE_RUNNING, PF = KIV_RESOURCE_STATE_PREDICTIVE_FAILURE,
                           FAIL = KIV_RESOURCE_STATE_FAILED, OFF = KIV_RESOURCE_STATE_OFFLINE,
                           UNK = KIV_RESOURCE_STATE_UNKNOWN;
  const KIV_RESOURCE_HEALTH OK = KIV_RESOURCE_HEALTH_OK, WARN = KIV_RESOURCE_HEALTH_WARNING,
                            CRIT = KIV_RESOURCE_HEALTH_CRITICAL, UNKH = KIV_RESOURCE_HEALTH_UNKNOWN;
  const std::string sasDrive = "serial HEALTH01\ntemperature 30\nreference-temperature 65\n";
  const std::string ataSsd =
      "type sata\nserial HEALTH01\nrotation 1\nata-major 0x0ff0\ntemperature 35\n"
      "max-operating-temperature 70\nwear 5\n";
  const std::string oldAta = "type sata\nserial HEALTH01\nrotation 5400\nata-major 0x01f0\n";
  struct Case {
    const char* what;
    std::string node;
    std::string protocol, media;
    int ataMajor;
    KIV_RESOURCE_STATE state;
    KIV_RESOURCE_HEALTH health;
    std::string text;
    std::string serial = "HEALTH01";  // the record's
    bool rebuild = false;
  };
  const std::vector<Case> cases = {
      {"SAS disk, nothing reported", sasDrive, "SAS", "HDD", 0, RUN, OK, ""},
      {"SAS disk, informational exception 5Dh/10h", sasDrive + "ie-asc 93\nie-ascq 16\n", "SAS", "HDD",
       0, PF, WARN, summary(-1, 30, 65, 0x5D10)},
      {"SAS disk above its reference temperature", sasDrive + "temperature 70\n", "SAS", "HDD", 0, PF,
       WARN, summary(-1, 70, 65, 0)},
      {"SAS disk at its reference temperature", sasDrive + "temperature 65\n", "SAS", "HDD", 0, RUN,
       OK, ""},
      {"SAS SSD, 94 % used", sasDrive + "wear 94\n", "SAS", "SSD", 0, RUN, OK, ""},
      {"SAS SSD, 95 % used", sasDrive + "wear 95\n", "SAS", "SSD", 0, PF, WARN,
       summary(95, 30, 65, 0)},
      {"SAS SSD without the solid state media page", sasDrive, "SAS", "SSD", 0, RUN, OK, ""},
      // Without the temperature page the unit temperature is all there is: no maximum to test.
      {"SAS disk without temperature page, hot", sasDrive + "ie-temperature 90\non 4d004d check fixed 5 24 00\n",
       "SAS", "HDD", 0, RUN, OK, ""},
      {"SAS disk without temperature page, exception", sasDrive + "ie-asc 93\non 4d004d check fixed 5 24 00\n",
       "SAS", "HDD", 0, PF, WARN, summary(-1, 30, -1, 0x5D00)},
      {"SAS disk, informational exceptions page unreadable", sasDrive + "on 4d006f check fixed 5 24 00\n",
       "SAS", "HDD", 0, FAIL, CRIT, "Failed to read Informational Exceptions log page from disk drive."},
      {"ATA SSD, nothing reported", ataSsd, "SATA", "SSD", 0x0FF0, RUN, OK, ""},
      {"ATA SSD, errors in the SMART error log", ataSsd + "error-log-index 3\n", "SATA", "SSD", 0x0FF0,
       PF, WARN, summary(5, 35, 70, 3)},
      {"ATA SSD above its maximum temperature", ataSsd + "temperature 75\n", "ATA", "SSD", 0x0FF0, PF,
       WARN, summary(5, 75, 70, 0)},
      {"ATA SSD, 95 % used", ataSsd + "wear 95\n", "SATA", "SSD", 0x0FF0, PF, WARN,
       summary(95, 35, 70, 0)},
      // A temperature statistic the drive marks invalid: the temperatures count as not read.
      {"ATA SSD, temperature not valid", ataSsd + "error-log-index 1\ntemperature-flags 0\n", "SATA",
       "SSD", 0x0FF0, PF, WARN, summary(5, 1)},
      {"ATA disk before ACS-2, errors", oldAta + "error-log-index 2\n", "SATA", "HDD", 0x01F0, PF, WARN,
       summary(-1, 2)},
      {"ATA disk, error log of another version", oldAta + "error-log-version 2\n", "SATA", "HDD", 0x01F0,
       FAIL, CRIT, "Failed to read Summary SMART Error Log from disk drive."},
      {"no protocol", sasDrive, "", "HDD", 0, FAIL, CRIT,
       "Unable to determine the transport protocol of the disk drive."},
      {"Fibre Channel", sasDrive, "Fibre Channel", "HDD", 0, UNK, UNKH,
       "Unknown transport protocol (Fibre Channel) for disk drive. (SCSI link: 7:0:1:0)"},
      {"another drive at the address", sasDrive, "SAS", "HDD", 0, OFF, CRIT,
       "Detected change in disk serial number (Current serial number: HEALTH01; Last known serial "
       "number: EARLIER1).",
       "EARLIER1", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string link = device(1, "  HEALTH01  ", k.node);
    clearLog("sg71");
    kivDiskInfo d = record(link, k.serial, k.protocol, k.media, k.ataMajor);
    const std::vector<int> before = kivtest::openDescriptors();
    EXPECT_EQ(c.discoverPhysicalDiskStatus(d), 0);
    EXPECT_EQ(kivtest::openDescriptors(), before);
    EXPECT_EQ(int(d.getState()), int(k.state)) << d.getEventInfoString();
    EXPECT_EQ(int(d.getHealth()), int(k.health));
    EXPECT_EQ(d.getEventInfoString(), k.text);
    EXPECT_EQ(takeRebuildRequest(), k.rebuild);
    if (k.ataMajor == 0x01F0) {
      EXPECT_FALSE(askedForStatisticsPage("sg71", 0x05));  // before ACS-2: no temperatures
    }
  }
  EXPECT_TRUE(drainEvents().empty());  // the check itself raises nothing
}

// An ATA drive that rejects an optional statistics page loses that page's flag: the warning is
// written once, and later checks do not ask again.
TEST_F(GenericDriveHealth, RejectedStatisticsPagesAreNotAskedAgain) {
  const std::string link =
      device(2, "HEALTH02",
             "type sata\nserial HEALTH02\nrotation 1\nata-major 0x0ff0\ndevstat-pages 01\n"
             "devstat-unsupported abort\n");
  kivDiskInfo d = record(link, "HEALTH02", "SATA", "SSD", 0x0FF0);
  clearLog("sg72");
  c.discoverPhysicalDiskStatus(d);
  EXPECT_TRUE(askedForStatisticsPage("sg72", 0x07));
  EXPECT_TRUE(askedForStatisticsPage("sg72", 0x05));
  EXPECT_FALSE(d.getIfSSDWearPageSupported());
  EXPECT_FALSE(d.getIfTempPageSupported());
  // The rejection itself decides nothing: no error logged, so the drive is healthy.
  EXPECT_EQ(d.getState(), KIV_RESOURCE_STATE_RUNNING);
  EXPECT_EQ(d.getHealth(), KIV_RESOURCE_HEALTH_OK);
  const std::string mainLog = kivtest::readFile(gRoot->dir() + "/log/kiv.log");
  EXPECT_NE(mainLog.find("7:0:2:0: The SSD Statistics Page(07h) is not supported by Device Statistics Log(04h)"),
            std::string::npos);

  clearLog("sg72");
  kivtest::writeSgDrive(*gRoot, "/dev/sg72",
                        "type sata\nserial HEALTH02\nrotation 1\nata-major 0x0ff0\ndevstat-pages 01\n"
                        "devstat-unsupported abort\nerror-log-index 1\n");
  c.discoverPhysicalDiskStatus(d);
  EXPECT_FALSE(askedForStatisticsPage("sg72", 0x07));
  EXPECT_FALSE(askedForStatisticsPage("sg72", 0x05));
  EXPECT_EQ(d.getEventInfoString(), summary(-1, 1));  // wear not read, temperatures not read
}

// A drive without a node, or whose node cannot be opened. Opening failures ask the storage manager
// to rebuild, once per failure: a drive that already reported the same failure has been
// rediscovered since, and asking again would rebuild the whole cache at every poll.
TEST_F(GenericDriveHealth, NodeMissingOrUnopenable) {
  kivtest::ScsiDeviceSpec none;
  none.address = "7:0:3:0";
  none.below = "target7:0:3";
  none.vpdSerial = "HEALTH03";
  kivtest::makeScsiDevice(*gRoot, gHealthHost, none);
  kivDiskInfo d = record("7:0:3:0", "HEALTH03", "SAS", "HDD", 0);
  c.discoverPhysicalDiskStatus(d);
  EXPECT_EQ(d.getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(d.getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  EXPECT_EQ(d.getEventInfoString(), "SCSI generic device for SCSI link 7:0:3:0 not available.");
  EXPECT_FALSE(takeRebuildRequest());

  // A node that is a directory (EISDIR), and a character device without a driver behind it
  // (ENXIO), which only a process allowed to make device nodes can lay out.
  const std::string broken = device(5, "HEALTH05", "");
  gRoot->mkdir("/dev/sg75");
  const std::string gone = device(4, "HEALTH04", "");
  ::unlink(gRoot->path("/dev/sg74").c_str());
  const bool nodes = ::mknod(gRoot->path("/dev/sg74").c_str(), S_IFCHR | 0600, makedev(240, 0)) == 0;
  struct Case {
    std::string link;
    KIV_RESOURCE_STATE state;
    std::string text;
  };
  std::vector<Case> cases = {
      {broken, KIV_RESOURCE_STATE_FAILED,
       "Unable to open SCSI generic device /dev/sg75 (SCSI link: 7:0:5:0). Error number: 21."},
  };
  if (nodes)
    cases.push_back({gone, KIV_RESOURCE_STATE_OFFLINE,
                     "Unable to open SCSI generic device /dev/sg74 (SCSI link: 7:0:4:0). Error "
                     "number: 6."});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.link);
    kivDiskInfo r = record(k.link, "x", "SAS", "HDD", 0);
    for (int round = 0; round < 3; ++round) {
      c.discoverPhysicalDiskStatus(r);
      EXPECT_EQ(r.getState(), k.state);
      EXPECT_EQ(r.getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
      EXPECT_EQ(r.getEventInfoString(), k.text);
      EXPECT_EQ(takeRebuildRequest(), round == 0) << "round " << round;
    }
    // Once the drive was seen healthy again, a new failure asks again.
    r.setEventInfoString("");
    c.discoverPhysicalDiskStatus(r);
    EXPECT_TRUE(takeRebuildRequest());
  }
  if (!nodes) GTEST_SKIP() << "no device node could be made: the ENXIO case was not run";
}

// A VPD page 80h of blanks names no drive: the discovery took the serial number from the INQUIRY
// data then, and the health check does not take the blanks for another drive (which would mark it
// offline and rebuild the cache at every check).
TEST_F(GenericDriveHealth, BlankSerialPageIsNoOtherDrive) {
  const std::string link = device(6, "                    ", "serial INQ-ONLY\n");
  kivDiskInfo d = record(link, "INQ-ONLY", "SAS", "HDD", 0);
  c.discoverPhysicalDiskStatus(d);
  EXPECT_EQ(d.getState(), KIV_RESOURCE_STATE_RUNNING);
  EXPECT_FALSE(takeRebuildRequest());
}

// A drive whose node keeps failing to open, on a controller that numbers and locates its bays,
// through the storage manager's cycle: poll, rebuild, poll, rebuild, ... The first poll rates the
// drive, raises its drive event and asks for a rebuild; the rebuild skips the drive and keeps that
// rating in its placeholder, so later polls and rebuilds raise nothing and ask for nothing.
TEST_F(GenericDriveHealth, UnopenableDriveAsksForOneRebuild) {
  struct Case {
    const char* what;
    const char* pciPath;  // its function's bays are located (Locations)
    unsigned host;
    KIV_RESOURCE_STATE state;
    int errorNumber;
  } const cases[] = {
      {"node is a directory", "pci0000:85/0000:85:00.0/0000:86:00.0", 8, KIV_RESOURCE_STATE_FAILED,
       EISDIR},
      {"node without a driver", "pci0000:88/0000:88:00.0/0000:89:00.0", 11,
       KIV_RESOURCE_STATE_OFFLINE, ENXIO},
  };
  bool nodes = true;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A card of its own with one drive in bay 4.
    const std::string h = std::to_string(k.host);
    const std::string pciPath = k.pciPath, pci = pciPath.substr(pciPath.rfind('/') + 1);
    kivtest::writePciFunction(*gRoot, pciPath, 0x9005, 0x028F, 0x9005, 0x0804);
    const std::string host = kivtest::makeScsiHost(*gRoot, pciPath, "host" + h);
    const std::string link = h + ":0:4:0", node = "/dev/sg" + h + "4";
    kivtest::ScsiDeviceSpec s =
        sas(link, "sg" + h + "4", "SEAGATE ", "ST600MM0088     ", "HEALTH" + h, 100);
    s.below = "target" + h + ":0:4";
    kivtest::makeScsiDevice(*gRoot, host, s);
    kivtest::writeSgDrive(*gRoot, node, "serial HEALTH" + h + "\n");
    struct Card : DriveController {
      explicit Card(const std::string& at) : DriveController(true) { pciLocation = at; }
    } card(pci);
    ASSERT_TRUE(card.enableEvents());
    ASSERT_EQ(card.discover().size(), 1u);
    takeRebuildRequest();
    takePushRequest();
    drainEvents();
    ASSERT_EQ(card.physicalDrivesInventory[0].getState(), KIV_RESOURCE_STATE_RUNNING);
    const std::string bay = card.physicalDrivesInventory[0].getPhysicalLocation();
    ASSERT_NE(bay, kNone);

    ::unlink(gRoot->path(node).c_str());
    if (k.errorNumber == EISDIR) {
      gRoot->mkdir(node);
    } else if (::mknod(gRoot->path(node).c_str(), S_IFCHR | 0600, makedev(240, 0)) != 0) {
      nodes = false;  // only a process allowed to make device nodes can lay this one out
      continue;
    }
    const std::string text = "Unable to open SCSI generic device " + node + " (SCSI link: " + link +
                             "). Error number: " + std::to_string(k.errorNumber) + ".";
    int requests = 0;
    for (int round = 0; round < 4; ++round) {
      card.poll();
      requests += takeRebuildRequest();
      card.discover();
      requests += takeRebuildRequest();
      ASSERT_EQ(card.physicalDrivesInventory.size(), 1u) << "round " << round;
      kivDiskInfo& d = card.physicalDrivesInventory[0];
      EXPECT_STREQ(kivResourceStateText(d.getState()), kivResourceStateText(k.state))
          << "round " << round;
      EXPECT_EQ(d.getEventInfoString(), text) << "round " << round;
    }
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(card.physicalDrivesInventory[0].getDeviceMissing());  // the rebuild's placeholder
    EXPECT_EQ(drainEvents(), (std::vector<Event>{{538, bay, "HEALTH" + h}}));
    ::rmdir(gRoot->path(node).c_str());
    ::unlink(gRoot->path(node).c_str());
  }
  if (!nodes) GTEST_SKIP() << "no device node could be made: the ENXIO case was not run";
}

// A SCSI generic node name too long for the 255-character device path is refused, not cut: the
// cut path would name another node (here a healthy drive of its own), not this drive's.
TEST_F(GenericDriveHealth, GenericNodePathLongerThanItsBufferIsRefused) {
  const char* pciPath = "pci0000:8f/0000:8f:00.0/0000:90:00.0";
  kivtest::writePciFunction(*gRoot, pciPath, 0x9005, 0x028F, 0x9005, 0x0804);
  const std::string host = kivtest::makeScsiHost(*gRoot, pciPath, "host9");
  const std::string longName = "sg" + std::string(250, 'x');  // "/dev/" + it: 257 characters
  const std::string cut = longName.substr(0, 250);            // what a cut path would open
  kivtest::writeSgDrive(*gRoot, "/dev/" + cut, "serial DECOY\n");
  kivtest::ScsiDeviceSpec refused = sas("9:0:1:0", "sg91", "SEAGATE ", "ST600MM0088     ", "LONGNAME", 100);
  refused.below = "target9:0:1";
  refused.generic = longName;
  kivtest::makeScsiDevice(*gRoot, host, refused);
  kivtest::ScsiDeviceSpec kept = sas("9:0:2:0", "sg92", "SEAGATE ", "ST600MM0088     ", "SHORTNAME", 100);
  kept.below = "target9:0:2";
  kivtest::makeScsiDevice(*gRoot, host, kept);
  kivtest::writeSgDrive(*gRoot, "/dev/sg92", "serial SHORTNAME\n");

  struct Card : DriveController {
    Card() : DriveController(false) { pciLocation = "0000:90:00.0"; }
  } card;
  std::vector<kivDiskInfo> drives = card.discover();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].getOSSCSILink(), "9:0:2:0");
  EXPECT_TRUE(kivtest::sgDevLog(*gRoot, cut).empty());

  kivDiskInfo d = record("9:0:1:0", "LONGNAME", "SAS", "HDD", 0);
  c.discoverPhysicalDiskStatus(d);
  EXPECT_EQ(d.getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(d.getEventInfoString(), "SCSI generic device for SCSI link 9:0:1:0 not available.");
  EXPECT_TRUE(kivtest::sgDevLog(*gRoot, cut).empty());
  EXPECT_FALSE(takeRebuildRequest());
}

// A drive behind the translation layer ("ATA     ") that does not answer IDENTIFY DEVICE keeps
// the identity sysfs gives it, and its medium comes from the block device characteristics page.
// Its link runs through its ATA port, which gives the drive's ATA device number.
TEST_F(GenericDriveHealth, AtaDriveWithoutIdentifyKeepsItsSysfsIdentity) {
  const char* pciPath = "pci0000:91/0000:91:00.0/0000:92:00.0";
  kivtest::writePciFunction(*gRoot, pciPath, 0x9005, 0x028F, 0x9005, 0x0804);
  const std::string host = kivtest::makeScsiHost(*gRoot, std::string(pciPath) + "/ata3", "host10");
  kivtest::ScsiDeviceSpec s;
  s.address = "10:0:1:0";
  s.below = "target10:0:1";
  s.vendor = "ATA     ";
  s.model = "MZ7LH960HAJR-000";
  s.rev = "HXT7";
  s.vpdSerial = "S45NNE0M";
  s.block = "sdk";
  s.sectors = 1875385008;
  s.generic = "sg101";
  kivtest::makeScsiDevice(*gRoot, host, s);
  kivtest::writeSgDrive(*gRoot, "/dev/sg101",
                        "type sata\nmodel MZ7LH960HAJR-00005\nserial S45NNE0M\nrotation 1\n"
                        "on 85 check fixed b 00 00\n");
  struct Card : DriveController {
    Card() : DriveController(false) { pciLocation = "0000:92:00.0"; }
  } card;
  std::vector<kivDiskInfo> drives = card.discover();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].getProtocol(), "ATA");
  EXPECT_EQ(drives[0].getSerialNumber(), "S45NNE0M");
  EXPECT_EQ(drives[0].getModel(), "MZ7LH960HAJR-000");
  EXPECT_EQ(drives[0].getRevision(), "HXT7");
  EXPECT_EQ(drives[0].getManufacturer(), "ATA");
  EXPECT_EQ(drives[0].getMediaType(), "SSD");
  EXPECT_EQ(drives[0].getATAMajorRevision(), 0);
  EXPECT_EQ(drives[0].getATADeviceNumber(), 3);
}
