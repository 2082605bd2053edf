// The Intel chipset SATA RAID controller class: the controllers its class-metadata record claims for
// the generic factory, its firmware version from the platform listing of the mdadm stand-in (real
// captures among the listings), the once-per-process answer, the port order and cut by platform
// family, drive slots from ATA port numbers, and its controller event texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivLewisburgSATARAIDController.h"
#include "kivPhysLocInterface.h"
#include "kivStorageControllerFactory.h"
#include "kivStorageModels.h"
#include "kivTestMdadm.h"
#include "kivTestPhysLoc.h"
#include "kivTestSupport.h"
#include "kivTestSysfsStorage.h"
#include "kivUtils.h"

namespace {

const char* const kJQ = "1590PID09090001";
const char* const kWUTA1 = "1590PID08080101";
const char* const kWUTA2 = "1590PID08080102";
const char* const kSata = "0000:00:17.0";
const char* const kSsata = "0000:00:11.5";

kivtest::ScratchRoot* gRoot = nullptr;

class Locations : public kivtest::FakePhysLocBase {
 public:
  std::string getPhysLocForIOSlot(std::string pci) override {
    return pci == kSata ? "0000000000001700" : KIV_PHYSLOC_NONE;
  }
};
Locations gLocations;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = new kivtest::ScratchRoot();
    kivtest::writeFileLogConfig(*gRoot);
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(*gRoot);
    CPlusPlusLogging::Logger::loggerInit();
    kivPhysLocFactory::pllInterface.store(&gLocations);
    layOutChipset();
  }
  void TearDown() override {
    kivPhysLocFactory::pllInterface.store(nullptr);
    delete gRoot;
  }

  // The Lewisburg chipset: the SATA controller in RAID mode (8086:2826) with its eight ports on
  // hosts 6 to 13 (ATA ports 7 to 14), the sSATA controller in AHCI mode (not a RAID controller)
  // on hosts 0 to 5, and a SmartRAID card, which the generic class serves.
  static void layOutChipset() {
    kivtest::writePciFunction(*gRoot, "pci0000:00/0000:00:17.0", 0x8086, 0x2826, 0x8086, 0x7270);
    for (int host = 6; host <= 13; ++host)
      kivtest::makeScsiHost(*gRoot, "pci0000:00/0000:00:17.0/ata" + std::to_string(host + 1),
                            "host" + std::to_string(host),
                            {{"state", "running\n"}, {"proc_name", "ahci\n"}});
    kivtest::writePciFunction(*gRoot, "pci0000:00/0000:00:11.5", 0x8086, 0xA1D2, 0x8086, 0x7270);
    for (int host = 0; host <= 5; ++host)
      kivtest::makeScsiHost(*gRoot, "pci0000:00/0000:00:11.5/ata" + std::to_string(host + 1),
                            "host" + std::to_string(host), {{"state", "running\n"}});
    kivtest::writePciFunction(*gRoot, "pci0000:3a/0000:3a:00.0/0000:3b:00.0", 0x9005, 0x028F,
                              0x9005, 0x0804);
    kivtest::makeScsiHost(*gRoot, "pci0000:3a/0000:3a:00.0/0000:3b:00.0", "host14",
                          {{"state", "running\n"}});
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

void setFamily(const std::string& family) {
  kivUtils::platformFamily = family;
  kivUtils::platformFamilyCached.store(true);
}

// The class with its lists open to the tests.
class Probe : public kivLewisburgSATARAIDController {
 public:
  explicit Probe(const std::string& pci = kSata) {
    pciLocation = pci;
    chipsetID = 0x28268086;
    familyFlags = KIV_STORAGE_FAMILY_SATA_RAID;
  }
  using kivLewisburgSATARAIDController::isPortListNormalized;
  using kivStorageController::inventory;

  // Host paths in the order given, and one running port record per path with its ATA port number.
  void setPorts(const std::vector<std::string>& hosts, const std::vector<int>& ata = {}) {
    clearPortList();
    inventory.clearControllerPortList();
    for (size_t i = 0; i < hosts.size(); ++i) {
      std::string path = hosts[i].find('/') == std::string::npos
                             ? "/sys/class/scsi_host/" + hosts[i]
                             : hosts[i];
      addPort(path);
      kivStorageControllerPortInfo port;
      port.setOSInstanceName(path);
      port.setState(KIV_RESOURCE_STATE_RUNNING);
      port.setHealth(KIV_RESOURCE_HEALTH_OK);
      port.setATADeviceNumber(i < ata.size() ? ata[i] : -1);
      inventory.addControllerPort(port);
    }
  }
  std::vector<std::string> recordHosts() {
    std::vector<std::string> out;
    for (auto& p : inventory.getControllerPortVector()) out.push_back(shortName(p.getOSInstanceName()));
    return out;
  }
  std::vector<std::string> pathHosts() {
    std::vector<std::string> out;
    for (auto& p : getPortVector()) out.push_back(shortName(p));
    return out;
  }
  static std::string shortName(const std::string& path) {
    const std::string prefix = "/sys/class/scsi_host/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  }
};

// The firmware text of a controller at a PCI location, as discoverFirmwareVersion hands it out.
std::string firmwareOf(const std::string& pci, bool* none = nullptr) {
  Probe probe(pci);
  char* text = probe.discoverFirmwareVersion();
  if (none != nullptr) *none = text == nullptr;
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A factory of the test's own, and the references it hands out.
class TestFactory final : public kivStorageControllerFactory {
 public:
  ~TestFactory() {
    for (auto* c : _controllerList) kivControllerRelease(c);
  }
};
struct Held {
  ~Held() {
    for (auto* c : list) kivControllerRelease(c);
  }
  std::vector<IkivStorageController*> list;
};

// A platform listing block in the real layout.
std::string block(const std::string& version, const std::vector<std::string>& controllers) {
  std::string b = "       Platform : Intel(R) Rapid Storage Technology enterprise\n"
                  "        Version : " + version + "\n"
                  "    RAID Levels : raid0 raid1 raid10 raid5\n"
                  "      Max Disks : 8\n";
  for (const std::string& c : controllers)
    b += " I/O Controller : /sys/devices/pci0000:00/" + c + " (SATA)\n"
         "          Port0 : /dev/sda (BTYF82320A1S480BGN)\n";
  return b + "\n";
}

}  // namespace

// ---- Claim ----

TEST(SataRaidClass, RegisteredForTheGenericFactory) {
  auto& classes = kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>::_registryList();
  const auto it = std::find_if(classes.begin(), classes.end(), [](const auto& m) {
    return m.className == "kivLewisburgSATARAIDController";
  });
  ASSERT_NE(it, classes.end());
  EXPECT_EQ(std::count_if(classes.begin(), classes.end(),
                          [&](const auto& m) { return m.className == it->className; }),
            1);
  EXPECT_EQ(it->claimDevice, &kivLewisburgSATARAIDController::claimDevice);
  EXPECT_EQ(it->refreshVendorInterfaceCache, &kivLewisburgSATARAIDController::refreshVendorInterfaceCache);
}

TEST(SataRaidClass, ClaimsExactlyTheChipsetSataRaidController) {
  struct Case {
    uint32_t chipset, board;
    bool claimed;
  } const cases[] = {
      {0x28268086, 0x72708086, true},   // C620 (Lewisburg) SATA in RAID mode, any board
      {0x28268086, 0x00000000, true},
      {0x28268086, 0xFFFFFFFF, true},
      {0xA1828086, 0x72708086, false},  // the same SATA controller in AHCI mode
      {0xA1D28086, 0x72708086, false},  // sSATA in AHCI mode
      {0x28278086, 0x72708086, false},
      {0x28268087, 0x72708086, false},
      {0x005D1000, 0x93631000, false},  // MegaRAID: another family of the model table
      {0x028F9005, 0x08049005, false},  // SmartRAID
      {0x00000000, 0x00000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.chipset << " " << c.board);
    std::string pci = kSata;
    kivStorageController* out = reinterpret_cast<kivStorageController*>(0x1);
    EXPECT_EQ(kivLewisburgSATARAIDController::claimDevice(c.chipset, c.board, pci, true, &out),
              c.claimed);
    if (!c.claimed) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_NE(dynamic_cast<kivLewisburgSATARAIDController*>(out), nullptr);
    EXPECT_EQ(out->getFamilyFlags(), KIV_STORAGE_FAMILY_SATA_RAID);
    EXPECT_EQ(out->getChipsetID(), c.chipset);
    EXPECT_EQ(out->getBoardID(), c.board);
    EXPECT_EQ(out->getPciLocation(), kSata);
    EXPECT_TRUE(out->getFoundOnFirstDiscoveryPass());
    EXPECT_TRUE(out->getNewDevice());
    EXPECT_EQ(out->refCount.load(), 1);
    EXPECT_EQ(out->getPortListSize(), 0u);
    kivControllerRelease(out);
  }
  std::string pci = kSsata;
  kivStorageController* out = nullptr;
  ASSERT_TRUE(kivLewisburgSATARAIDController::claimDevice(0x28268086, 0x1, pci, false, &out));
  EXPECT_FALSE(out->getFoundOnFirstDiscoveryPass());
  kivControllerRelease(out);
  EXPECT_NE(kivtest::debugLogOf(*gRoot).find("STOR_LB: Claimed device [0000:00:11.5 0x28268086 0x1]."),
            std::string::npos);
}

// The generic factory offers every SCSI host to the registered classes first: the chipset's RAID
// controller becomes one of this class, with all its hosts; the SmartRAID card stays generic and
// the sSATA controller in AHCI mode is nobody's.
TEST(SataRaidClass, TheGenericFactoryMakesTheChipsetControllerOfThisClass) {
  TestFactory factory;
  Held held;
  ASSERT_EQ(factory.discoverControllers(held.list), 0);
  ASSERT_EQ(held.list.size(), 2u);
  std::map<std::string, IkivStorageController*> byPci;
  for (auto* c : held.list) byPci[c->getPciLocation()] = c;
  ASSERT_EQ(byPci.count(kSata), 1u);
  ASSERT_EQ(byPci.count("0000:3b:00.0"), 1u);
  EXPECT_EQ(byPci.count(kSsata), 0u);
  auto* sata = dynamic_cast<kivLewisburgSATARAIDController*>(byPci[kSata]);
  ASSERT_NE(sata, nullptr);
  EXPECT_EQ(sata->getFamilyFlags(), KIV_STORAGE_FAMILY_SATA_RAID);
  EXPECT_EQ(sata->getBoardID(), 0x72708086u);
  // In the order of the directory scan; the class orders them when it takes its inventory.
  const std::vector<std::string> scanned = {"host10", "host11", "host12", "host13",
                                            "host6",  "host7",  "host8",  "host9"};
  std::vector<std::string> hosts;
  for (auto& p : sata->getPortVector()) hosts.push_back(Probe::shortName(p));
  EXPECT_EQ(hosts, scanned);
  EXPECT_EQ(dynamic_cast<kivLewisburgSATARAIDController*>(byPci["0000:3b:00.0"]), nullptr);
  EXPECT_EQ(byPci["0000:3b:00.0"]->getFamilyFlags(), KIV_STORAGE_FAMILY_SMARTRAID);
}

// ---- Firmware version ----

TEST(SataRaidFirmware, FromThePairOfTheControllersPciAddress) {
  kivtest::installFakeMdadm(*gRoot, {"/usr/sbin/mdadm"});
  std::string many;
  for (int i = 1; i <= 11; ++i) {
    char pci[16];
    std::snprintf(pci, sizeof pci, "0000:%02x:00.0", i);
    many += block("6.0." + std::to_string(i), {pci});
  }
  const std::string noPlatform = "";
  struct Case {
    const char* name;
    std::string listing;
    int exitStatus;
    std::string stderrText;
    std::map<std::string, std::string> versions;  // PCI location -> version ("-" none)
  } const cases[] = {
      {"real RST desktop: one platform",
       kivtest::mdadmFixture("real/mdadm_detail_platform_02_ubuntu_forum_rst_sata.txt"), 0, "",
       {{kSata, "14.8.0.2377"}, {kSsata, "-"}}},
      // The VMD block lists three controllers; only its first line is paired with the version.
      {"real VROC workstation: SATA and VMD platforms",
       kivtest::mdadmFixture("real/mdadm_detail_platform_01_dell_precision_vroc_sata_plus_3vmd.txt"),
       0, "",
       {{kSata, "8.0.3.1002"}, {"0000:8d:00.5", "8.0.3.1002"}, {"0000:6f:00.5", "-"},
        {"0000:51:00.5", "-"}}},
      {"Lewisburg: sSATA and SATA, each its own version", kivtest::mdadmFixture("lewisburg-rste.txt"),
       0, "", {{kSsata, "5.4.0.1039"}, {kSata, "5.5.0.1028"}, {"0000:00:1f.2", "-"}}},
      {"no platform: nothing printed", noPlatform, 0, "", {{kSata, "-"}}},
      {"no platform: an error and status 2", noPlatform, 2,
       "mdadm: imsm capabilities not found for controller: /sys/devices/pci0000:00/0000:00:17.0\n",
       {{kSata, "-"}}},
      // Judged by what it printed, not by its status.
      {"a listing and status 1", kivtest::mdadmFixture("lewisburg-rste.txt"), 1, "",
       {{kSata, "5.5.0.1028"}}},
      // A version waits for the next controller line: the block without one gives its version to
      // the next block's controller, whose own version line is passed over.
      {"a version without its controller",
       "       Platform : Intel(R) Rapid Storage Technology enterprise\n"
       "        Version : 5.3.0.1052\n\n" +
           block("5.5.0.1028", {"0000:00:17.0"}) + block("5.4.0.1039", {"0000:00:11.5"}),
       0, "", {{kSata, "5.3.0.1052"}, {kSsata, "5.4.0.1039"}}},
      {"a controller before any version",
       " I/O Controller : /sys/devices/pci0000:00/0000:00:11.5 (SATA)\n" +
           block("5.5.0.1028", {"0000:00:17.0"}),
       0, "", {{kSata, "5.5.0.1028"}, {kSsata, "-"}}},
      {"eleven pairs: ten are kept", many, 0, "",
       {{"0000:01:00.0", "6.0.1"}, {"0000:0a:00.0", "6.0.10"}, {"0000:0b:00.0", "-"}}},
      {"an empty version", block("", {"0000:00:17.0"}), 0, "", {{kSata, "-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivLewisburgSATARAIDController::resetProcessWideState();
    kivtest::setMdadmListing(*gRoot, c.listing);
    kivtest::setMdadmExitStatus(*gRoot, c.exitStatus);
    kivtest::setMdadmStderr(*gRoot, c.stderrText);
    for (const auto& v : c.versions) {
      SCOPED_TRACE(v.first);
      bool none = false;
      const std::string firmware = firmwareOf(v.first, &none);
      if (v.second == "-") {
        EXPECT_TRUE(none) << firmware;
      } else {
        EXPECT_FALSE(none);
        EXPECT_EQ(firmware, v.second);
      }
    }
  }
  kivtest::setMdadmExitStatus(*gRoot, 0);
  kivtest::setMdadmStderr(*gRoot, "");
  // The cache holds the empty version text; only the heap copy is withheld.
  const char* cached = getMdadmPlatformFirmwareVersion(kSata);
  ASSERT_NE(cached, nullptr);
  EXPECT_STREQ(cached, "");
  EXPECT_EQ(getMdadmPlatformFirmwareVersion(""), nullptr);
}

TEST(SataRaidFirmware, MdadmRunsOncePerProcessAndOnlyItsMarkerLinesAreKept) {
  kivtest::installFakeMdadm(*gRoot, {"/usr/sbin/mdadm", "/sbin/mdadm"});
  kivtest::setMdadmExitStatus(*gRoot, 0);
  kivtest::setMdadmListing(*gRoot, kivtest::mdadmFixture("lewisburg-rste.txt"));
  kivLewisburgSATARAIDController::resetProcessWideState();
  kivtest::clearMdadmCalls(*gRoot);
  EXPECT_EQ(firmwareOf(kSata), "5.5.0.1028");
  EXPECT_EQ(firmwareOf(kSsata), "5.4.0.1039");
  EXPECT_EQ(firmwareOf(kSata), "5.5.0.1028");
  // Run once, by absolute path inside the root, with its one option.
  EXPECT_EQ(kivtest::mdadmCalls(*gRoot),
            std::vector<std::string>{gRoot->path("/usr/sbin/mdadm") + " --detail-platform"});
  // A new listing is not seen: the answer is the process's.
  kivtest::setMdadmListing(*gRoot, block("9.9.9.9", {"0000:00:17.0"}));
  EXPECT_EQ(firmwareOf(kSata), "5.5.0.1028");
  EXPECT_EQ(kivtest::mdadmCalls(*gRoot).size(), 1u);
  // What the lookup kept of the listing: the version and controller lines, not the ports (whose
  // drive names mdadm does not choose).
  const std::string debug = kivtest::debugLogOf(*gRoot);
  const std::string kept = "mdadm output:\n        Version : 5.4.0.1039\n"
                           " I/O Controller : /sys/devices/pci0000:00/0000:00:11.5 (SATA)\n"
                           "        Version : 5.5.0.1028\n"
                           " I/O Controller : /sys/devices/pci0000:00/0000:00:17.0 (SATA)\n\n";
  EXPECT_NE(debug.find(kept), std::string::npos) << debug;

  kivLewisburgSATARAIDController::resetProcessWideState();
  EXPECT_EQ(firmwareOf(kSata), "9.9.9.9");
  EXPECT_EQ(kivtest::mdadmCalls(*gRoot).size(), 2u);
}

TEST(SataRaidFirmware, WhereMdadmIsLookedFor) {
  kivtest::setMdadmExitStatus(*gRoot, 0);
  kivtest::setMdadmListing(*gRoot, kivtest::mdadmFixture("lewisburg-rste.txt"));
  struct Case {
    const char* name;
    std::map<std::string, int> installed;  // path -> mode
    std::string ran;                       // "" none
  } const cases[] = {
      {"both", {{"/usr/sbin/mdadm", 0755}, {"/sbin/mdadm", 0755}}, "/usr/sbin/mdadm"},
      {"/sbin only", {{"/sbin/mdadm", 0755}}, "/sbin/mdadm"},
      {"/usr/sbin not executable", {{"/usr/sbin/mdadm", 0644}, {"/sbin/mdadm", 0755}}, "/sbin/mdadm"},
      {"none", {}, ""},
      {"none executable", {{"/usr/sbin/mdadm", 0644}, {"/sbin/mdadm", 0600}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::removeFakeMdadm(*gRoot, "/usr/sbin/mdadm");
    kivtest::removeFakeMdadm(*gRoot, "/sbin/mdadm");
    for (const auto& p : c.installed) kivtest::installFakeMdadm(*gRoot, {p.first}, p.second);
    kivtest::clearMdadmCalls(*gRoot);
    kivLewisburgSATARAIDController::resetProcessWideState();
    const size_t notFoundBefore =
        count(kivtest::debugLogOf(*gRoot), "STOR_LB: Unable to find mdadm at standard locations.");
    bool none = false;
    const std::string firmware = firmwareOf(kSata, &none);
    if (c.ran.empty()) {
      EXPECT_TRUE(none);
      EXPECT_TRUE(kivtest::mdadmCalls(*gRoot).empty());
      EXPECT_EQ(count(kivtest::debugLogOf(*gRoot), "STOR_LB: Unable to find mdadm at standard locations."),
                notFoundBefore + 1);
      // Not looked for again in this process, even once it is there.
      kivtest::installFakeMdadm(*gRoot, {"/usr/sbin/mdadm"});
      EXPECT_EQ(firmwareOf(kSata, &none), "");
      EXPECT_TRUE(none);
      EXPECT_TRUE(kivtest::mdadmCalls(*gRoot).empty());
    } else {
      EXPECT_EQ(firmware, "5.5.0.1028");
      EXPECT_EQ(kivtest::mdadmCalls(*gRoot),
                std::vector<std::string>{gRoot->path(c.ran) + " --detail-platform"});
    }
  }
}

// A program that cannot be started leaves the answer open: the next lookup tries again.
TEST(SataRaidFirmware, AProgramThatCannotBeStartedIsTriedAgain) {
  kivtest::removeFakeMdadm(*gRoot, "/sbin/mdadm");
  gRoot->write("/usr/sbin/mdadm", "#!/nonexistent/interpreter\n", 0755);
  kivtest::setMdadmListing(*gRoot, kivtest::mdadmFixture("lewisburg-rste.txt"));
  kivLewisburgSATARAIDController::resetProcessWideState();
  bool none = false;
  firmwareOf(kSata, &none);
  EXPECT_TRUE(none);
  EXPECT_NE(kivtest::mainLogOf(*gRoot).find("STOR_LB: Could not start /usr/sbin/mdadm --detail-platform: 2"),
            std::string::npos)
      << kivtest::mainLogOf(*gRoot);
  kivtest::installFakeMdadm(*gRoot, {"/usr/sbin/mdadm"});
  kivtest::clearMdadmCalls(*gRoot);
  EXPECT_EQ(firmwareOf(kSata), "5.5.0.1028");
  EXPECT_EQ(kivtest::mdadmCalls(*gRoot).size(), 1u);
}

// The listing is filtered here: no grep and no shell see it, so nothing in it is run.
TEST(SataRaidFirmware, NoShellAndNoGrep) {
  kivtest::installFakeMdadm(*gRoot, {"/usr/sbin/mdadm"});
  const std::string bin = gRoot->path("/sim/trap");
  const std::string marker = gRoot->path("/sim/trap/ran");
  // (Not bash: the stand-in itself runs on it.)
  for (const char* tool : {"grep", "sh"})
    kivtest::writeFile(bin + "/" + tool, "#!/bin/sh\necho \"$0 $*\" >>" + marker + "\n", 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  // A drive whose name reads as shell text, and a version that does.
  kivtest::setMdadmListing(
      *gRoot, "        Version : 5.5$(touch " + marker + ")`touch " + marker + "`\n"
              " I/O Controller : /sys/devices/pci0000:00/0000:00:17.0 (SATA)\n"
              "          Port0 : /dev/sda (X\"; touch " + marker + "; \")\n");
  kivLewisburgSATARAIDController::resetProcessWideState();
  EXPECT_EQ(firmwareOf(kSata), "5.5$(touch " + marker + ")`touch " + marker + "`");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(gRoot->exists("/sim/trap/ran")) << gRoot->read("/sim/trap/ran");
}

// ---- Ports ----

TEST(SataRaidPorts, OrderedByHostNumberAndCutByPlatform) {
  struct Case {
    const char* name;
    std::string family;
    std::vector<std::string> hosts;     // as the factory scanned them
    std::vector<std::string> expected;  // paths and records after the first status computation
  } const cases[] = {
      {"unrecognised: no limit", "", {"host10", "host2", "host3"}, {"host2", "host3", "host10"}},
      {"JQ: six of eight", kJQ,
       {"host0", "host1", "host10", "host11", "host2", "host3"},
       {"host0", "host1", "host2", "host3", "host10", "host11"}},
      {"JQ: ten, eight kept", kJQ,
       {"host0", "host1", "host10", "host11", "host2", "host3", "host4", "host5", "host6", "host7"},
       {"host0", "host1", "host2", "host3", "host4", "host5", "host6", "host7"}},
      {"WUTA (second variant): six, the four lowest kept", kWUTA2,
       {"host10", "host11", "host6", "host7", "host8", "host9"},
       {"host6", "host7", "host8", "host9"}},
      {"WUTA (first variant)", kWUTA1, {"host3", "host12", "host1", "host7", "host2"},
       {"host1", "host2", "host3", "host7"}},
      {"WUTA: fewer ports than supported", kWUTA1, {"host5", "host4"}, {"host4", "host5"}},
      {"no ports", kJQ, {}, {}},
      // The factory only makes paths that end in a host number; others go last, as they came.
      {"paths without a host number", "",
       {"/sys/class/scsi_host/x", "host9", "/sys/class/scsi_host/host", "host1"},
       {"host1", "host9", "x", "host"}},
      {"without a number, on WUTA", kWUTA2,
       {"/sys/class/scsi_host/x", "host9", "host8", "/sys/class/scsi_host/y", "host1", "host2",
        "host3"},
       {"host1", "host2", "host3", "host8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFamily(c.family);
    Probe probe;
    probe.setPorts(c.hosts);
    EXPECT_EQ(probe.computeControllerStatus(), 0);
    EXPECT_TRUE(probe.isPortListNormalized);
    EXPECT_EQ(probe.pathHosts(), c.expected);
    EXPECT_EQ(probe.recordHosts(), c.expected);
    // Every kept port runs: the controller with them.
    EXPECT_EQ(probe.inventory.getState(), KIV_RESOURCE_STATE_RUNNING);
    EXPECT_EQ(probe.inventory.getHealth(), KIV_RESOURCE_HEALTH_OK);
    EXPECT_EQ(probe.inventory.getEventInfoString(),
              "All ports of the Intel SATA RAID controller are now online.");
  }
}

TEST(SataRaidPorts, OrderedOncePerDiscovery) {
  setFamily(kWUTA1);
  Probe probe;
  probe.setPorts({"host3", "host1"});
  probe.computeControllerStatus();
  EXPECT_EQ(probe.pathHosts(), (std::vector<std::string>{"host1", "host3"}));
  // Later computations (poll, removal) leave the lists as they are.
  std::string extra = "/sys/class/scsi_host/host0";
  probe.addPort(extra);
  probe.computeControllerStatus();
  EXPECT_EQ(probe.pathHosts(), (std::vector<std::string>{"host1", "host3", "host0"}));
  // The records and the paths are ordered each by its own names, whatever order each came in.
  probe.setPorts({"host4", "host2", "host6"});
  std::vector<kivStorageControllerPortInfo> records = probe.inventory.getControllerPortVector();
  std::reverse(records.begin(), records.end());
  probe.inventory.clearControllerPortList();
  for (auto& r : records) probe.inventory.addControllerPort(r);
  probe.isPortListNormalized = false;
  probe.computeControllerStatus();
  EXPECT_EQ(probe.pathHosts(), (std::vector<std::string>{"host2", "host4", "host6"}));
  EXPECT_EQ(probe.recordHosts(), (std::vector<std::string>{"host2", "host4", "host6"}));
}

// std::sort needs a strict weak ordering: a path without a host number is equivalent to every
// other such path and ordered after all numbered ones, so equivalence stays transitive (a rule that
// made it incomparable to every path would make host2 ~ x ~ host10 while host2 < host10).
TEST(SataRaidPorts, TheOrderIsAStrictWeakOrdering) {
  const std::vector<std::string> paths = {
      "/sys/class/scsi_host/host2",  "/sys/class/scsi_host/host10", "/sys/class/scsi_host/host",
      "/sys/class/scsi_host/x",      "/sys/class/scsi_host/host02", "/sys/class/scsi_host/host-1",
      "",                            "/host7/host1",                "/sys/class/scsi_host/host7"};
  auto less = kivLewisburgSATARAIDController::compareHostNumber;
  auto equivalent = [&](const std::string& a, const std::string& b) { return !less(a, b) && !less(b, a); };
  for (const auto& a : paths) {
    EXPECT_FALSE(less(a, a)) << a;
    for (const auto& b : paths) {
      if (less(a, b)) {
        EXPECT_FALSE(less(b, a)) << a << " " << b;
      }
      for (const auto& c : paths) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " " << b << " " << c;
        }
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
  EXPECT_TRUE(less("/sys/class/scsi_host/host2", "/sys/class/scsi_host/host10"));
  EXPECT_TRUE(less("/sys/class/scsi_host/host10", "/sys/class/scsi_host/x"));
  EXPECT_TRUE(equivalent("/sys/class/scsi_host/host2", "/sys/class/scsi_host/host02"));
  // The first "/host" counts.
  EXPECT_TRUE(less("/sys/class/scsi_host/host2", "/host7/host1"));
}

// ---- Drive slots ----

TEST(SataRaidSlots, FromAtaPortNumbersByPlatform) {
  struct Case {
    const char* name;
    std::vector<int> portAta;  // ATA port numbers of the port records, in port order
    int driveAta;
    std::map<std::string, int> slotByFamily;  // family -> slot
  } const cases[] = {
      {"ports 4-7, drive on 6", {4, 5, 6, 7}, 6, {{kJQ, 3}, {kWUTA1, 2}, {kWUTA2, 2}, {"", -1}}},
      {"the first port", {4, 5, 6, 7}, 4, {{kJQ, 1}, {kWUTA2, 0}, {"1590PID09090002", -1}}},
      {"ports in another order", {7, 5, 4, 6}, 7, {{kJQ, 4}, {kWUTA1, 3}}},
      {"the chipset's second controller", {9, 10, 11, 12, 13, 14}, 14, {{kJQ, 6}, {kWUTA1, 5}}},
      {"no port with the drive's number", {4, 5, 6, 7}, 9, {{kJQ, -1}, {kWUTA1, -1}}},
      {"no ports", {}, 4, {{kJQ, -1}}},
      {"the drive's number unknown", {4, 5}, -1, {{kJQ, -1}, {kWUTA1, -1}}},
      // A port whose number could not be read numbers nothing, wherever it stands.
      {"a port of unknown number", {4, -1, 5, 6}, 6, {{kJQ, 3}, {kWUTA2, 2}}},
      {"unknown numbers only", {-1, -1}, -1, {{kJQ, -1}}},
      // Nor does an unknown number match an unknown number.
      {"the drive's and a port's number unknown", {-1, 0, 1}, -1, {{kJQ, -1}, {kWUTA2, -1}}},
  };
  for (const Case& c : cases) {
    for (const auto& f : c.slotByFamily) {
      SCOPED_TRACE(std::string(c.name) + " / family " + f.first);
      setFamily(f.first);
      Probe probe;
      std::vector<std::string> hosts;
      for (size_t i = 0; i < c.portAta.size(); ++i) hosts.push_back("host" + std::to_string(i));
      probe.setPorts(hosts, c.portAta);
      kivDiskInfo disk;
      disk.setSerialNumber("BTYF82320A1S480BGN");
      disk.setOSSCSILink("3:0:0:0");
      disk.setATADeviceNumber(c.driveAta);
      disk.setSlot("7");
      EXPECT_EQ(probe.getDiskSlotNumberFromATADeviceNumber(disk), f.second);
      EXPECT_EQ(probe.discoverPhysicalDiskSlotNumber(disk), f.second < 0 ? -1 : 0);
      EXPECT_EQ(disk.getSlot(), std::to_string(f.second));
    }
  }
  const std::string debug = kivtest::debugLogOf(*gRoot);
  EXPECT_NE(debug.find("STOR_LB: Disk BTYF82320A1S480BGN found @ Offset [2]; (ATA device number: [6]; "
                       "ATA device base: [4])"),
            std::string::npos);
  EXPECT_NE(debug.find("STOR_LB: Unable to determine disk slot # from ATA device numbers. "
                       "(BTYF82320A1S480BGN, , 3:0:0:0, 9, 4)"),
            std::string::npos);
  EXPECT_NE(debug.find("STOR_LB: Unable to determine disk slot # from ATA device numbers. "
                       "(BTYF82320A1S480BGN, , 3:0:0:0, 4, -1)"),
            std::string::npos);
}

// A drive on each of the chipset's eight ports (ATA ports 7 to 14, hosts scanned host10 first),
// after the ports were ordered and cut for the platform.
TEST(SataRaidSlots, ADriveOnEachPortByPlatform) {
  struct Case {
    const char* family;
    std::vector<int> slots;  // of the drives on ATA ports 7 to 14
  } const cases[] = {
      {kJQ, {1, 2, 3, 4, 5, 6, 7, 8}},
      {kWUTA1, {0, 1, 2, 3, -1, -1, -1, -1}},  // ports past the fourth are cut
      {"", {-1, -1, -1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    setFamily(c.family);
    Probe probe;
    probe.setPorts({"host10", "host11", "host12", "host13", "host6", "host7", "host8", "host9"},
                   {11, 12, 13, 14, 7, 8, 9, 10});
    probe.computeControllerStatus();
    std::vector<int> slots;
    for (int ata = 7; ata <= 14; ++ata) {
      kivDiskInfo disk;
      disk.setATADeviceNumber(ata);
      probe.discoverPhysicalDiskSlotNumber(disk);
      slots.push_back(std::stoi(disk.getSlot()));
    }
    EXPECT_EQ(slots, c.slots);
  }
}

// ---- Controller texts and the platform's port count ----

TEST(SataRaidEvents, ControllerEventTexts) {
  auto offline = [](size_t down, size_t of) {
    return "At least " + std::to_string(down) + " of " + std::to_string(of) +
           " ports of the Intel SATA RAID controller have gone offline or will be removed from the "
           "system, or have been in recovery state for >= 60 seconds.";
  };
  const std::string online = "All ports of the Intel SATA RAID controller are now online.";
  struct Case {
    std::string family;
    size_t ports;
    STORAGE_EVENT_INFO_TYPE type;
    std::string text;
  } const cases[] = {
      {kJQ, 2, STORAGE_EVENT_INFO_PORTS_OFFLINE, offline(7, 8)},
      {kJQ, 0, STORAGE_EVENT_INFO_PORTS_OFFLINE, offline(7, 8)},
      {kWUTA1, 6, STORAGE_EVENT_INFO_PORTS_OFFLINE, offline(3, 4)},
      {kWUTA2, 1, STORAGE_EVENT_INFO_PORTS_OFFLINE, offline(3, 4)},
      {"", 3, STORAGE_EVENT_INFO_PORTS_OFFLINE, offline(2, 3)},
      // One port: the generic one-port text; none: no text, never a count of 18446744073709551615.
      {"", 1, STORAGE_EVENT_INFO_PORTS_OFFLINE,
       "The storage controller port has gone offline or will be removed from the system, or has "
       "been in recovery state for >= 60 seconds."},
      {"", 0, STORAGE_EVENT_INFO_PORTS_OFFLINE, ""},
      {kJQ, 2, STORAGE_EVENT_INFO_PORTS_ONLINE, online},
      {"", 0, STORAGE_EVENT_INFO_PORTS_ONLINE, online},
      {kJQ, 2, STORAGE_EVENT_INFO_NONE, ""},
      {kJQ, 2, static_cast<STORAGE_EVENT_INFO_TYPE>(7), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "family " << c.family << ", " << c.ports << " ports, type "
                                      << c.type);
    setFamily(c.family);
    Probe probe;
    std::vector<std::string> hosts;
    for (size_t i = 0; i < c.ports; ++i) hosts.push_back("host" + std::to_string(i));
    probe.setPorts(hosts);
    EXPECT_EQ(probe.formatControllerEventInfoString(c.type), c.text);
  }

  // Through the status computation: a JQ controller with one of two ports offline.
  setFamily(kJQ);
  Probe probe;
  probe.setPorts({"host1", "host0"});
  kivStorageControllerPortInfo down = probe.inventory.getControllerPort(0);
  down.setState(KIV_RESOURCE_STATE_OFFLINE);
  probe.inventory.setControllerPort(0, down);
  probe.computeControllerStatus();
  EXPECT_EQ(probe.inventory.getState(), KIV_RESOURCE_STATE_DEGRADED);
  EXPECT_EQ(probe.inventory.getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  EXPECT_EQ(probe.inventory.getEventInfoString(), offline(7, 8));
}

TEST(SataRaidPorts, UnrecognisedPlatformWarnedOncePerProcess) {
  const std::string warning =
      "STOR_LB: Unable to determine max # supported controller ports due to unrecognized server "
      "model.";
  kivLewisburgSATARAIDController::resetProcessWideState();
  const size_t before = count(kivtest::mainLogOf(*gRoot), warning);
  setFamily(kJQ);
  Probe probe;
  EXPECT_EQ(probe.getMaxSupportedControllerPorts(), 8u);
  setFamily("");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe.getMaxSupportedControllerPorts(), 0u);
  setFamily("1590PID0808010");
  EXPECT_EQ(probe.getMaxSupportedControllerPorts(), 0u);
  probe.formatControllerEventInfoString(STORAGE_EVENT_INFO_PORTS_OFFLINE);
  EXPECT_EQ(count(kivtest::mainLogOf(*gRoot), warning), before + 1);
  kivLewisburgSATARAIDController::resetProcessWideState();
  EXPECT_EQ(probe.getMaxSupportedControllerPorts(), 0u);
  EXPECT_EQ(count(kivtest::mainLogOf(*gRoot), warning), before + 2);
}

// ---- The controller record ----

// A discovery on the chipset fixture: the generic record with the firmware from mdadm and the
// ports ordered and cut; only the caller's copy says "SATA".
TEST(SataRaidInventory, DiscoverInventory) {
  kivtest::removeFakeMdadm(*gRoot, "/sbin/mdadm");
  kivtest::installFakeMdadm(*gRoot, {"/usr/sbin/mdadm"});
  kivtest::setMdadmExitStatus(*gRoot, 0);
  kivtest::setMdadmListing(*gRoot, kivtest::mdadmFixture("lewisburg-rste.txt"));
  kivLewisburgSATARAIDController::resetProcessWideState();
  kivtest::clearMdadmCalls(*gRoot);
  struct Case {
    const char* family;
    std::vector<std::string> hosts;
    std::vector<int> ata;
  } const cases[] = {
      {kJQ, {"host6", "host7", "host8", "host9", "host10", "host11", "host12", "host13"},
       {7, 8, 9, 10, 11, 12, 13, 14}},
      {kWUTA2, {"host6", "host7", "host8", "host9"}, {7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    setFamily(c.family);
    TestFactory factory;
    Held held;
    ASSERT_EQ(factory.discoverControllers(held.list), 0);
    IkivStorageController* sata = nullptr;
    for (auto* h : held.list)
      if (h->getPciLocation() == kSata) sata = h;
    ASSERT_NE(sata, nullptr);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      if (round == 1) {
        // The next discovery refills the paths in scan order; the inventory orders them again.
        Held again;
        ASSERT_EQ(factory.discoverControllers(again.list), 0);
        EXPECT_EQ(sata->getPortListSize(), 8u);
      }
      kivStorageControllerInfo record;
      EXPECT_EQ(sata->discoverInventory(record), 0);
      EXPECT_EQ(record.getProtocol(), "SATA");
      EXPECT_EQ(sata->getInventory().getProtocol(), "SAS/SATA");
      EXPECT_EQ(record.getFirmwareVersion(), "5.5.0.1028");
      EXPECT_EQ(record.getModel(), "Intel C600/X79 series chipset SATA RAID Controller");
      EXPECT_EQ(record.getChipsetID(), 0x28268086u);
      EXPECT_EQ(record.getPhysicalLocation(), "0000000000001700");
      EXPECT_EQ(record.getDescription(), "PCI 0000:00:17.0");
      EXPECT_EQ(record.getState(), KIV_RESOURCE_STATE_RUNNING);
      EXPECT_EQ(record.getEventInfoString(), "All ports of the Intel SATA RAID controller are now online.");
      std::vector<std::string> hosts, paths;
      std::vector<int> ata;
      for (auto& p : record.getControllerPortVector()) {
        hosts.push_back(Probe::shortName(p.getOSInstanceName()));
        ata.push_back(p.getATADeviceNumber());
        EXPECT_EQ(p.getDriverName(), "ahci");
      }
      for (auto& p : sata->getPortVector()) paths.push_back(Probe::shortName(p));
      EXPECT_EQ(hosts, c.hosts);
      EXPECT_EQ(paths, c.hosts);
      EXPECT_EQ(ata, c.ata);
    }
  }
  EXPECT_EQ(kivtest::mdadmCalls(*gRoot).size(), 1u);
}
