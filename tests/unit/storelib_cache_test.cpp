// The storage library inventory cache over the stand-in library: what a build lists for a server of
// three controllers, the failures that drop only what they concern, counts and texts bounded by the
// replies that hold them, a controller added after the binding, category builds, and readers that
// take the previous copy while a build runs. The library is bound once per process, so each
// scenario runs in a child (kivtest::runSelf) with the stand-in on its library path, inside a
// scratch root that the parent made; the child rewrites the fixture between builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kivPath.h"
#include "kivStoreLibInterface.h"
#include "kivTestDaemon.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"

namespace {

constexpr const char* kChildEnv = "KIV_STORELIB_CHILD=1";

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

uint64_t wholeMiB(uint64_t bytes) { return (bytes >> 20) << 20; }

void runScenario(const std::string& name) {
  kivtest::ScratchRoot root;
  kivtest::writeFileLogConfig(root);
  kivtest::RunResult r = kivtest::runSelf("StoreLibCacheChild." + name,
                                          {kivtest::storelibLibraryPath(), kChildEnv}, 120);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Child side: the scratch root the parent made, the fixture, the call log and the logs.
class StoreLibCacheChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIV_STORELIB_CHILD") == nullptr) GTEST_SKIP();
    root_ = kivpath::root();
    sl = kivStoreLibInterface::getInstance();
  }
  void setFixture(const std::string& text) { kivtest::writeStorelibFixture(root_, text); }
  void installFixture(const std::string& name) { kivtest::installStorelibFixture(root_, name); }
  std::vector<std::string> calls(const std::string& prefix) {
    return kivtest::storelibCalls(root_, prefix);
  }
  void clearCalls() { kivtest::clearStorelibCalls(root_); }
  std::string mainLog() { return kivtest::readFile(root_ + "/log/kiv.log"); }
  std::string debugLog() { return kivtest::readFile(root_ + "/log/kivdebug.log"); }
  void bind() { ASSERT_EQ(sl->kivStoreInit(), 1u); }

  std::string root_;
  kivStoreLibInterface* sl = nullptr;
};

std::vector<std::string> serialsOf(const std::vector<PD_INFO>& drives) {
  std::vector<std::string> out;
  for (const PD_INFO& d : drives) out.push_back(d.serialNumber);
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

#define STORELIB_SCENARIO(name)                                          \
  TEST(StoreLibCache, name) { runScenario("DISABLED_" #name); }          \
  TEST_F(StoreLibCacheChild, DISABLED_##name)

// ---- The records of a server with three controllers ----

STORELIB_SCENARIO(ThreeControllers) {
  installFixture("three-controllers.txt");
  bind();
  sl->cacheBuild("All");

  // The supported chipset and the controller whose information failed are listed; the SAS HBA of
  // another chipset is skipped with its ids in the info line.
  std::vector<CTRL_INFO> controllers = sl->getControllerCollection();
  ASSERT_EQ(controllers.size(), 2u);
  const CTRL_INFO& mr = controllers[0];
  EXPECT_EQ(mr.controllerId, 0u);
  EXPECT_EQ(mr.serialNumber, "SK81920345");
  EXPECT_EQ(mr.firmwareVersion, "4.680.00-8527");
  EXPECT_EQ(mr.chipsetID, 0x005D1000u);
  EXPECT_EQ(mr.boardID, 0x93611000u);
  EXPECT_EQ(mr.interfaceType, "SAS/SATA");
  EXPECT_EQ(mr.pciLocation, "0000:3b:00.0");
  const CTRL_INFO& unread = controllers[1];
  EXPECT_EQ(unread.controllerId, 2u);
  EXPECT_EQ(unread.serialNumber, "SK81920399");
  EXPECT_EQ(unread.firmwareVersion, "");
  EXPECT_EQ(unread.pciLocation, "");
  EXPECT_EQ(unread.chipsetID, 0u);
  EXPECT_EQ(unread.boardID, 0u);
  EXPECT_EQ(unread.interfaceType, "SAS/SATA");
  EXPECT_EQ(countOf(mainLog(), "Skipping the controller as vendorID is incorrect.vendorID= "
                               "\t\t\t\t   0x1000,chipsetID= 0x00971000"),
            1u)
      << mainLog();
  EXPECT_EQ(sl->getControllerInventory(2).serialNumber, "SK81920399");
  CTRL_INFO missing = sl->getControllerInventory(1);
  EXPECT_EQ(missing.controllerId, 0xFFFFFFFFu);
  EXPECT_EQ(missing.serialNumber, "");
  EXPECT_EQ(missing.interfaceType, "");
  EXPECT_EQ(missing.chipsetID, 0u);
  EXPECT_EQ(sl->getControllerID("SK81920399"), 2u);
  EXPECT_EQ(sl->getControllerID("SK8192039"), 0xFFFFFFFFu);

  // Drives: the enclosure (device type 13) is not recorded.
  struct DriveRow {
    uint32_t deviceId;
    const char* serial;
    const char* model;
    uint64_t capacity;
    const char* interfaceType;
    const char* media;
    const char* revision;
    int slot;
    const char* state;
    int health;
    const char* vendor;
  };
  const DriveRow rows[] = {
      {4, "Z4013PKR0000R633", "ST1200MM0088", 2344225968ull * 512, "SAS", "HDD", "N003", 0,
       "Online", 1, "SEAGATE"},
      {5, "Z4013QZ90000R634", "ST1200MM0088", 2344225968ull * 512, "SAS", "HDD", "N003", 1,
       "Failed", 4, "SEAGATE"},
      {6, "PHYS8151004F480BGN", "INTELSSDSC2KB48", 937703088ull * 512, "SATA", "SSD", "0132", 2,
       "Rebuild", 1, "ATA"},
      {7, "ZC11B0EM", "ST4000NM0035", 7814037168ull * 4096, "SATA", "HDD", "TN05", 3, "Offline", 4,
       "ATA"},
  };
  std::vector<PD_INFO> drives = sl->getPDInventoryForCtrl(0);
  ASSERT_EQ(drives.size(), 4u);
  for (size_t i = 0; i < drives.size(); ++i) {
    SCOPED_TRACE(rows[i].serial);
    EXPECT_EQ(drives[i].deviceId, rows[i].deviceId);
    EXPECT_EQ(drives[i].serialNumber, rows[i].serial);
    EXPECT_EQ(drives[i].model, rows[i].model);
    EXPECT_EQ(drives[i].capacity, rows[i].capacity);
    EXPECT_EQ(drives[i].interfaceType, rows[i].interfaceType);
    EXPECT_EQ(drives[i].mediaType, rows[i].media);
    EXPECT_EQ(drives[i].revision, rows[i].revision);
    EXPECT_EQ(drives[i].slotNumber, rows[i].slot);
    EXPECT_EQ(drives[i].state, rows[i].state);
    EXPECT_EQ(drives[i].health, rows[i].health);
    EXPECT_EQ(drives[i].vendor, rows[i].vendor);
  }
  // The drive and volume builds walk every listed controller, the skipped one too.
  EXPECT_EQ(serialsOf(sl->getPDInventoryForCtrl(1)), Strings({"KSJ4A1YF"}));
  EXPECT_EQ(serialsOf(sl->getPDInventoryForCtrl(2)), Strings({"KSJ4B2ZG"}));
  EXPECT_TRUE(sl->getPDInventoryForCtrl(3).empty());

  std::vector<LD_INFO> volumes = sl->getLDInventoryForCtrl(0);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].targetId, 0u);
  EXPECT_EQ(volumes[0].durableName, "600a0b800012345600000000abcdef01");
  EXPECT_EQ(volumes[0].raidLevel, "RAID10");
  EXPECT_EQ(volumes[0].capacity, wholeMiB(4688451584ull * 512));
  EXPECT_EQ(volumes[0].state, "Degraded");
  EXPECT_EQ(volumes[0].health, 2);
  EXPECT_EQ(volumes[0].memberSerials, Strings({"Z4013PKR0000R633", "Z4013QZ90000R634"}));
  EXPECT_EQ(volumes[1].raidLevel, "RAID0");
  EXPECT_EQ(volumes[1].state, "Optimal");
  EXPECT_EQ(volumes[1].health, 1);
  EXPECT_EQ(volumes[1].capacity, wholeMiB(937703088ull * 512));
  EXPECT_EQ(volumes[1].memberSerials, Strings({"PHYS8151004F480BGN"}));
  EXPECT_TRUE(sl->getLDInventoryForCtrl(1).empty());
  // 4 PiB: 2^32 MiB, which a 32-bit count of MiB would turn into 0.
  std::vector<LD_INFO> large = sl->getLDInventoryForCtrl(2);
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].capacity, 1ull << 52);
  EXPECT_EQ(large[0].raidLevel, "RAID5");
  EXPECT_EQ(large[0].state, "Offline");
  EXPECT_EQ(large[0].health, 4);
}

// Drive and volume records from the edges of their replies.
STORELIB_SCENARIO(DriveAndVolumeDetails) {
  setFixture(
      "controller id=0 serial=SK1 pci=0000:3b:00.0\n"
      "drive ctrl=0 id=1 slot=4 product=\"ST 1200  MM\" revision=N03 serial=\"AB CD\\tEF\" "
      "vendor=\"SEA GATE\" blocks=100 block-size=0\n"
      "drive ctrl=0 id=2 slot=5 serial=\"GH\\x00IJ\" blocks=1000 block-size=4096 state=7\n"
      "drive ctrl=0 id=3 slot=6 serial=NEXT blocks=8 block-size=512 state=64 interface=9\n"
      "drive ctrl=0 id=4 slot=7 serial=FAILS\n"
      "fail pd-info device=4 status=0x8002\n"
      "volume ctrl=0 target=0 blocks=3 members=3\n"
      "volume ctrl=0 target=1 blocks=2048 members=2,99,3,2\n"
      "volume ctrl=0 target=2 blocks=4096 members=\n"
      "volume ctrl=0 target=3 blocks=8192 members=2\n"
      "fail ld-members target=3 status=0x8002\n"
      "volume ctrl=0 target=4 raid=5 span=2 state=9 blocks=0 durable=600a0000000000000000000000000001\n"
      "volume ctrl=0 target=5 raid=6 span=3 state=1\n"
      "volume ctrl=0 target=6 raid=3 span=2\n"
      "volume ctrl=0 target=7 raid=1 secondary=3 span=4\n"
      "volume ctrl=0 target=8 raid=2\n");
  bind();
  sl->cacheBuild("All");
  std::vector<PD_INFO> drives = sl->getPDInventoryForCtrl(0);
  // The drive whose information fails is skipped; the next one is still read.
  ASSERT_EQ(serialsOf(drives), Strings({"ABCDEF", "GH", "NEXT"}));
  EXPECT_EQ(drives[0].model, "ST1200MM");
  EXPECT_EQ(drives[0].vendor, "SEAGATE");
  EXPECT_EQ(drives[0].revision, "N03 ");  // a blank-padded revision keeps its blank
  EXPECT_EQ(drives[0].capacity, 0u);      // block size 0
  EXPECT_EQ(drives[0].slotNumber, 4);
  EXPECT_EQ(drives[1].capacity, 4096000u);
  EXPECT_EQ(drives[1].state, "Unknown");
  EXPECT_EQ(drives[1].health, 3);
  EXPECT_EQ(drives[2].state, "Online");
  EXPECT_EQ(drives[2].interfaceType, "Unknown");

  std::vector<LD_INFO> volumes = sl->getLDInventoryForCtrl(0);
  ASSERT_EQ(volumes.size(), 9u);
  EXPECT_EQ(volumes[0].capacity, 0u);  // 3 blocks of 512 bytes: no whole MiB
  EXPECT_EQ(volumes[0].memberSerials, Strings({"NEXT"}));
  // The first member's block size (4096) counts; an unknown member is left out, a repeated one
  // listed again.
  EXPECT_EQ(volumes[1].capacity, 2048u * 4096);
  EXPECT_EQ(volumes[1].memberSerials, Strings({"GH", "NEXT", "GH"}));
  EXPECT_EQ(volumes[2].capacity, 4096u * 512);  // no member: 512
  EXPECT_TRUE(volumes[2].memberSerials.empty());
  // Members that cannot be read: no members, and 512-byte blocks rather than the status.
  EXPECT_EQ(volumes[3].capacity, 8192u * 512);
  EXPECT_TRUE(volumes[3].memberSerials.empty());
  EXPECT_EQ(volumes[4].durableName, "600a0000000000000000000000000001");
  EXPECT_EQ(volumes[4].raidLevel, "RAID50");
  EXPECT_EQ(volumes[4].state, "Undefined");
  EXPECT_EQ(volumes[4].health, 3);
  EXPECT_EQ(volumes[5].raidLevel, "RAID60");
  EXPECT_EQ(volumes[5].state, "Partially degraded");
  EXPECT_EQ(volumes[6].raidLevel, "");
  EXPECT_EQ(volumes[7].raidLevel, "SRL 3");
  EXPECT_EQ(volumes[8].raidLevel, "");
  EXPECT_EQ(volumes[8].durableName, std::string(32, '0'));
}

// The library's states and RAID levels as texts and health codes (no library needed).
TEST(StoreLibCache, StateAndRaidLevelTables) {
  struct DriveState {
    uint16_t state;
    const char* text;
    uint32_t health;
  };
  for (const DriveState& row : std::vector<DriveState>{{0, "Online", 1}, {2, "Online", 1},
                                                       {24, "Online", 1}, {32, "Online", 1},
                                                       {64, "Online", 1}, {20, "Rebuild", 1},
                                                       {1, "Unconfigured bad", 4}, {16, "Offline", 4},
                                                       {17, "Failed", 4}, {7, "Unknown", 3},
                                                       {0xFFFF, "Unknown", 3}}) {
    EXPECT_EQ(kivStoreLibInterface::getFWStateString(row.state), row.text) << row.state;
    EXPECT_EQ(kivStoreLibInterface::getHealth(row.state), row.health) << row.state;
  }
  for (const DriveState& row : std::vector<DriveState>{{0, "Offline", 4}, {1, "Partially degraded", 2},
                                                       {2, "Degraded", 2}, {3, "Optimal", 1},
                                                       {9, "Undefined", 3}}) {
    EXPECT_EQ(kivStoreLibInterface::getLDStateString(row.state), row.text) << row.state;
    EXPECT_EQ(kivStoreLibInterface::getLDHealth(row.state), row.health) << row.state;
  }
  struct Level {
    uint8_t primary, qualifier, secondary, span;
    const char* text;
  };
  for (const Level& row : std::vector<Level>{
           {1, 0, 0, 1, "RAID1"}, {1, 0, 0, 0, "RAID1"}, {1, 0, 0, 2, "RAID10"},
           {0, 0, 0, 3, "RAID00"}, {17, 0, 0, 2, "PRL11 with Spanning"}, {17, 0, 0, 1, "PRL11"},
           {15, 0, 0, 1, "SingleDisk"}, {15, 0, 0, 2, ""}, {3, 0, 0, 2, ""}, {3, 0, 0, 1, "RAID3"},
           {5, 3, 0, 1, "RAID5"}, {5, 0, 0, 2, "RAID50"}, {6, 0, 0, 4, "RAID60"},
           {1, 0, 3, 1, "SRL 3"}, {6, 0, 3, 5, "SRL 3"}, {2, 0, 0, 1, ""}, {2, 0, 3, 1, ""}}) {
    EXPECT_EQ(kivStoreLibInterface::getRAIDLevelString(row.primary, row.qualifier, row.secondary,
                                                       row.span),
              row.text)
        << int(row.primary) << "/" << int(row.secondary) << "/" << int(row.span);
  }
}

// ---- Failures drop only what they concern ----

STORELIB_SCENARIO(VolumeFailureDropsOnlyThatController) {
  std::string fixture;
  for (int c = 0; c < 3; ++c) {
    std::string id = std::to_string(c);
    fixture += "controller id=" + id + " serial=SK" + id + "\n";
    fixture += "drive ctrl=" + id + " id=1 serial=D" + id + "\n";
    fixture += "volume ctrl=" + id + " target=0 members=1\n";
    fixture += "volume ctrl=" + id + " target=1 members=1\n";
  }
  setFixture(fixture + "fail ld-info ctrl=1 target=1 status=0x8002\n");
  bind();
  sl->cacheBuild("All");
  EXPECT_EQ(sl->getLDInventoryForCtrl(0).size(), 2u);
  EXPECT_TRUE(sl->getLDInventoryForCtrl(1).empty());
  EXPECT_EQ(sl->ldInfoCache.count(1), 0u);
  ASSERT_EQ(sl->getLDInventoryForCtrl(2).size(), 2u);
  EXPECT_EQ(sl->getLDInventoryForCtrl(2)[1].memberSerials, Strings({"D2"}));
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(sl->getPDInventoryForCtrl(c).size(), 1u);
  EXPECT_EQ(countOf(mainLog(), "CtrlId [1]: FireLDInfo failed: (rval=[0x8002], targetId=[0x1], "
                               "i=[1], LD count=[2])"),
            1u)
      << mainLog();

  // A failed volume list likewise.
  setFixture(fixture + "fail ld-list ctrl=1 status=0x800a\n");
  sl->cacheBuild("LD_EVENT");
  EXPECT_EQ(sl->getLDInventoryForCtrl(0).size(), 2u);
  EXPECT_TRUE(sl->getLDInventoryForCtrl(1).empty());
  EXPECT_EQ(sl->getLDInventoryForCtrl(2).size(), 2u);
  EXPECT_EQ(countOf(mainLog(),
                    "An Error occurred in gathering list of logical drives from storelib library"),
            1u);

  // A failed drive list gives that controller no drives, and its volumes no member serials.
  setFixture(fixture + "fail pd-list ctrl=2 status=0x800a\n");
  sl->cacheBuild("All");
  EXPECT_EQ(sl->getPDInventoryForCtrl(1).size(), 1u);
  EXPECT_TRUE(sl->getPDInventoryForCtrl(2).empty());
  EXPECT_EQ(sl->pdInfoCache.count(2), 1u);
  EXPECT_TRUE(sl->getLDInventoryForCtrl(2)[0].memberSerials.empty());
  EXPECT_GE(countOf(debugLog(), "Unable to fetch PD list: Invalid Controller ID"), 1u);
}

// ---- Counts and texts from the library are bounded by the replies that hold them ----

STORELIB_SCENARIO(BoundedCountsAndTexts) {
  std::string fixture =
      "controller id=0 serial=" + std::string(40, 'S') + " firmware=" + std::string(800, 'F') +
      " pd-list-count=1000\n"
      "drive ctrl=0 id=1 serial=" + std::string(40, 'P') + " product=" + std::string(20, 'M') +
      " vendor=VENDORNAME revision=REV12\n"
      "drive ctrl=0 id=2 serial=B\n"
      "volume ctrl=0 target=0 members=1,2 member-count=300\n";
  // 70 controllers: the list holds 64 ids and claims 70.
  for (int c = 1; c < 70; ++c) fixture += "controller id=" + std::to_string(c) + " serial=C" + std::to_string(c) + "\n";
  setFixture(fixture);
  bind();
  EXPECT_EQ(kivStoreLibInterface::gCtrlList.count, 64u);
  sl->cacheBuild("All");
  EXPECT_EQ(sl->ctrlIdMap.size(), 64u);
  std::vector<CTRL_INFO> controllers = sl->getControllerCollection();
  ASSERT_EQ(controllers.size(), 64u);
  EXPECT_EQ(controllers.back().serialNumber, "C63");
  EXPECT_TRUE(calls("1.0 ctrl-info ctrl=0x00000040").empty());
  // Texts without their NUL end at their field.
  EXPECT_EQ(controllers[0].serialNumber, std::string(30, 'S'));
  EXPECT_EQ(controllers[0].firmwareVersion, std::string(784, 'F'));
  std::vector<PD_INFO> drives = sl->getPDInventoryForCtrl(0);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].serialNumber, std::string(32, 'P'));
  EXPECT_EQ(drives[0].model, std::string(16, 'M'));
  EXPECT_EQ(drives[0].vendor, "VENDORNA");
  EXPECT_EQ(drives[0].revision, "REV1");
  // A drive list claiming 1000 entries is read for its 256.
  EXPECT_EQ(calls("2.0 pd-info ctrl=0x00000000").size(), 256u + 1u);  // + the volume's block size
  // A member list claiming 300 members is read for its 256 (the empty entries name no drive).
  std::vector<LD_INFO> volumes = sl->getLDInventoryForCtrl(0);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].memberSerials, Strings({std::string(32, 'P'), "B"}));
}

// ---- A controller added after the binding is addressed by its own id ----

STORELIB_SCENARIO(HotAddedControllerAddressedByItsOwnId) {
  const std::string first =
      "controller id=0 serial=SK0 firmware=FW0 pci=0000:3b:00.0\n"
      "drive ctrl=0 id=1 serial=D0\n";
  const std::string added =
      "controller id=7 serial=SK7 firmware=FW7 pci=0000:d8:00.0\n"
      "drive ctrl=7 id=1 serial=D7\n"
      "volume ctrl=7 target=0 members=1\n";
  setFixture(first);
  bind();
  sl->cacheBuild("All");
  ASSERT_EQ(sl->getControllerCollection().size(), 1u);

  setFixture(first + added);
  clearCalls();
  sl->cacheBuild("All");
  std::vector<CTRL_INFO> controllers = sl->getControllerCollection();
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[1].controllerId, 7u);
  EXPECT_EQ(controllers[1].serialNumber, "SK7");
  EXPECT_EQ(controllers[1].firmwareVersion, "FW7");
  EXPECT_EQ(controllers[1].pciLocation, "0000:d8:00.0");
  EXPECT_EQ(serialsOf(sl->getPDInventoryForCtrl(7)), Strings({"D7"}));
  ASSERT_EQ(sl->getLDInventoryForCtrl(7).size(), 1u);
  EXPECT_EQ(sl->getLDInventoryForCtrl(7)[0].memberSerials, Strings({"D7"}));
  EXPECT_EQ(calls("1.0 ctrl-info ctrl=0x00000007").size(), 1u);

  // The first controller removed: the added one moves to position 0, and is still itself.
  setFixture(added);
  clearCalls();
  sl->cacheBuild("All");
  controllers = sl->getControllerCollection();
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].controllerId, 7u);
  EXPECT_EQ(controllers[0].serialNumber, "SK7");
  EXPECT_EQ(controllers[0].pciLocation, "0000:d8:00.0");
  EXPECT_TRUE(calls("1.0 ctrl-info ctrl=0x00000000").empty());
  EXPECT_TRUE(sl->getPDInventoryForCtrl(0).empty());

  // A controller id whose top byte is not 0 is no MegaRAID controller: its number is the low 24
  // bits, and its serial number is not asked for.
  setFixture("controller id=0x01000003 serial=OTHER\n");
  clearCalls();
  sl->cacheBuild("CTRL_EVENT");
  controllers = sl->getControllerCollection();
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].controllerId, 3u);
  EXPECT_EQ(controllers[0].serialNumber, "");
  EXPECT_TRUE(calls("6.3").empty());
  EXPECT_EQ(calls("1.0 ctrl-info ctrl=0x01000003").size(), 1u);
}

// ---- Category builds ----

STORELIB_SCENARIO(CategoriesRebuildOnlyWhatTheyName) {
  const std::string one = "controller id=0 serial=SK0\ndrive ctrl=0 id=1 serial=D0\nvolume ctrl=0 target=0 members=1\n";
  setFixture(one);
  bind();
  sl->cacheBuild("All");
  struct Row {
    const char* category;
    size_t ctrlLists, pdLists, ldLists;
  };
  const Row rows[] = {
      {"BBU_EVENT", 0, 0, 0}, {"ENCLOSURE_EVENT", 0, 0, 0}, {"all", 0, 0, 0},
      {"PD_EVENT", 0, 1, 0},  {"LD_EVENT", 0, 0, 1},        {"CTRL_EVENT", 1, 0, 0},
      {"ALL_EVENT", 1, 1, 1}, {"All", 1, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.category);
    clearCalls();
    size_t begun = countOf(debugLog(), "kivStoreLibInterface::cacheBuild()\n");
    size_t ended = countOf(debugLog(), "kivStoreLibInterface::cacheBuild() complete");
    sl->cacheBuild(row.category);
    EXPECT_EQ(calls("0.3 ctrl-list").size(), row.ctrlLists);
    EXPECT_EQ(calls("1.4 pd-list").size(), row.pdLists);
    EXPECT_EQ(calls("1.13 ld-list").size(), row.ldLists);
    EXPECT_EQ(countOf(debugLog(), "kivStoreLibInterface::cacheBuild()\n"), begun + 1);
    EXPECT_EQ(countOf(debugLog(), "kivStoreLibInterface::cacheBuild() complete"), ended + 1);
  }
  // The lock is released after every category.
  ASSERT_TRUE(sl->takeLock());
  sl->releaseLock();

  // A controller build that lists nothing keeps the older previous copy.
  setFixture("library\n");
  sl->cacheBuild("CTRL_EVENT");
  EXPECT_TRUE(sl->ctrlInfoCache.empty());
  ASSERT_EQ(sl->prevCtrlInfoCache.size(), 1u);
  sl->cacheBuild("CTRL_EVENT");
  ASSERT_EQ(sl->prevCtrlInfoCache.size(), 1u);
  EXPECT_EQ(sl->prevCtrlInfoCache[0].serialNumber, "SK0");
  // Drive and volume builds always turn the current copy into the previous one.
  sl->cacheBuild("PD_EVENT");
  EXPECT_EQ(sl->prevPdInfoCache.size(), 1u);
  sl->cacheBuild("PD_EVENT");
  EXPECT_TRUE(sl->prevPdInfoCache.empty());

  // unloadDLL of another library type only forgets the position.
  sl->unloadDLL(7);
  EXPECT_EQ(sl->ctrlIndex, -1);
  EXPECT_EQ(sl->kivStoreInit(), 1u);
  setFixture(one);
  sl->cacheBuild("All");
  EXPECT_EQ(sl->getControllerCollection().size(), 1u);
}

// ---- Readers during a build ----

namespace {

std::string generation(const std::string& tag, int drives, const std::string& extra = "") {
  std::string text = "controller id=0 serial=SK-" + tag + "\n";
  for (int i = 0; i < drives; ++i)
    text += "drive ctrl=0 id=" + std::to_string(i + 1) + " serial=" + tag + "-" +
            std::to_string(i) + "\n";
  text += "volume ctrl=0 target=0 members=1\n";
  return text + extra;
}

// A whole drive list of one build: six drives in drive-list order. (The fixture may change between
// two commands of one build, so the generations of its drives may differ.)
bool wholeList(const std::vector<PD_INFO>& drives) {
  if (drives.size() != 6) return false;
  for (size_t i = 0; i < drives.size(); ++i) {
    const std::string& serial = drives[i].serialNumber;
    std::string suffix = "-" + std::to_string(i);
    if (serial.size() <= suffix.size() || serial[0] != 'G' ||
        serial.compare(serial.size() - suffix.size(), suffix.size(), suffix) != 0)
      return false;
  }
  return true;
}

}  // namespace

STORELIB_SCENARIO(ReadersTakeThePreviousCopyWhileABuildRuns) {
  setFixture(generation("A", 4));
  bind();
  // Two builds: each previous copy then holds this generation too.
  sl->cacheBuild("All");
  sl->cacheBuild("All");

  // A slow build (each drive read takes 250 ms) and readers that wait 100 ms.
  kivStoreLibInterface::setReaderWait(std::chrono::milliseconds(100));
  setFixture(generation("B", 4, "delay pd-info ms=250\n"));
  clearCalls();
  std::thread build([&] { sl->cacheBuild("All"); });
  ASSERT_TRUE(kivtest::waitFor([&] { return !calls("2.0 pd-info").empty(); }, 5000, 5));
  size_t warnings = countOf(mainLog(), "Failed to acquire lock.");
  auto started = std::chrono::steady_clock::now();
  std::vector<CTRL_INFO> controllers = sl->getControllerCollection();
  std::vector<PD_INFO> drives = sl->getPDInventoryForCtrl(0);
  std::vector<LD_INFO> volumes = sl->getLDInventoryForCtrl(0);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].serialNumber, "SK-A");
  EXPECT_EQ(serialsOf(drives), Strings({"A-0", "A-1", "A-2", "A-3"}));
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].memberSerials, Strings({"A-0"}));
  EXPECT_EQ(countOf(mainLog(), "Failed to acquire lock."), warnings + 3);
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  build.join();
  EXPECT_EQ(serialsOf(sl->getPDInventoryForCtrl(0)), Strings({"B-0", "B-1", "B-2", "B-3"}));

  // A reader that meets a build ending within its wait gets the new copy.
  kivStoreLibInterface::setReaderWait(std::chrono::milliseconds(5000));
  setFixture(generation("C", 4, "delay pd-info ms=50\n"));
  clearCalls();
  warnings = countOf(mainLog(), "Failed to acquire lock.");
  std::thread quick([&] { sl->cacheBuild("All"); });
  ASSERT_TRUE(kivtest::waitFor([&] { return !calls("2.0 pd-info").empty(); }, 5000, 5));
  EXPECT_EQ(serialsOf(sl->getPDInventoryForCtrl(0)), Strings({"C-0", "C-1", "C-2", "C-3"}));
  quick.join();
  EXPECT_EQ(countOf(mainLog(), "Failed to acquire lock."), warnings);
}

// Builds on two threads (as the storage manager's and the library's event thread run them) while
// readers copy: every copy is one build's whole result. Run under the ThreadSanitizer build, this
// is the data-race check of the fallback to the previous copies.
STORELIB_SCENARIO(ConcurrentBuildsAndReaders) {
  setFixture(generation("G0", 6));
  bind();
  sl->cacheBuild("All");
  sl->cacheBuild("All");  // the previous copies are whole too
  kivStoreLibInterface::setReaderWait(std::chrono::milliseconds(1));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread full([&] {
    while (!stop) sl->cacheBuild("All");
  });
  std::thread events([&] {
    const char* categories[] = {"PD_EVENT", "LD_EVENT", "CTRL_EVENT", "BBU_EVENT"};
    for (int i = 0; !stop; ++i) sl->cacheBuild(categories[i % 4]);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!wholeList(sl->getPDInventoryForCtrl(0))) ++torn;
        std::vector<CTRL_INFO> controllers = sl->getControllerCollection();
        if (controllers.size() != 1 || controllers[0].serialNumber.compare(0, 4, "SK-G") != 0) ++torn;
        std::vector<LD_INFO> volumes = sl->getLDInventoryForCtrl(0);
        if (volumes.size() != 1 || volumes[0].memberSerials.size() > 1) ++torn;
        ++reads;
      }
    });
  }
  for (int g = 1; g <= 20; ++g) {
    setFixture(generation("G" + std::to_string(g), 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop = true;
  full.join();
  events.join();
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(countOf(mainLog(), "Failed to acquire lock."), 0u);  // some readers took the previous copy
}
