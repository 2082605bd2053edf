// The records of a MegaRAID controller from the storage library stand-in on a JQ server root: the
// controller record (models found and not found, part numbers, GeoID descriptions, locations,
// manufacturers, a failed information read, a controller the cache no longer holds, a state that an
// event set), drives and volumes with what events set carried across discoveries, placeholders of
// vanished ones, member drives, and the drive and volume status-change events at zvksim. The
// library is bound once per process, so each scenario runs in a child of this test binary.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "SASResourceManager.h"
#include "kivJsonAggregator.h"
#include "kivMegaRAIDController.h"
#include "kivPath.h"
#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

constexpr const char* kChildEnv = "KIV_MEGARAID_CHILD=1";

void runScenario(const std::string& name, const std::string& fixture, bool withZvk = false) {
  kivtest::ScratchRoot root;
  std::vector<std::string> env = kivtest::layOutServerRoot(root, {"--record", "none"});
  kivtest::writeStorelibFixture(root.dir(), fixture);
  env.push_back(kChildEnv);
  std::unique_ptr<kivtest::ZvkSim> zvk;
  if (withZvk) {
    zvk.reset(new kivtest::ZvkSim(root));
    ASSERT_TRUE(zvk->ready()) << zvk->output();
  }
  kivtest::RunResult r = kivtest::runSelf("MegaRAIDInventoryChild.DISABLED_" + name, env, 120);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// The controller with its protected records in reach, as the event analysis has them.
class Probe : public kivMegaRAIDController {
 public:
  explicit Probe(uint32_t id) { setControllerId(id); }
  using kivMegaRAIDController::fillInventory;
  kivStorageControllerInfo& record() { return inventory; }
  std::vector<kivDiskInfo>& drives() { return physicalDrivesInventory; }
  std::vector<kivLogicalDiskInfo>& volumes() { return logicalDiskInventory; }
};

class MegaRAIDInventoryChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIV_MEGARAID_CHILD") == nullptr) GTEST_SKIP();
    root_ = kivpath::root();
    // As the daemon does before its managers start: the platform and the GeoIDs of its slots.
    kivUtils utils;
    utils.initializeSMBIOS();
    utils.getPlatformFamily();
    utils.initGeoIDMap();
  }
  void setFixture(const std::string& text) { kivtest::writeStorelibFixture(root_, text); }
  // Events delivered to zvksim since the last call.
  std::vector<Json::Value> newEvents() {
    std::vector<Json::Value> out;
    std::istringstream in(kivtest::readFile(root_ + "/zvk/events.jsonl"));
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n)
      if (n >= seen_) out.push_back(kivtest::parseJson(line));
    seen_ = n;
    return out;
  }

  std::string root_;
  size_t seen_ = 0;
};

using Strings = std::vector<std::string>;

std::vector<std::string> serialsOf(std::vector<kivDiskInfo>& drives) {
  Strings out;
  for (kivDiskInfo& d : drives) out.push_back(d.getSerialNumber());
  return out;
}

std::vector<std::string> namesOf(std::vector<kivLogicalDiskInfo>& volumes) {
  Strings out;
  for (kivLogicalDiskInfo& v : volumes) out.push_back(v.getDurableName());
  return out;
}

}  // namespace

#define MEGARAID_SCENARIO(name, fixture, ...)                                   \
  TEST(MegaRAIDInventory, name) { runScenario(#name, fixture, ##__VA_ARGS__); } \
  TEST_F(MegaRAIDInventoryChild, DISABLED_##name)

// ---- Health and state from the library's codes and texts ----

TEST(MegaRAIDInventory, HealthAndStateFromTheLibrary) {
  const std::pair<int, KIV_RESOURCE_HEALTH> health[] = {
      {1, KIV_RESOURCE_HEALTH_OK},      {2, KIV_RESOURCE_HEALTH_WARNING},
      {3, KIV_RESOURCE_HEALTH_UNKNOWN}, {4, KIV_RESOURCE_HEALTH_CRITICAL},
      {0, KIV_RESOURCE_HEALTH_UNKNOWN}, {5, KIV_RESOURCE_HEALTH_UNKNOWN},
      {-1, KIV_RESOURCE_HEALTH_UNKNOWN}};
  for (const auto& c : health) EXPECT_EQ(kivMegaRAIDController::getHealthEnum(c.first), c.second) << c.first;
  const std::pair<const char*, KIV_RESOURCE_STATE> states[] = {
      {"Online", KIV_RESOURCE_STATE_ONLINE},
      {"online", KIV_RESOURCE_STATE_ONLINE},
      {"Rebuild", KIV_RESOURCE_STATE_REBUILD},
      {"Unconfigured bad", KIV_RESOURCE_STATE_UNCONFIGURED_BAD},
      {"Partially degraded", KIV_RESOURCE_STATE_PARTIALLY_DEGRADED},
      {"Optimal", KIV_RESOURCE_STATE_OPTIMAL},
      {"Undefined", KIV_RESOURCE_STATE_UNKNOWN},  // a library text of no state
      {"", KIV_RESOURCE_STATE_UNKNOWN}};
  for (const auto& c : states) EXPECT_EQ(kivMegaRAIDController::getStateEnum(c.first), c.second) << c.first;
}

// ---- The controller record ----

MEGARAID_SCENARIO(ControllerRecords,
                  "library\n"
                  "controller id=0 serial=SK00000010 subdevice=0x9363 firmware=4.740.00-8452 "
                  "pci=0000:3b:00.0\n"
                  "controller id=1 serial=SK00000011 subvendor=0x0e11 subdevice=0x4080 "
                  "firmware=4.680.00-8527 pci=0000:17:00.0\n"
                  "controller id=2 serial=SK00000012 subdevice=0x3020 firmware=4.680.00-8527 "
                  "pci=0000:86:00.0\n"
                  "controller id=3 serial=SK00000013 pci=0000:24:00.0\n"
                  "fail ctrl-info ctrl=3 status=0x800a\n") {
  struct Row {
    uint32_t id;
    const char* serial;
    const char* firmware;
    const char* model;
    const char* partNumber;
    const char* description;
    const char* location;
    const char* manufacturer;
    uint32_t chipset, board;
    const char* protocol;
  };
  const Row rows[] = {
      // The 9361-4i has a row of its own, with a part number.
      {0, "SK00000010", "4.740.00-8452", "Broadcom / LSI MegaRAID SAS 9361-4i Controller",
       "KV-R9361I4", "PCI 0000:3b:00.0 r001u01p0i02", "0301010002EE0902", "Broadcom / LSI",
       0x005D1000, 0x93631000, "SAS/SATA"},
      // Another board takes the chipset's row; a subsystem vendor below 0x1000 is still named.
      {1, "SK00000011", "4.680.00-8527", "Broadcom / LSI MegaRAID SAS-3 3108 [Invader]", "",
       "PCI 0000:17:00.0 r001u01p0i01", "0301010001EE0902", "Compaq Computer Corporation",
       0x005D1000, 0x40800E11, "SAS/SATA"},
      // An address without a GeoID: no location, and the card's kind cannot be told.
      {2, "SK00000012", "4.680.00-8527", "Broadcom / LSI MegaRAID SAS-3 3108 [Invader]", "",
       "PCI 0000:86:00.0", "FFFFFFFFFFFFFFFF", "", 0x005D1000, 0x30201000, "SAS/SATA"},
      // Its information could not be read: chipset 0, for which no row has a model.
      {3, "SK00000013", "", "", "", "PCI ", "FFFFFFFFFFFFFFFF", "", 0, 0, "SAS/SATA"},
      // Not in the library's cache at all.
      {9, "", "", "", "", "PCI ", "FFFFFFFFFFFFFFFF", "", 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    Probe controller(row.id);
    kivStorageControllerInfo out;
    ASSERT_EQ(controller.discoverInventory(out), 0);
    EXPECT_EQ(out.getSerialNumber(), row.serial);
    EXPECT_EQ(out.getFirmwareVersion(), row.firmware);
    EXPECT_EQ(out.getModel(), row.model);
    EXPECT_EQ(out.getPartNumber(), row.partNumber);
    EXPECT_EQ(out.getDescription(), row.description);
    EXPECT_EQ(out.getPhysicalLocation(), row.location);
    EXPECT_EQ(out.getManufacturer(), row.manufacturer);
    EXPECT_EQ(out.getChipsetID(), row.chipset);
    EXPECT_EQ(out.getBoardID(), row.board);
    EXPECT_EQ(controller.getChipsetID(), row.chipset);
    EXPECT_EQ(controller.getBoardID(), row.board);
    EXPECT_EQ(out.getProtocol(), row.protocol);
    EXPECT_EQ(out.getState(), KIV_RESOURCE_STATE_RUNNING);
    EXPECT_EQ(out.getHealth(), KIV_RESOURCE_HEALTH_OK);
    EXPECT_EQ(out.getEventState(), KIV_RESOURCE_STATE_RUNNING);
    EXPECT_EQ(out.getEventHealth(), KIV_RESOURCE_HEALTH_OK);
    EXPECT_EQ(controller.getPciLocation(), "");  // the class keeps the library's address only
  }

  // A chipset that no table row lists gives an empty model as well.
  Probe unlisted(0);
  CTRL_INFO record;
  record.chipsetID = 0x00971000;
  record.boardID = 0x30e01000;
  record.pciLocation = "0000:5e:00.0";
  unlisted.fillInventory(record);
  EXPECT_EQ(unlisted.getInventory().getModel(), "");
  EXPECT_EQ(unlisted.getInventory().getPartNumber(), "");

  // What an event set stands through later discoveries; only an unset state becomes Running.
  Probe failed(0);
  failed.record().setState(KIV_RESOURCE_STATE_FAILED);
  failed.record().setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
  failed.record().setEventState(KIV_RESOURCE_STATE_FAILED);
  failed.record().setEventHealth(KIV_RESOURCE_HEALTH_CRITICAL);
  kivStorageControllerInfo out;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(failed.discoverInventory(out), 0);
    EXPECT_EQ(out.getState(), KIV_RESOURCE_STATE_FAILED);
    EXPECT_EQ(out.getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
    EXPECT_EQ(out.getEventState(), KIV_RESOURCE_STATE_FAILED);
  }
  EXPECT_EQ(out.getSerialNumber(), "SK00000010");
}

// ---- Drives and volumes ----

namespace {

const char* const kController = "library\ncontroller id=0 serial=SK00000010 pci=0000:3b:00.0\n";
const char* const kDrives =
    "drive ctrl=0 id=8 slot=1 state=24 interface=2 blocks=2344225968 block-size=512 vendor=SEAGATE "
    "product=ST1200MM0088 revision=N003 serial=Z4013PKR0000R633\n"
    "drive ctrl=0 id=9 slot=2 state=17 interface=2 blocks=2344225968 block-size=512 vendor=SEAGATE "
    "product=ST1200MM0088 revision=N003 serial=Z4013QZ90000R634\n"
    "drive ctrl=0 id=10 slot=0 state=7 interface=3 blocks=1953525168 block-size=512 vendor=ATA "
    "product=ST91000640NS revision=AA09 serial=9XG4DQ3M\n"
    "drive ctrl=0 id=11 slot=3 state=20 interface=3 media=1 blocks=468862128 block-size=4096 "
    "vendor=ATA product=\"SAMSUNG MZ7LH240\" revision=\"HXT \" serial=S455NY0M219401\n";
const char* const kVolumes =
    "volume ctrl=0 target=0 raid=1 span=1 state=1 blocks=2344224768 "
    "durable=600605b00a1b2c3d2f3e4a5b6c7d8e90 members=8,9\n"
    "volume ctrl=0 target=1 raid=0 span=1 state=3 blocks=468861952 "
    "durable=600605b00a1b2c3d2f3e4a5b6c7d8e91 members=11\n"
    "volume ctrl=0 target=2 raid=5 span=1 state=9 blocks=2048 "
    "durable=600605b00a1b2c3d2f3e4a5b6c7d8e92 members=10,99\n";

}  // namespace

MEGARAID_SCENARIO(DrivesAndVolumes, std::string(kController) + kDrives + kVolumes) {
  Probe controller(0);
  kivStorageControllerInfo record;
  ASSERT_EQ(controller.discoverInventory(record), 0);
  std::vector<kivDiskInfo> drives;
  ASSERT_EQ(controller.discoverPhysicalDiskInventory(drives), 0);
  ASSERT_EQ(serialsOf(drives), (Strings{"Z4013PKR0000R633", "Z4013QZ90000R634", "9XG4DQ3M",
                                        "S455NY0M219401"}));
  struct DriveRow {
    const char* protocol;
    const char* media;
    KIV_RESOURCE_STATE state;
    KIV_RESOURCE_HEALTH health;
    const char* slot;
    const char* model;
    uint64_t capacity;
    const char* revision;
    const char* manufacturer;
    const char* location;  // bay n of the controller in slot 02: 38 01 01 00 n 02 09 02
    const char* partNumber;
  };
  const DriveRow rows[] = {
      {"SAS", "HDD", KIV_RESOURCE_STATE_ONLINE, KIV_RESOURCE_HEALTH_OK, "1", "ST1200MM0088",
       2344225968ull * 512, "N003", "SEAGATE", "3801010001020902", "KV-H12S10A"},
      {"SAS", "HDD", KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL, "2", "ST1200MM0088",
       2344225968ull * 512, "N003", "SEAGATE", "3801010002020902", "KV-H12S10A"},
      // Bay 0 is no chassis bay of this platform.
      {"SATA", "HDD", KIV_RESOURCE_STATE_UNKNOWN, KIV_RESOURCE_HEALTH_UNKNOWN, "0", "ST91000640NS",
       1953525168ull * 512, "AA09", "ATA", "FFFFFFFFFFFFFFFF", ""},
      {"SATA", "SSD", KIV_RESOURCE_STATE_REBUILD, KIV_RESOURCE_HEALTH_OK, "3", "SAMSUNGMZ7LH240",
       468862128ull * 4096, "HXT ", "ATA", "3801010003020902", ""},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    kivDiskInfo& d = drives[i];
    const DriveRow& row = rows[i];
    EXPECT_EQ(d.getProtocol(), row.protocol);
    EXPECT_EQ(d.getMediaType(), row.media);
    EXPECT_EQ(d.getState(), row.state);
    EXPECT_EQ(d.getHealth(), row.health);
    EXPECT_EQ(d.getEventState(), row.state);  // nothing reported by an event yet
    EXPECT_EQ(d.getEventHealth(), row.health);
    EXPECT_EQ(d.getSlot(), row.slot);
    EXPECT_EQ(d.getModel(), row.model);
    EXPECT_EQ(d.getCapacityBytes(), row.capacity);
    EXPECT_EQ(d.getRevision(), row.revision);
    EXPECT_EQ(d.getManufacturer(), row.manufacturer);
    EXPECT_EQ(d.getPhysicalLocation(), row.location);
    EXPECT_EQ(d.getPartNumber(), row.partNumber);
    EXPECT_FALSE(d.getDeviceMissing());
  }

  std::vector<kivLogicalDiskInfo> volumes;
  ASSERT_EQ(controller.discoverLogicalDiskInventory(volumes), 0);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].getLogicalDiskID(), "0");
  EXPECT_EQ(volumes[0].getDurableName(), "600605b00a1b2c3d2f3e4a5b6c7d8e90");
  EXPECT_EQ(volumes[0].getCapacityBytes(), 2344224768ull * 512);
  EXPECT_EQ(volumes[0].getState(), KIV_RESOURCE_STATE_PARTIALLY_DEGRADED);
  EXPECT_EQ(volumes[0].getHealth(), KIV_RESOURCE_HEALTH_WARNING);
  EXPECT_EQ(volumes[0].getEventState(), KIV_RESOURCE_STATE_PARTIALLY_DEGRADED);
  EXPECT_EQ(volumes[0].getRAIDLevel(), "RAID1");
  EXPECT_EQ(volumes[0].getPhysicalDiskVector(), (Strings{"Z4013PKR0000R633", "Z4013QZ90000R634"}));
  EXPECT_EQ(volumes[0].getDeviceName(), "");
  // The member's block size counts: 4096-byte blocks.
  EXPECT_EQ(volumes[1].getCapacityBytes(), 468861952ull * 4096);
  EXPECT_EQ(volumes[1].getState(), KIV_RESOURCE_STATE_OPTIMAL);
  EXPECT_EQ(volumes[1].getRAIDLevel(), "RAID0");
  // "Undefined" is no state; a member the drive records lack is left out.
  EXPECT_EQ(volumes[2].getState(), KIV_RESOURCE_STATE_UNKNOWN);
  EXPECT_EQ(volumes[2].getHealth(), KIV_RESOURCE_HEALTH_UNKNOWN);
  EXPECT_EQ(volumes[2].getPhysicalDiskVector(), (Strings{"9XG4DQ3M"}));

  // What events set is carried by serial number and durable name, while the state and health come
  // fresh from the library.
  controller.drives()[0].setEventState(KIV_RESOURCE_STATE_FAILED);
  controller.drives()[0].setEventHealth(KIV_RESOURCE_HEALTH_CRITICAL);
  kivLogicalDiskInfo& checked = controller.volumes()[1];
  checked.setEventState(KIV_RESOURCE_STATE_DEGRADED);
  checked.setEventHealth(KIV_RESOURCE_HEALTH_WARNING);
  checked.setLastCCResult(2);
  checked.setErrorInCurrentPass(true);
  checked.setCCEventMessage("Consistency check found inconsistent parity");
  controller.volumes()[2].setDeletedEventReceived(true);

  // Bay 2's drive is replaced, bay 3's pulled (and with it volume 1), volume 2 deleted.
  std::string fixture = std::string(kController) + kDrives + kVolumes;
  auto drop = [&](const std::string& text) {
    size_t at = fixture.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    fixture.erase(at, fixture.find('\n', at) + 1 - at);
  };
  fixture.replace(fixture.find("serial=Z4013QZ90000R634"), 23, "serial=Z4013ZZ10000R700");
  fixture.replace(fixture.find("state=17"), 8, "state=24");
  drop("drive ctrl=0 id=11 ");
  drop("volume ctrl=0 target=1 ");
  drop("volume ctrl=0 target=2 ");
  setFixture(fixture);
  SASResourceManager::sendInventoryToZVK = false;

  ASSERT_EQ(controller.discoverInventory(record), 0);
  ASSERT_EQ(controller.discoverPhysicalDiskInventory(drives), 0);
  ASSERT_EQ(serialsOf(drives), (Strings{"Z4013PKR0000R633", "Z4013ZZ10000R700", "9XG4DQ3M"}));
  EXPECT_EQ(drives[0].getState(), KIV_RESOURCE_STATE_ONLINE);
  EXPECT_EQ(drives[0].getEventState(), KIV_RESOURCE_STATE_FAILED);
  EXPECT_EQ(drives[0].getEventHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  EXPECT_EQ(drives[1].getEventState(), KIV_RESOURCE_STATE_ONLINE);  // a new drive starts afresh
  EXPECT_EQ(drives[1].getEventHealth(), KIV_RESOURCE_HEALTH_OK);
  // The pulled drive stays in the controller's list as a missing placeholder.
  ASSERT_EQ(serialsOf(controller.drives()), (Strings{"Z4013PKR0000R633", "Z4013ZZ10000R700",
                                                     "9XG4DQ3M", "S455NY0M219401"}));
  EXPECT_TRUE(controller.drives()[3].getDeviceMissing());
  EXPECT_TRUE(SASResourceManager::sendInventoryToZVK);  // drives changed

  ASSERT_EQ(controller.discoverLogicalDiskInventory(volumes), 0);
  ASSERT_EQ(namesOf(volumes), (Strings{"600605b00a1b2c3d2f3e4a5b6c7d8e90"}));
  // Volume 1 is kept as a missing placeholder with what the check left; the deleted one is gone.
  ASSERT_EQ(namesOf(controller.volumes()),
            (Strings{"600605b00a1b2c3d2f3e4a5b6c7d8e90", "600605b00a1b2c3d2f3e4a5b6c7d8e91"}));
  EXPECT_TRUE(controller.volumes()[1].getDeviceMissing());

  // Volume 1 back: its consistency-check state and event status come back with it.
  setFixture(std::string(kController) + kDrives + kVolumes);
  ASSERT_EQ(controller.discoverInventory(record), 0);
  ASSERT_EQ(controller.discoverPhysicalDiskInventory(drives), 0);
  ASSERT_EQ(controller.discoverLogicalDiskInventory(volumes), 0);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[1].getLastCCResult(), 2);
  EXPECT_TRUE(volumes[1].getErrorInCurrentPass());
  EXPECT_EQ(volumes[1].getCCEventMessage(), "Consistency check found inconsistent parity");
  EXPECT_EQ(volumes[1].getEventState(), KIV_RESOURCE_STATE_DEGRADED);
  EXPECT_EQ(volumes[1].getState(), KIV_RESOURCE_STATE_OPTIMAL);
  EXPECT_EQ(volumes[2].getLastCCResult(), 0);

  // Member drives of a volume, in member order; unknown members add nothing, repeated ones twice.
  kivLogicalDiskInfo volume;
  for (std::string serial : {"S455NY0M219401", "NOSUCHDRIVE", "Z4013PKR0000R633", "S455NY0M219401"})
    volume.addPhysicalDisk(serial);
  std::vector<kivDiskInfo> members(1);  // appended to, not emptied
  EXPECT_EQ(controller.getPhyDiskListForLD(volume, members), 0);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[1].getSerialNumber(), "S455NY0M219401");
  EXPECT_EQ(members[1].getSlot(), "3");
  EXPECT_EQ(members[2].getSerialNumber(), "Z4013PKR0000R633");
  EXPECT_EQ(members[3].getSerialNumber(), "S455NY0M219401");

  // A library that lists no drive any more: every drive a placeholder, none handed out.
  setFixture(kController);
  ASSERT_EQ(controller.discoverInventory(record), 0);
  ASSERT_EQ(controller.discoverPhysicalDiskInventory(drives), 0);
  EXPECT_TRUE(drives.empty());
  EXPECT_EQ(controller.drives().size(), 4u);
  ASSERT_EQ(controller.discoverLogicalDiskInventory(volumes), 0);
  EXPECT_TRUE(volumes.empty());
}

// ---- Status-change events ----

MEGARAID_SCENARIO(StatusChangeEvents, kController, true) {
  kivtest::useFastIpmiTiming(5);
  kivJsonAggregator::firstInventoryPushComplete.store(true);  // storage events pass now
  Probe controller(0);
  kivStorageControllerInfo record;
  ASSERT_EQ(controller.discoverInventory(record), 0);

  struct DriveCase {
    KIV_RESOURCE_STATE previous, current;
    const char* previousLocation;
    const char* currentLocation;
    int result;
    int event;  // 0 none
    const char* location;
  };
  const char* const L = "3801010004020902";
  const char* const P = "3801010005020902";
  const DriveCase drives[] = {
      {KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_STATE_REBUILD, P, L, 1, 540, L},
      {KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_STATE_ONLINE, P, "", 1, 540, P},
      {KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_STATE_UNCONFIGURED_BAD, P, L, 1, 540, L},
      {KIV_RESOURCE_STATE_ONLINE, KIV_RESOURCE_STATE_OFFLINE, P, L, 1, 538, L},
      {KIV_RESOURCE_STATE_REBUILD, KIV_RESOURCE_STATE_FAILED, P, L, 1, 538, L},
      {KIV_RESOURCE_STATE_ONLINE, KIV_RESOURCE_STATE_REBUILD, P, L, 0, 0, ""},
      {KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_STATE_FAILED, P, L, 0, 0, ""},
      {KIV_RESOURCE_STATE_ONLINE, KIV_RESOURCE_STATE_ONLINE, P, L, 0, 0, ""},
  };
  for (const DriveCase& c : drives) {
    SCOPED_TRACE(std::string(kivResourceStateText(c.previous)) + " -> " +
                 kivResourceStateText(c.current));
    kivDiskInfo previous, current;
    previous.setState(c.previous);
    previous.setPhysicalLocation(c.previousLocation);
    current.setState(c.current);
    current.setPhysicalLocation(c.currentLocation);
    current.setSerialNumber("Z4013R1L0000R634");
    EXPECT_EQ(controller.generateEventOnStatusChange(&current, &previous), c.result);
    std::vector<Json::Value> events = newEvents();
    if (c.event == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ID"], c.event);
    EXPECT_EQ(events[0]["PhysicalLocation"], c.location);
    EXPECT_EQ(events[0]["VariableData"]["Type"], "Drive");
    EXPECT_EQ(events[0]["VariableData"]["Data"]["SerialNumber"], "Z4013R1L0000R634");
  }

  struct VolumeCase {
    KIV_RESOURCE_HEALTH previous, current;
    int event;
  };
  const VolumeCase volumes[] = {
      {KIV_RESOURCE_HEALTH_CRITICAL, KIV_RESOURCE_HEALTH_OK, 683},
      {KIV_RESOURCE_HEALTH_OK, KIV_RESOURCE_HEALTH_CRITICAL, 681},
      {KIV_RESOURCE_HEALTH_WARNING, KIV_RESOURCE_HEALTH_CRITICAL, 681},
      {KIV_RESOURCE_HEALTH_OK, KIV_RESOURCE_HEALTH_WARNING, 0},
      {KIV_RESOURCE_HEALTH_CRITICAL, KIV_RESOURCE_HEALTH_CRITICAL, 0},
  };
  for (const VolumeCase& c : volumes) {
    SCOPED_TRACE(std::string(kivResourceHealthText(c.previous)) + " -> " +
                 kivResourceHealthText(c.current));
    kivLogicalDiskInfo previous, current;
    previous.setHealth(c.previous);
    current.setHealth(c.current);
    current.setDurableName("600605b00a1b2c3d2f3e4a5b6c7d8e90");
    EXPECT_EQ(controller.generateEventOnStatusChange(&current, &previous), c.event != 0 ? 1 : 0);
    std::vector<Json::Value> events = newEvents();
    if (c.event == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ID"], c.event);
    EXPECT_FALSE(events[0].isMember("PhysicalLocation"));
    EXPECT_EQ(events[0]["VariableData"]["Data"]["DurableName"], "600605b00a1b2c3d2f3e4a5b6c7d8e90");
  }
  const std::string log = kivtest::readFile(root_ + "/log/kiv.log");
  EXPECT_NE(log.find("Controller [SK00000010] @ []: Physical Drive @ [-1, 3801010004020902]: Event "
                     "not generated for status change."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Controller [SK00000010] @ []: Logical Disk [600605b00a1b2c3d2f3e4a5b6c7d8e90]: "
                     "Detected status change. [CurrState=Unknown, PrevState=Unknown, "
                     "CurrHealth=Warning, PrevHealth=OK]"),
            std::string::npos);
}
