// Platform family and GeoID map from SMBIOS device files written by sim/smbiosgen from the fixtures
// of every family. The family, the map and the split expression are set once per process, so each
// fixture runs in a child process inside a scratch root that the parent prepared.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kivPath.h"
#include "kivSmbios.h"
#include "physloc_test_util.h"

using namespace physloctest;
using Parts = std::vector<std::string>;

namespace {

using kivtest::writeFileLogConfig;
using kivtest::mainLogOf;
using kivtest::debugLogOf;

struct FixtureCase {
  std::string fixture;  // sim/fixtures/smbios/NAME.txt, optionally "+edge" for the records below
  std::string family;
  std::map<std::string, std::string> map;       // the whole GeoID map
  std::map<std::string, Parts> split;           // getGeoIDInfo of some addresses
};

const std::vector<FixtureCase>& fixtureCases() {
  static const std::vector<FixtureCase> cases = {
      {"jq.txt",
       "1590PID09090001",
       {{"0000:17:00.0", "r001u01p0i01"},
        {"0000:3b:00.0", "r001u01p0i02"},
        {"0000:24:00.0", "r001u01p0i03"},
        {"0000:5d:00.0", "r001u01p0i04"},
        {"ffff:ff:1f.7", "r001u01p0i05"},  // empty slot without an address
        {"0000:d8:00.0", "r001u01p0i06"},
        {"0000:c3:00.0", "r001u01p0i00"},
        {"0000:c3:00.1", "r001u01p0i00"},
        {"0000:00:17.0", "r001u01p0i00"},
        {"0000:03:00.0", ""}},  // "Onboard VGA" holds no GeoID
       {{"0000:3b:00.0", {"001", "01", "0", "02"}},
        {"0000:c3:00.1", {"001", "01", "0", "00"}},
        {"0000:03:00.0", {}},
        {"0000:99:00.0", {}}}},
      {"wuta-0101.txt",
       "1590PID08080101",
       {{"0000:17:00.0", "r001i01s01"},
        {"0000:3b:00.0", "r001i01s02"},
        {"0000:24:00.0", "r001i01s03"},
        {"ffff:ff:1f.7", "r001i01s04"},
        {"0000:c3:00.0", "r001i01s00"},  // ten characters after the first blank
        {"0000:c3:00.1", "r001i01s00"},
        {"0000:00:17.0", "r001i01s00"},
        {"0000:03:00.0", "VGA"}},
       {{"0000:24:00.0", {"001", "01", "03"}},
        {"0000:c3:00.0", {"001", "01", "00"}},
        {"0000:03:00.0", {}},
        {"0000:99:00.0", {}}}},
      {"wuta-0102.txt",
       "1590PID08080102",
       {{"0000:17:00.0", "r001i01s01"},
        {"0000:3b:00.0", "r001i01s02"},
        {"0000:24:00.0", "r001i01s03"},
        {"0000:5d:00.0", "r001i01s04"},
        {"0000:ae:00.0", "r001i01s05"},
        {"0000:d8:00.0", "r001i01s06"},
        {"0000:c3:00.0", "r001i01s00"},
        {"0000:c3:00.1", "r001i01s00"},
        {"0000:00:17.0", "r001i01s00"},
        {"0000:03:00.0", "VGA"}},
       {{"0000:d8:00.0", {"001", "01", "06"}}, {"0000:99:00.0", {}}}},
      // Edge designations appended to the JQ fixture.
      {"jq+edge",
       "1590PID09090001",
       {{"0000:17:00.0", "r001u01p0i01"},
        {"0000:3b:00.0", "r001u01p0i02"},
        {"0000:24:00.0", "r001u01p0i03"},
        {"0000:5d:00.0", "r001u01p0i04"},
        {"ffff:ff:1f.7", "r001u01p0i05"},
        {"0000:d8:00.0", "r001u01p0i06"},
        {"0000:c3:00.0", "r001u01p0i00"},
        {"0000:c3:00.1", "r001u01p0i00"},
        {"0000:00:17.0", "r001u01p0i00"},
        {"0000:03:00.0", ""},
        {"0000:70:00.0", ""},              // r001u02p3i04b is no word of its own
        {"0000:72:00.0", "r300u01p0i08"},  // splits; the encoder refuses 300 later
        {"0000:71:00.0", "r001u02p3i04"}}, // between blanks, text behind it
       {{"0000:71:00.0", {"001", "02", "3", "04"}}, {"0000:72:00.0", {"300", "01", "0", "08"}},
        {"0000:70:00.0", {}}}},
      // Edge designations appended to the first WUTA fixture.
      {"wuta-0101+edge",
       "1590PID08080101",
       {{"0000:17:00.0", "r001i01s09"},  // the on-board record after the slot wins
        {"0000:3b:00.0", "r001i01s02"},
        {"0000:24:00.0", "r001i01s03"},
        {"ffff:ff:1f.7", "r001i01s04"},
        {"0000:60:00.0", "1 r001i02s03"},  // two blanks: all after the first one
        {"0000:61:00.0", "r001i01s07"},    // no blank: taken whole
        {"0000:00:00.0", "r001i01s08"},    // too short to carry an address
        {"0000:c3:00.0", "r001i01s00"},
        {"0000:c3:00.1", "r001i01s00"},
        {"0000:00:17.0", "r001i01s00"},
        {"0000:03:00.0", "VGA"},
        {"0000:62:00.0", "r001i02s00"}},
       {{"0000:60:00.0", {}}, {"0000:61:00.0", {"001", "01", "07"}},
        {"0000:17:00.0", {"001", "01", "09"}}}},
      {"unknown.txt",
       "1590PID07070001",
       {{"0000:17:00.0", "r001u01p0i01"},
        {"0000:3b:00.0", ""},
        {"ffff:ff:1f.7", ""},
        {"0000:c3:00.0", ""},
        {"0000:c3:00.1", ""}},
       {{"0000:17:00.0", {}}, {"0000:3b:00.0", {}}, {"0000:99:00.0", {}}}},
  };
  return cases;
}

const FixtureCase* caseOf(const std::string& fixture) {
  for (const auto& c : fixtureCases())
    if (c.fixture == fixture) return &c;
  return nullptr;
}

const char* kJQEdge =
    "slot designation=\"PCIe Slot 7 r001u02p3i04b\" bus=0x70\n"
    "slot designation=\"PCIe Slot 8 r300u01p0i08\" bus=0x72\n"
    "onboard designation=\"LAN r001u02p3i04 x\" bus=0x71\n";
const char* kWUTAEdge =
    "slot designation=\"Slot 1 r001i02s03\" bus=0x60\n"
    "slot designation=\"r001i01s07\" bus=0x61\n"
    "slot designation=\"SLOT8 r001i01s08\" length=13\n"
    "onboard designation=\"NIC r001i02s00 extra\" bus=0x62\n"
    "onboard designation=\"LAN9 r001i01s09\" bus=0x17\n";

// Writes the SMBIOS device of the scratch root from a fixture, with the edge records when asked.
void writeDevice(const kivtest::ScratchRoot& root, const std::string& fixture) {
  std::string name = fixture.substr(0, fixture.find_first_of(".+"));
  std::string text = kivtest::smbiosFixture(name);
  // The edge records go before the end-of-table structure.
  if (fixture.find("+edge") != std::string::npos) {
    size_t end = text.find("\nend ");
    ASSERT_NE(end, std::string::npos);
    text.insert(end + 1, name == "jq" ? kJQEdge : kWUTAEdge);
  }
  ASSERT_NO_THROW(kivtest::writeSmbiosDevice(root, text));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TEST(GeoIDMapChild, DISABLED_FromFixture) {
  if (!isChild()) GTEST_SKIP();
  const FixtureCase* c = caseOf(env("KIV_TEST_FIXTURE"));
  ASSERT_NE(c, nullptr);
  kivUtils utils;
  utils.initializeSMBIOS();
  EXPECT_TRUE(kivUtils::smbiosVmwareInit);
  EXPECT_EQ(utils.getPlatformFamily(), c->family);
  utils.initGeoIDMap();
  EXPECT_EQ(kivUtils::geoIDMap, c->map);
  for (const auto& e : c->map) EXPECT_EQ(utils.getGeoIDStr(e.first), e.second) << e.first;
  EXPECT_EQ(utils.getGeoIDStr("0000:99:00.0"), "NotAvailable");
  EXPECT_EQ(utils.getGeoIDStr("0000:3B:00.0"), "NotAvailable");  // keys are lower case
  for (const auto& s : c->split) EXPECT_EQ(utils.getGeoIDInfo(s.first), s.second) << s.first;
  EXPECT_TRUE(utils.getGeoIDInfo("0000:99:00.0").empty());

  // The map closed the table; the family stays as read, and smbiosVmwareInit keeps its value.
  void* records = nullptr;
  EXPECT_EQ(getSmbiosRecordsByType(1, &records, nullptr), -1);
  EXPECT_EQ(utils.getPlatformFamily(), c->family);
  EXPECT_TRUE(kivUtils::smbiosVmwareInit);
}

TEST(GeoIDMap, FromEveryFamilyFixture) {
  for (const auto& c : fixtureCases()) {
    SCOPED_TRACE(c.fixture);
    kivtest::ScratchRoot root;
    writeFileLogConfig(root);
    writeDevice(root, c.fixture);
    expectChildPassed(kivtest::runSelf("GeoIDMapChild.DISABLED_FromFixture",
                                       {kChildEnv, "KIV_TEST_FIXTURE=" + c.fixture}));
    std::string main = mainLogOf(root), debug = debugLogOf(root);
    EXPECT_NE(debug.find("KIV_UTILS: platformFamily is " + c.family), std::string::npos) << debug;
    EXPECT_NE(debug.find("KIV_UTILS: -----Printing GEoID PCIe location map-----"),
              std::string::npos);
    EXPECT_NE(debug.find("KIV_UTILS: GeoID not available for PCI address [0000:99:00.0]."),
              std::string::npos);
    if (c.fixture == "unknown.txt") {
      // Two look-ups of a stored GeoID, two warnings: nothing is remembered for an unknown family.
      EXPECT_EQ(countOf(main, "Unknown or unsupported platform type."), 2u) << main;
      EXPECT_NE(main.find("Failed to decode GeoID [r001u01p0i01]: Unknown or unsupported "
                          "platform type."),
                std::string::npos);
    } else {
      EXPECT_EQ(main.find("Unknown or unsupported"), std::string::npos) << main;
    }
    if (c.fixture == "jq.txt") {
      EXPECT_NE(debug.find("KIV_UTILS: 0000:3b:00.0       r001u01p0i02"), std::string::npos);
    }
  }
}

// Without an SMBIOS device: no family, an empty map, and the warnings say why.
TEST(GeoIDMapChild, DISABLED_NoSmbios) {
  if (!isChild()) GTEST_SKIP();
  kivUtils utils;
  utils.initializeSMBIOS();
  EXPECT_FALSE(kivUtils::smbiosVmwareInit);
  EXPECT_EQ(utils.getPlatformFamily(), "");
  utils.initGeoIDMap();
  EXPECT_TRUE(kivUtils::geoIDMap.empty());
  EXPECT_EQ(utils.getGeoIDStr("0000:3b:00.0"), "NotAvailable");
  EXPECT_TRUE(utils.getGeoIDInfo("0000:3b:00.0").empty());
}

TEST(GeoIDMap, WithoutSmbiosDevice) {
  kivtest::ScratchRoot root;
  writeFileLogConfig(root);
  expectChildPassed(kivtest::runSelf("GeoIDMapChild.DISABLED_NoSmbios", {kChildEnv}));
  std::string main = mainLogOf(root), debug = debugLogOf(root);
  EXPECT_NE(main.find("SMBIOS could not be initialized hence geoId will not be populated"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("Unable to fetch SMBIOS record, so could not populate GeoID values"),
            std::string::npos);
  EXPECT_NE(debug.find("Error starting SMBIOS table, Error : 2 , Reason : No such file or "
                       "directory"),
            std::string::npos)
      << debug;
  EXPECT_EQ(countOf(debug, "KIV_UTILS: -----Printing GEoID PCIe location map-----"), 1u);
}

// Lock order geoIDSplitMutex > platformFamilyMutex > smbiosMutex: the first getGeoIDInfo holds the
// split lock while it reads the family, and the family holds its lock while it reads the table.
TEST(GeoIDMapChild, DISABLED_LockOrder) {
  if (!isChild()) GTEST_SKIP();
  kivUtils utils;
  utils.initializeSMBIOS();
  ASSERT_TRUE(kivUtils::smbiosVmwareInit);
  setGeoIDs({{"0000:3b:00.0", "r001u02p3i04"}});

  auto heldByOther = [](auto tryLock, auto unlock) {
    for (int i = 0; i < 2000; ++i) {
      if (!tryLock()) return true;
      unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  auto splitHeld = [&] {
    return heldByOther([] { return kivUtils::geoIDSplitMutex.try_lock(); },
                       [] { kivUtils::geoIDSplitMutex.unlock(); });
  };

  std::unique_lock<std::mutex> family(kivUtils::platformFamilyMutex);
  pthread_mutex_lock(&smbiosMutex);
  Parts parts;
  std::thread reader([&] { parts = kivUtils().getGeoIDInfo("0000:3b:00.0"); });

  EXPECT_TRUE(splitHeld());  // waits for the family lock with the split lock held
  family.unlock();
  EXPECT_TRUE(heldByOther([] { return kivUtils::platformFamilyMutex.try_lock(); },
                          [] { kivUtils::platformFamilyMutex.unlock(); }));
  EXPECT_TRUE(splitHeld());  // now waits for the SMBIOS lock with both held
  EXPECT_FALSE(kivUtils::platformFamilyCached.load());
  pthread_mutex_unlock(&smbiosMutex);
  reader.join();
  EXPECT_EQ(parts, (Parts{"001", "02", "3", "04"}));
  EXPECT_EQ(utils.getPlatformFamily(), "1590PID09090001");
}

TEST(GeoIDMap, LockOrder) {
  kivtest::ScratchRoot root;
  writeFileLogConfig(root);
  writeDevice(root, "jq.txt");
  expectChildPassed(kivtest::runSelf("GeoIDMapChild.DISABLED_LockOrder", {kChildEnv}));
}

// The designation expression shares nothing and can be tested in this process.
TEST(GeoIDMap, GeoIDFromDesignation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"r001u02p3i04", "r001u02p3i04"},
      {"PCIe Slot 3 r001u02p3i04 x", "r001u02p3i04"},
      {"PCIe Slot 3 r001u02p3i04", "r001u02p3i04"},
      {"r001u02p3i04b", ""},  // not a word of its own
      {"xr001u02p3i04", ""},
      {"Slot r01u02p3i04", ""},
      {"R001U02P3I04", ""},
      {"a r001u02p3i04 b r002u03p4i05", "r001u02p3i04"},  // the first one wins
      {"Slot-r001u02p3i04", "r001u02p3i04"},               // '-' is a word boundary
      {"r001i02s03", ""},
      {"", ""},
  };
  kivUtils utils;
  for (const auto& c : cases) EXPECT_EQ(utils.getGeoIDFromDesignation(c.first), c.second) << c.first;
}
