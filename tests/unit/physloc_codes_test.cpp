// Location codes of the JQ and WUTA physical-location classes, by device kind, through the factory
// and the stand-in libraries of sim/physloc. The stand-in writes the record bytes it was given into
// the code (sim/physloc/physloc_sim.h): KK b4 b5 b8 b11 b13 FF VV, with KK the kind, FF the family
// (09 JQ, 08 WUTA), VV the init argument (02) and EE for a byte the caller left unfilled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivJQPhysLocInterface.h"
#include "kivPhysLocInterface.h"
#include "kivWUTAPhysLocInterface.h"
#include "physloc_test_util.h"

using namespace physloctest;

namespace {

using kivtest::writeFileLogConfig;
using kivtest::debugLogOf;

const std::string NONE = "FFFFFFFFFFFFFFFF";

enum Getter { IO, NET, DRIVE, EXT, BACKPLANE };

struct Case {
  Getter getter;
  std::string address;
  int number;  // bay or box
  std::string code;
};

std::string call(kivPhysLocInterface* pl, const Case& c) {
  switch (c.getter) {
    case IO: return pl->getPhysLocForIOSlot(c.address);
    case NET: return pl->getPhysLocForNetworkAdapter(c.address);
    case DRIVE: return pl->getPhysLocForChassisDriveSlot(c.address, c.number);
    case EXT: return pl->getPhysLocForExternalDrive(c.address);
    case BACKPLANE: return pl->getPhysLocForChassisStorageBackplane(c.address, c.number);
  }
  return "";
}

const char* name(Getter g) {
  static const char* names[] = {"IOSlot", "NetworkAdapter", "ChassisDriveSlot", "ExternalDrive",
                                "ChassisStorageBackplane"};
  return names[g];
}

void runTable(kivPhysLocInterface* pl, const std::vector<Case>& table) {
  for (const Case& c : table)
    EXPECT_EQ(call(pl, c), c.code) << name(c.getter) << "(" << c.address << ", " << c.number << ")";
}

// Addresses that fail the address check, and well-formed ones that are no key of the map.
const std::vector<std::string> kBadAddresses = {"0000:3b:00.10", "000:3b:00.0", "0000-3b-00.0",
                                                "", "0000:3b:00.0 ", "0000:3B:00.0",
                                                "0:3b:00.0001", "0000:99:00.0"};

void refuseEverywhere(kivPhysLocInterface* pl, const std::string& address, int bay, int box) {
  for (Getter g : {IO, NET, DRIVE, EXT, BACKPLANE})
    EXPECT_EQ(call(pl, {g, address, g == DRIVE ? bay : box, NONE}), NONE)
        << name(g) << "(" << address << ")";
}

}  // namespace

// ---- JQ ----

TEST(PhysLocCodesChild, DISABLED_JQ) {
  if (!isChild()) GTEST_SKIP();
  setFamily("1590PID09090001");
  setGeoIDs({
      {"0000:3b:00.0", "r001u02p3i04"},  // RAID controller, slot 4
      {"0000:5e:00.0", "r001u02p3i10"},  // add-in NIC, slot 10
      {"0000:5e:00.1", "r001u02p3i10"},
      {"0000:19:00.0", "r001u02p1i00"},  // on-board NIC ports
      {"0000:19:00.1", "r001u02p1i00"},
      {"0000:d8:00.0", "r300u02p3i05"},  // rack 300 does not fit a byte
      {"0000:af:00.0", "r255u02p3i06"},  // the stand-in's encoder refuses rack 255
      {"0000:86:00.0", ""},              // designation without a GeoID
      {"0000:87:00.0", "r001i02s03"},    // WUTA form on a JQ host
  });
  kivPhysLocInterface* pl = kivPhysLocFactory::getPhysLocInterface();
  ASSERT_NE(dynamic_cast<kivJQPhysLocInterface*>(pl), nullptr);

  runTable(pl, {
      {IO, "0000:3b:00.0", 0, "0301020304EE0902"},
      {IO, "0000:5e:00.0", 0, "030102030AEE0902"},
      {NET, "0000:19:00.0", 0, "3B01020100000902"},  // on board: kind 59, function in byte 13
      {NET, "0000:19:00.1", 0, "3B01020100010902"},
      {NET, "0000:5e:00.1", 0, "030102030AEE0902"},  // add-in port: its card's code
      {DRIVE, "0000:3b:00.0", 1, "3801020301040902"},  // bay in byte 11, controller slot in 13
      {DRIVE, "0000:3b:00.0", 5, "3801020305040902"},
      {DRIVE, "0000:3b:00.0", 10, "380102030A040902"},
      {DRIVE, "0000:3b:00.0", 0, NONE},
      {DRIVE, "0000:3b:00.0", 11, NONE},
      {DRIVE, "0000:3b:00.0", -1, NONE},
      {EXT, "0000:3b:00.0", 0, "4501020304EE0902"},
      {BACKPLANE, "0000:3b:00.0", 1, "4001020304010902"},
      {BACKPLANE, "0000:3b:00.0", 2, "4001020304020902"},
      {BACKPLANE, "0000:3b:00.0", 0, NONE},
      {BACKPLANE, "0000:3b:00.0", 3, NONE},
  });
  for (const std::string& bad : kBadAddresses) refuseEverywhere(pl, bad, 5, 1);
  for (const char* noGeoID : {"0000:86:00.0", "0000:87:00.0", "0000:d8:00.0", "0000:af:00.0"})
    refuseEverywhere(pl, noGeoID, 5, 1);

  EXPECT_EQ(pl->getPCIeSlotForIOSlot("0000:3b:00.0"), "04");
  EXPECT_EQ(pl->getPCIeSlotForIOSlot("0000:19:00.0"), "00");
  EXPECT_EQ(pl->getPCIeSlotForIOSlot("0000:3b:00.10"), "0");
  EXPECT_EQ(pl->getPCIeSlotForIOSlot("0000:86:00.0"), "0");
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:3b:00.0"), 3);
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:19:00.1"), 2);
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000-3b-00.0"), -4);
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:99:00.0"), -4);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("0000:3b:00.0", "0000:19:00.0"), 1);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("0000:3b:00.0", "0000:d8:00.0"), 0);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("0000:3b:00.0", "0000:86:00.0"), -2);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("000:3b:00.0", "0000:3b:00.0"), -1);

  // The encoder itself: status values, byte 13 kept for "NA", part and slot range.
  kivJQPhysLocInterface* jq = kivJQPhysLocInterface::getInstance();
  physloc_rtn_t status = -1;
  EXPECT_EQ(jq->physlocEncode("a", {"001", "02", "1", "07"}, 3, &status, "NA"),
            "0301020107EE0902");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(jq->physlocEncode("a", {"001", "02", "1", "07"}, 3, &status, "4"), "0301020107040902");
  EXPECT_EQ(jq->physlocEncode("a", {"001", "02", "1"}, 3, &status, "NA"), NONE);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(jq->physlocEncode("a", {"300", "02", "1", "07"}, 3, &status, "NA"), NONE);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(jq->physlocEncode("a", {"001", "02", "1", "07"}, 3, &status, "256"), NONE);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(jq->physlocEncode("a", {"001", "02", "1", "07"}, 7, &status, "NA"), NONE);
  EXPECT_EQ(status, 5);  // the stand-in's "unknown kind"
  EXPECT_EQ(jq->physlocEncode("a", {"255", "02", "1", "07"}, 3, &status, "NA"), NONE);
  EXPECT_EQ(status, 8);
}

TEST(PhysLocCodes, JQ) {
  kivtest::ScratchRoot root;
  writeFileLogConfig(root);
  kivtest::RunResult r = kivtest::runSelf("PhysLocCodesChild.DISABLED_JQ",
                                          {kChildEnv, libraryPath("physloc")});
  expectChildPassed(r);
  std::string debug = debugLogOf(root);
  EXPECT_NE(debug.find("JQPL_INTF: Invalid internal drive bay # [11] for physical location "
                       "encoding at PCI address [0000:3b:00.0]."),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("JQPL_INTF: Invalid box number [3] for storage backplane connected to PCI "
                       "address [0000:3b:00.0]."),
            std::string::npos);
  EXPECT_NE(debug.find("JQPL_INTF: I/O controller PCI address is invalid. ([0000:3b:00.10])"),
            std::string::npos);
  EXPECT_NE(debug.find("Unexpected GeoID split size [0] at PCI address [0000:3B:00.0] for "
                       "network adapter."),
            std::string::npos);
  EXPECT_NE(debug.find("GeoID part [300] does not fit its record field for PCI address "
                       "[0000:d8:00.0]."),
            std::string::npos);
  EXPECT_NE(debug.find("Failed to encode physical location for PCI address [0000:af:00.0]. (8) "
                       "[255, 2, 3, 6, NA]"),
            std::string::npos);
  EXPECT_NE(debug.find("PCI address [0000:3b:00.0]: [56] - {001, 02, 3, 5, 04} - PL: "
                       "[3801020305040902]"),
            std::string::npos);
}

// ---- WUTA ----

TEST(PhysLocCodesChild, DISABLED_WUTA) {
  if (!isChild()) GTEST_SKIP();
  setFamily("1590PID08080101");
  setGeoIDs({
      {"0000:3b:00.0", "r001i02s03"},  // RAID controller, slot 3
      {"0000:5e:00.0", "r001i02s10"},  // add-in NIC, slot 10
      {"0000:5e:00.1", "r001i02s10"},
      {"0000:19:00.0", "r001i01s00"},  // on-board NIC ports
      {"0000:19:00.1", "r001i01s00"},
      {"0000:d8:00.0", "r300i02s05"},
      {"0000:af:00.0", "r255i02s06"},
      {"0000:86:00.0", "1 r001i02s03"},  // slot designation with two blanks: does not split
      {"0000:87:00.0", "r001u02p3i04"},  // JQ form on a WUTA host
  });
  kivPhysLocInterface* pl = kivPhysLocFactory::getPhysLocInterface();
  ASSERT_NE(dynamic_cast<kivWUTAPhysLocInterface*>(pl), nullptr);

  runTable(pl, {
      {IO, "0000:3b:00.0", 0, "030102EE03EE0802"},
      {IO, "0000:5e:00.0", 0, "030102EE0AEE0802"},
      {NET, "0000:19:00.0", 0, "300101EE00000802"},  // on board: kind 48, function in byte 13
      {NET, "0000:19:00.1", 0, "300101EE00010802"},
      {NET, "0000:5e:00.1", 0, "030102EE0AEE0802"},
      {DRIVE, "0000:3b:00.0", 0, "2D0102EE00000802"},  // bay in byte 11, byte 13 zero
      {DRIVE, "0000:3b:00.0", 2, "2D0102EE02000802"},
      {DRIVE, "0000:3b:00.0", 3, "2D0102EE03000802"},
      {DRIVE, "0000:3b:00.0", -1, NONE},
      {DRIVE, "0000:3b:00.0", 4, NONE},
      {EXT, "0000:3b:00.0", 0, "3D0102EE03EE0802"},
      // The box is not used on WUTA: every box behind one controller has the same code.
      {BACKPLANE, "0000:3b:00.0", -5, "350102EE03EE0802"},
      {BACKPLANE, "0000:3b:00.0", 0, "350102EE03EE0802"},
      {BACKPLANE, "0000:3b:00.0", 1, "350102EE03EE0802"},
      {BACKPLANE, "0000:3b:00.0", 9, "350102EE03EE0802"},
  });
  for (const std::string& bad : kBadAddresses) refuseEverywhere(pl, bad, 2, 1);
  for (const char* noGeoID : {"0000:86:00.0", "0000:87:00.0", "0000:d8:00.0", "0000:af:00.0"})
    refuseEverywhere(pl, noGeoID, 2, 1);

  EXPECT_EQ(pl->getPCIeSlotForIOSlot("0000:3b:00.0"), "03");
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:3b:00.0"), 3);
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:19:00.0"), 2);
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:86:00.0"), -4);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("0000:3b:00.0", "0000:5e:00.0"), 1);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("0000:3b:00.0", "0000:19:00.0"), 0);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("0000:87:00.0", "0000:3b:00.0"), -2);

  kivWUTAPhysLocInterface* wuta = kivWUTAPhysLocInterface::getInstance();
  physloc_rtn_t status = -1;
  EXPECT_EQ(wuta->physlocEncode("a", {"001", "02", "07"}, 3, &status, ""), "030102EE07000802");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(wuta->physlocEncode("a", {"001", "02", "1", "07"}, 3, &status, "NA"), NONE);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(wuta->physlocEncode("a", {"001", "02", "07"}, 59, &status, "NA"), NONE);
  EXPECT_EQ(status, 5);  // a JQ kind is unknown to the WUTA library
}

TEST(PhysLocCodes, WUTA) {
  kivtest::ScratchRoot root;
  writeFileLogConfig(root);
  kivtest::RunResult r = kivtest::runSelf("PhysLocCodesChild.DISABLED_WUTA",
                                          {kChildEnv, libraryPath("physloc")});
  expectChildPassed(r);
  std::string debug = debugLogOf(root);
  EXPECT_NE(debug.find("WUTAPL_INTF: Invalid internal drive bay # [4] for physical location "
                       "encoding at PCI address [0000:3b:00.0]."),
            std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("Invalid box number"), std::string::npos);
  EXPECT_NE(debug.find("PCI address [0000:3b:00.0]: [45] - {001, 02, 2, } - PL: "
                       "[2D0102EE02000802]"),
            std::string::npos);
}

// A maker's record larger than the bytes we fill (3 KiB here) lands in the caller's spare room.
TEST(PhysLocCodesChild, DISABLED_LargeRecord) {
  if (!isChild()) GTEST_SKIP();
  setFamily("1590PID09090001");
  setGeoIDs({{"0000:3b:00.0", "r001u02p3i04"}});
  kivPhysLocInterface* pl = kivPhysLocFactory::getPhysLocInterface();
  ASSERT_NE(dynamic_cast<kivJQPhysLocInterface*>(pl), nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(pl->getPhysLocForIOSlot("0000:3b:00.0"), "0301020304EE0902");
}

TEST(PhysLocCodes, LargeLibraryRecord) {
  kivtest::ScratchRoot root;
  writeFileLogConfig(root);
  expectChildPassed(kivtest::runSelf("PhysLocCodesChild.DISABLED_LargeRecord",
                                     {kChildEnv, libraryPath("physloc-bigrecord")}));
}

// ---- From the SMBIOS table to the code, as the daemon's start-up builds it ----

TEST(PhysLocCodesChild, DISABLED_FromSmbios) {
  if (!isChild()) GTEST_SKIP();
  kivUtils utils;
  utils.initializeSMBIOS();
  utils.getPlatformFamily();
  utils.initGeoIDMap();
  kivPhysLocInterface* pl = kivPhysLocFactory::getPhysLocInterface();
  if (std::getenv("KIV_TEST_WUTA") != nullptr) {
    ASSERT_NE(dynamic_cast<kivWUTAPhysLocInterface*>(pl), nullptr);
    runTable(pl, {
        {IO, "0000:d8:00.0", 0, "030101EE06EE0802"},        // OCP slot r001i01s06
        {NET, "0000:c3:00.1", 0, "300101EE00010802"},       // on-board LAN2
        {DRIVE, "0000:3b:00.0", 3, "2D0101EE03000802"},     // controller in r001i01s02
        {BACKPLANE, "0000:3b:00.0", 7, "350101EE02EE0802"},
        {IO, "0000:03:00.0", 0, NONE},                      // "VGA" does not split
    });
  } else {
    ASSERT_NE(dynamic_cast<kivJQPhysLocInterface*>(pl), nullptr);
    runTable(pl, {
        {IO, "0000:3b:00.0", 0, "0301010002EE0902"},      // slot 2, r001u01p0i02
        {NET, "0000:c3:00.1", 0, "3B01010000010902"},     // on-board LAN2, function 1
        {NET, "0000:d8:00.0", 0, "0301010006EE0902"},     // OCP card
        {DRIVE, "0000:3b:00.0", 7, "3801010007020902"},
        {BACKPLANE, "0000:3b:00.0", 2, "4001010002020902"},
        {EXT, "0000:24:00.0", 0, "4501010003EE0902"},
        {IO, "0000:03:00.0", 0, NONE},                    // on-board VGA, no GeoID
        {IO, "0000:5e:00.0", 0, NONE},                    // not in the table
    });
    EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:00:17.0"), 2);
    EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:17:00.0"), 3);
  }
}

TEST(PhysLocCodes, FromSmbiosFixtures) {
  for (const char* fixture : {"jq", "wuta-0102"}) {
    SCOPED_TRACE(fixture);
    kivtest::ScratchRoot root;
    writeFileLogConfig(root);
    kivtest::writeSmbiosFixture(root, fixture);
    std::vector<std::string> env = {kChildEnv, libraryPath("physloc")};
    if (std::string(fixture) != "jq") env.push_back("KIV_TEST_WUTA=1");
    expectChildPassed(kivtest::runSelf("PhysLocCodesChild.DISABLED_FromSmbios", env));
  }
}
