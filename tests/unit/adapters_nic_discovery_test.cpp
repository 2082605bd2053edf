// The network port record and its discovery from the ESXi commands: the adapter list split into
// rows (real captures as they are), one port's details (real captures), the subsystem IDs of the
// saved PCI list with their model and part number, the status table, GeoID and location, and the
// refusal of names and addresses that must not reach a command, through the localcli stand-in.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "NICPhysicalAdapter.h"
#include "NICResourceManager.h"
#include "PhyAdapterInventory.h"
#include "kivPhysLocInterface.h"
#include "kivTestNic.h"
#include "kivTestPhysLoc.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "platformCheck.h"

namespace {

const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }

const std::string kSavedList = "/opt/orxkiv/tmp/kiv_hwlist.txt";

std::string realCapture(const std::string& name) {
  return kivtest::readFile(kivtest::fixturePath("localcli/real/" + name));
}

// Answers for the on-board ports and records what it was asked.
class FakeLocation : public kivtest::FakePhysLocBase {
 public:
  // Two different answers are enough to tell the ports apart. Only these calls are recorded, not
  // those of checkIfPCICardIsOnBoard, so tests can count location look-ups.
  std::string getPhysLocForNetworkAdapter(std::string address) override {
    asked.push_back(address);
    return address == "0000:c3:00.0" ? "3B01010000000902" : "3B01010000010902";
  }
  // Everything on bus c3 counts as on the system board (2), the rest as add-in cards (3).
  int checkIfPCICardIsOnBoard(std::string address) override {
    return address.compare(0, 7, "0000:c3") == 0 ? 2 : 3;
  }
  std::vector<std::string> asked;
};

FakeLocation& fakeLocation() {
  static FakeLocation fake;
  return fake;
}

// One row in the column order of the adapter list, for tests that skip the listing. Counted from
// 0, link status is column 4 and speed column 5; the columns without a parameter are fixed.
std::vector<std::string> row(const std::string& name, const std::string& pci,
                             const std::string& link = "Up", const std::string& speed = "10000") {
  return {name, pci, "ixgben", "Up", link, speed, "Full", "a4:bf:01:4e:37:14", "1500",
          "Intel(R) Ethernet Controller X540-AT2"};
}

// A saved PCI list block of one function with its subsystem IDs.
std::string pciBlock(const std::string& address, const std::string& subVendor,
                     const std::string& subDevice) {
  // The address opens the block as a bare line and the blank line ends it, so blocks can be joined
  // into a longer list.
  return address + "\n   Address: " + address + "\n   Vendor ID: 0x14e4\n   Device ID: 0x16d7\n" +
         "   SubVendor ID: " + subVendor + "\n   SubDevice ID: " + subDevice +
         "\n   Device Class: 0x0200\n\n";
}

class NicDiscovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root();
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(root());
    root().mkdir("/opt/orxkiv/tmp");
    kivPhysLocFactory::pllInterface = &fakeLocation();
  }
  // The GeoID map and the subsystem ID store are static, so their entries would outlive a test. A
  // kept ID would make a later test skip the saved list it has just written.
  void SetUp() override {
    fakeLocation().asked.clear();
    kivUtils::geoIDMap.clear();
    std::lock_guard<std::mutex> lock(NICPhysicalAdapter::subVendorDeviceLock);
    NICPhysicalAdapter::subVendorDevice.clear();
  }
  void TearDown() override { kivUtils::geoIDMap.clear(); }
  NICPhysicalAdapter adapter;
};

// A new record gives empty text for the getters listed, and a record acts as a value: changes to a
// copy or to its source do not show in the other.
TEST(NicRecord, EmptyCopiedAndListedAsValues) {
  PhyAdapterInventory empty;
  for (const std::string& text :
       {empty.getNICModel(), empty.getSerialNumber(), empty.getPartNumber(), empty.getFirmVersion(),
        empty.getDeviceName(), empty.getMACAddress(), empty.getPCIDescription(),
        empty.getPhyLocation(), empty.getState(), empty.getHealth(), empty.getLinkStatus(),
        empty.getIntfName(), empty.getManufacturer()})
    EXPECT_EQ(text, "");

  PhyAdapterInventory source;
  source.setIntfName("vmnic0");
  source.setHealth("OK");
  source.setSpeed(25000);
  PhyAdapterInventory copy = source;
  // Each side is changed once after the copy, health in the copy and the name in the source, so
  // sharing in either direction would show.
  copy.setHealth("Critical");
  source.setIntfName("vmnic9");
  EXPECT_EQ(source.getHealth(), "OK");
  EXPECT_EQ(copy.getIntfName(), "vmnic0");

  std::vector<PhyAdapterInventory> list = {source, copy};
  std::vector<PhyAdapterInventory> kept = list;
  list.clear();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].getIntfName(), "vmnic0");
  EXPECT_EQ(kept[1].getHealth(), "Critical");
  EXPECT_EQ(kept[1].getSpeed(), 25000);
  // Zero and empty text are real values that replace earlier ones, not signs to leave the field
  // alone.
  copy.setSpeed(0);
  copy.setManufacturer("");
  EXPECT_EQ(copy.getSpeed(), 0);
  EXPECT_EQ(copy.getManufacturer(), "");
}

// ---- The adapter list ----

TEST_F(NicDiscovery, RealAdapterListsSplitIntoTenColumns) {
  // The same rows vector serves all four captures without being cleared here. The counts 4, 6, 2
  // and 2 hold only if each call replaces the old rows.
  NICResourceManager manager;
  std::vector<std::vector<std::string>> rows;

  kivtest::setLocalcliFixture(root(), "network_nic_list",
                              realCapture("nic_list_01_cactus_bcm5719_esxi670.txt"));
  ASSERT_EQ(manager.getInterfaceDetails(rows), 0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], (std::vector<std::string>{
                         "vmnic2", "0000:02:00.2", "ntg3", "Up", "Down", "0", "Half",
                         "20:67:7c:d9:a1:6e", "1500",
                         "Broadcom Corporation NetXtreme BCM5719 Gigabit Ethernet"}));

  kivtest::setLocalcliFixture(root(), "network_nic_list",
                              realCapture("nic_list_02_dell_r630_esxi650.txt"));
  ASSERT_EQ(manager.getInterfaceDetails(rows), 0);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1][8], "9000");
  EXPECT_EQ(rows[5][4], "Down");
  EXPECT_EQ(rows[5][9], "Intel(R) Ethernet Controller 10G X550T");

  // A USB port without a PCI function, and a two-word description.
  kivtest::setLocalcliFixture(root(), "network_nic_list",
                              realCapture("nic_list_03_hp_z2_mini_g3_usbnic_esxi65.txt"));
  ASSERT_EQ(manager.getInterfaceDetails(rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"vmnic32", "Pseudo", "r8152", "Up", "Up", "1000",
                                               "Full", "3c:18:a0:XX:XX:XX", "9000",
                                               "Unknown Unknown"}));

  kivtest::setLocalcliFixture(root(), "network_nic_list",
                              realCapture("nic_list_04_more_poodle_x540_esxi7plus.txt"));
  ASSERT_EQ(manager.getInterfaceDetails(rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][5], "10000");
  EXPECT_EQ(rows[1][1], "0000:03:00.1");
}

TEST_F(NicDiscovery, AdapterListEdgesAndFailures) {
  NICResourceManager manager;
  std::vector<std::vector<std::string>> rows;
  const std::string heading =
      "Name    PCI Device    Driver  Admin Status  Link Status  Speed  Duplex  MAC Address  MTU  "
      "Description\n";
  // The second line of the output is skipped whatever it holds. This text has five words, so
  // reading it as a row would end the read with -1.
  const std::string rule = "this line is never read\n";
  struct Case {
    std::string text;
    int result;
    size_t rows;
    const char* debugLine;  // expected in the debug log, or null
  };
  // The cases run in this order on one rows vector. The one with a heading and no rows follows a
  // case that left one row, so its count of 0 also shows that old rows are dropped.
  const std::vector<Case> cases = {
      // Blanks inside the description become one; exactly ten words are ten columns.
      {heading + rule + "vmnic0 0000:03:00.0 ixgben Up Up 10000 Full a4:bf:01:4e:37:14 1500  Intel(R)   "
                        "Ethernet\tX540\n" +
           "vmnic1 0000:03:00.1 ixgben Up Up 10000 Full a4:bf:01:4e:37:15 1500 X540\n",
       0, 2, nullptr},
      // A heading that holds "Name" anywhere passes.
      {"Port-Names and more\n" + rule + "vmnic0 p d a l 1 x m 1500 desc\n", 0, 1, nullptr},
      {heading + rule, 0, 0, nullptr},
      {"Interface  PCI\n" + rule + "vmnic0 p d a l 1 x m 1500 desc\n", -1, 0,
       "Unable to find NIC information."},
      // Nine words: the read ends, the rows before it stay.
      {heading + rule + "vmnic0 p d a l 1 x m 1500 desc\nvmnic1 p d a l 1 x m 1500\n"
                        "vmnic2 p d a l 1 x m 1500 desc\n",
       -1, 1, "An error occurred while trying to fetch NIC information"},
      // Nothing at all is no list (not a host without ports).
      {"", -1, 0, "Unable to find NIC information."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kivtest::setLocalcliFixture(root(), "network_nic_list", c.text);
    // The log is shared by the cases, and two of them expect the same line. Searching from the
    // earlier size makes sure that this call wrote it.
    const size_t before = kivtest::debugLogOf(root()).size();
    EXPECT_EQ(manager.getInterfaceDetails(rows), c.result);
    EXPECT_EQ(rows.size(), c.rows);
    if (c.debugLine != nullptr) {
      EXPECT_NE(kivtest::debugLogOf(root()).find(c.debugLine, before), std::string::npos);
    }
  }
  // The loop checked only counts. This second run of the first case checks the text of column 9,
  // where three blanks and a tab each become one blank.
  kivtest::setLocalcliFixture(root(), "network_nic_list", cases[0].text);
  ASSERT_EQ(manager.getInterfaceDetails(rows), 0);
  EXPECT_EQ(rows[0][9], "Intel(R) Ethernet X540");
  EXPECT_EQ(rows[1][9], "X540");

  // A failing command: the error line, no rows, whatever it printed.
  kivtest::setLocalcliStatus(root(), "network_nic_list", 1);
  const size_t before = kivtest::mainLogOf(root()).size();
  // rows still holds the two rows of the last read, so the empty result shows that a failed
  // command clears them too.
  EXPECT_EQ(manager.getInterfaceDetails(rows), -1);
  EXPECT_TRUE(rows.empty());
  EXPECT_NE(kivtest::mainLogOf(root()).find(
                "Error occurred in gathering network interface information.", before),
            std::string::npos);
  // The status lives in the shared root, and a later listing would fail if it stayed at 1.
  kivtest::setLocalcliStatus(root(), "network_nic_list", 0);
}

// ---- One port's details ----

TEST_F(NicDiscovery, FirmwareAndCableFromRealDetails) {
  struct Case {
    const char* file;
    const char* firmware;
    int statusUp;     // link "Up"
    int statusOther;  // link "sideways": 1 with a cable type, 4 without
  };
  // The third capture counts as one without a cable type. With "Up" it still gives 1, but a link
  // text that is none of the known ones needs a cable type to count as running, so it gives 4.
  const std::vector<Case> cases = {
      {"nic_get_02_hp_z2_mini_g3_vmnic0_ne1000_esxi65u1.txt", "0.8-4", 1, 1},
      {"nic_get_03_yuangezhizao_i211_igbn_esxi67u3_trailing_spaces.txt", "0.6-5", 1, 1},
      {"nic_get_04_hua01_vmnic0_elxnet_esxi600_empty_values.txt", "10.2.615.0", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string details = realCapture(c.file);
    std::string firmware = "kept";
    NICPhysicalAdapter::firmwareFromDetails(details, firmware);
    EXPECT_EQ(firmware, c.firmware);
    EXPECT_EQ(NICPhysicalAdapter::adapterStatusFromDetails("Up", details), c.statusUp);
    EXPECT_EQ(NICPhysicalAdapter::adapterStatusFromDetails("sideways", details), c.statusOther);
    // Through the command, as discovery runs it.
    kivtest::setLocalcliFixture(root(), "network_nic_get_vmnic0", details);
    firmware.clear();
    adapter.getFWVersion("vmnic0", firmware);
    EXPECT_EQ(firmware, c.firmware);
  }
  // No firmware line leaves the text; one without a colon is an error.
  std::string firmware = "kept";
  // Both inputs leave the text alone; only the line without a colon logs an error, which is
  // checked last.
  NICPhysicalAdapter::firmwareFromDetails("   Driver Info:\n", firmware);
  EXPECT_EQ(firmware, "kept");
  NICPhysicalAdapter::firmwareFromDetails("   Firmware Version 1.2\n", firmware);
  EXPECT_EQ(firmware, "kept");
  EXPECT_NE(kivtest::mainLogOf(root()).find("Error occurred in identifying fw version."),
            std::string::npos);
}

// The link text is compared without regard to case and decides first: up gives 1, unknown 2, down
// 3. Other texts fall to the cable type, 1 when there is one and 4 when it is blank or absent. A
// cable line without a colon gives 4 even for "Up".
TEST_F(NicDiscovery, StatusByLinkAndCable) {
  const std::string cable = "   Cable Type: DA\n";
  const std::string blank = "   Cable Type: \n";
  struct Case {
    const char* link;
    int withCable, blankCable, noCableLine;
  };
  const std::vector<Case> cases = {
      {"up", 1, 1, 1},      {"UP", 1, 1, 1},          {"Down", 3, 3, 3},      {"DOWN", 3, 3, 3},
      {"unknown", 2, 2, 2}, {"Unknown", 2, 2, 2},     {"sideways", 1, 4, 4},  {"", 1, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(NICPhysicalAdapter::adapterStatusFromDetails(c.link, cable), c.withCable);
    EXPECT_EQ(NICPhysicalAdapter::adapterStatusFromDetails(c.link, blank), c.blankCable);
    EXPECT_EQ(NICPhysicalAdapter::adapterStatusFromDetails(c.link, "   Link Status: Up\n"),
              c.noCableLine);
  }
  // A cable line without a colon.
  EXPECT_EQ(NICPhysicalAdapter::adapterStatusFromDetails("Up", "   Cable Type DA\n"), 4);

  // The texts each code gives the record.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> records = {
      {"Up", "DA", "Running", "OK"},         {"Down", "DA", "Down", "Unknown"},
      {"Unknown", "DA", "Failed", "Critical"}, {"Testing", "", "Other", "Unknown"},
      {"Testing", "DA", "Running", "OK"},
  };
  // Traced through the codes: Up is 1 (Running, OK), Unknown 2 (Failed, Critical), Down 3 (Down,
  // Unknown), and Testing without a cable type 4 (Other, Unknown).
  for (const auto& r : records) {
    // The details say "Up" in each case while the row carries the link under test, so the state
    // must follow the row.
    kivtest::writeNicDetails(root(), "vmnic4", "1.0", std::get<1>(r), "Up");
    PhyAdapterInventory record;
    ASSERT_EQ(adapter.discoverPhyAdapterInventory(record, row("vmnic4", "0000:03:00.0",
                                                               std::get<0>(r))),
              0);
    EXPECT_EQ(record.getState(), std::get<2>(r)) << std::get<0>(r) << "/" << std::get<1>(r);
    EXPECT_EQ(record.getHealth(), std::get<3>(r)) << std::get<0>(r) << "/" << std::get<1>(r);
    EXPECT_EQ(record.getLinkStatus(), std::get<0>(r));
  }
}

// ---- Subsystem IDs, model and part number ----

TEST_F(NicDiscovery, ModelTableReadsIdsInEitherForm) {
  struct Case {
    const char* vendor;
    const char* device;
    const char* model;  // "kept": left as it was
  };
  // IDs are read as hexadecimal with or without 0x, in upper or lower case, and with blanks or a
  // line end around them. 0x12103 would become the known 0x2103 if it were cut to 16 bits; "kept"
  // shows that it is refused.
  const std::vector<Case> cases = {
      {" 0x1fa0\n", " 0x2103\n", "Orxon ONL225 25Gb 2-port SFP28 LOM"},
      {"1fa0", "2103", "Orxon ONL225 25Gb 2-port SFP28 LOM"},
      {" 0x1FA0", "0x0000", "Orxon ONL210 10Gb 2-port SFP+ OCP Adapter"},
      {"0x1fa0", "0x2101", "Orxon ONL210 10Gb 2-port SFP+ OCP Adapter"},
      {"0x1fa1", "0x3103", "Orxon PNX 100Gb 2-port QSFP28 PCIe Adapter"},
      {"0x8086", "0x0007", "kept"},
      {"", "0x2103", "kept"},
      {"0x1fa0", "zz", "kept"},
      {"0x1fa0", "0x12103", "kept"},
  };
  for (const Case& c : cases) {
    std::string model = "kept";
    adapter.getNICModel(c.vendor, c.device, model);
    EXPECT_EQ(model, c.model) << "[" << c.vendor << "] [" << c.device << "]";
  }
}

TEST_F(NicDiscovery, PartNumbersByModelCode) {
  // For the PNX models the speed and the port count choose the part number, and "2-port" and "1p"
  // are both read as a count. A combination without an entry, such as 200Gb with two ports, gives
  // empty text, as does a model without a known code.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Orxon ONL225 25Gb 2-port SFP28 LOM", "ORX-7F225-001"},
      {"Orxon PNA210T 10Gb 2-port RJ45 PCIe Adapter", "ORX-8A210T-002"},
      {"Orxon PNA210 10Gb 2-port SFP+", "ORX-8A210-002"},  // after the code that contains it
      {"Orxon PNX 100Gb 2-port QSFP28 PCIe Adapter", "ORX-9X100-2P"},
      {"Orxon PNX 100Gb 1p QSFP28", "ORX-9X100-1P"},
      {"Orxon PNX 200Gb 1-port QSFP56", "ORX-9X200-1P"},
      {"Orxon PNX 200Gb 2-port QSFP56", ""},
      {"Orxon PNX 100Gb 4-port", ""},
      {"Orxon PNX 40Gb 1-port", ""},
      {"Intel(R) Ethernet Controller X710", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter.getPartNumValue(c.first), c.second) << c.first;
  EXPECT_NE(kivtest::debugLogOf(root()).find(
                "Unable to obtain the PartNumber of Ethernet/Infiniband instance"),
            std::string::npos);
}

// The look-up returns the text after the colon unchanged, with its leading blank and line end, and
// two empty texts when the address has no block. Only IDs that were found are stored, so a card
// that enters the list later is still recognised.
TEST_F(NicDiscovery, SubsystemIdsFromTheSavedListRetriedUntilFound) {
  root().write(kSavedList, pciBlock("0000:c3:00.1", "0x1fa0", "0x2102"));
  EXPECT_EQ(adapter.get_subvendor_subdevice("0000:c3:00.1"),
            std::make_tuple(std::string(" 0x1fa0\n"), std::string(" 0x2102\n")));
  EXPECT_EQ(adapter.get_subvendor_subdevice("0000:c3:00.0"),
            std::make_tuple(std::string(), std::string()));
  // A label line of neither kind inside the block is noted; the last line of a kind wins.
  root().write(kSavedList, "0000:c3:00.1\n   SubVendor ID: 0x1fa0\n   SubVendor Name: Orxon\n"
                           "   SubDevice ID: 0x0001\n   SubDevice ID: 0x2102\n\n");
  // Of 0x0001 and 0x2102 the second stays. The SubVendor Name line is the one that causes the
  // message checked next.
  EXPECT_EQ(adapter.get_subvendor_subdevice("0000:c3:00.1"),
            std::make_tuple(std::string(" 0x1fa0\n"), std::string(" 0x2102\n")));
  EXPECT_NE(kivtest::mainLogOf(root()).find(
                "Unable to fetch SubVendor and SubDevice id for 0000:c3:00.1"),
            std::string::npos);

  // Not in the list yet: no model, and nothing kept, so the next build finds the card.
  root().write(kSavedList, pciBlock("0000:c3:00.1", "0x1fa0", "0x2102"));
  PhyAdapterInventory record;
  kivtest::writeNicDetails(root(), "vmnic2", "1.0", "DA", "Up");
  ASSERT_EQ(adapter.discoverPhyAdapterInventory(record, row("vmnic2", "0000:c3:00.0")), 0);
  EXPECT_EQ(record.getNICModel(), "");
  EXPECT_EQ(record.getPartNumber(), "");
  // An entry with empty IDs here would stop the next build from reading the list again.
  EXPECT_EQ(NICPhysicalAdapter::subVendorDevice.count("0000:c3:00.0"), 0u);
  root().write(kSavedList, pciBlock("0000:c3:00.0", "0x1fa0", "0x2103") +
                               pciBlock("0000:c3:00.1", "0x1fa0", "0x2102"));
  ASSERT_EQ(adapter.discoverPhyAdapterInventory(record, row("vmnic2", "0000:c3:00.0")), 0);
  EXPECT_EQ(record.getNICModel(), "Orxon ONL225 25Gb 2-port SFP28 LOM");
  EXPECT_EQ(record.getPartNumber(), "ORX-7F225-001");
  // Found IDs are kept for the run: the list is not read again for this card.
  ::unlink(root().path(kSavedList).c_str());
  // With the file gone, the IDs can come only from subVendorDevice, where the call before put
  // them.
  ASSERT_EQ(adapter.discoverPhyAdapterInventory(record, row("vmnic2", "0000:c3:00.0")), 0);
  EXPECT_EQ(record.getNICModel(), "Orxon ONL225 25Gb 2-port SFP28 LOM");
  EXPECT_EQ(record.getSerialNumber(), "");
}

// ---- The whole record ----

TEST_F(NicDiscovery, RecordOfAnOnBoardPortAndOfOneWithoutGeoId) {
  // 0x1fa0 with 0x2103 is in the model table and 0x8086 with 0x0007 is not, so one port gets a
  // model and part number and the other gets no model.
  root().write(kSavedList, pciBlock("0000:c3:00.1", "0x1fa0", "0x2103") +
                               pciBlock("0000:03:00.0", "0x8086", "0x0007"));
  // Only this address gets a GeoID, and the GeoID decides whether the location is asked for at
  // all.
  kivUtils::geoIDMap["0000:c3:00.1"] = "r001u01p0i00";
  kivtest::writeNicDetails(root(), "vmnic3", "223.0.161.0 /pkg 223.1.96.0", "DA", "Up");
  kivtest::writeNicDetails(root(), "vmnic0", "8.50 0x8000b6e5", "FIBRE", "Up");
  const size_t callsBefore = kivtest::localcliCalls(root()).size();

  PhyAdapterInventory onBoard;
  ASSERT_EQ(adapter.discoverPhyAdapterInventory(
                onBoard, {"vmnic3", "0000:c3:00.1", "bnxtnet", "Up", "Up", "25000", "Full",
                          "b0:26:28:4e:1c:91", "9000", "Broadcom BCM57414"}),
            0);
  EXPECT_EQ(onBoard.getIntfName(), "vmnic3");
  EXPECT_EQ(onBoard.getDeviceName(), "vmnic3");
  EXPECT_EQ(onBoard.getSpeed(), 25000);
  EXPECT_EQ(onBoard.getMACAddress(), "b0:26:28:4e:1c:91");
  EXPECT_EQ(onBoard.getPCIDescription(), "PCI 0000:c3:00.1 r001u01p0i00");
  EXPECT_EQ(onBoard.getPhyLocation(), "3B01010000010902");
  EXPECT_EQ(onBoard.getFirmVersion(), "223.0.161.0 /pkg 223.1.96.0");
  EXPECT_EQ(onBoard.getState(), "Running");
  EXPECT_EQ(onBoard.getHealth(), "OK");
  EXPECT_EQ(onBoard.getLinkStatus(), "Up");
  EXPECT_EQ(onBoard.getNICModel(), "Orxon ONL225 25Gb 2-port SFP28 LOM");
  EXPECT_EQ(onBoard.getPartNumber(), "ORX-7F225-001");
  EXPECT_EQ(onBoard.getSerialNumber(), "");
  // On the system board: the SMBIOS system manufacturer.
  EXPECT_EQ(onBoard.getManufacturer(), platformCheck::getCardManufacturer());

  // No GeoID: no location asked, a description ending in a blank.
  PhyAdapterInventory addIn;
  ASSERT_EQ(adapter.discoverPhyAdapterInventory(addIn, row("vmnic0", "0000:03:00.0")), 0);
  EXPECT_EQ(addIn.getPhyLocation(), KIV_PHYSLOC_NONE);
  EXPECT_EQ(addIn.getPCIDescription(), "PCI 0000:03:00.0 ");
  EXPECT_EQ(addIn.getFirmVersion(), "8.50 0x8000b6e5");
  // An add-in card: the vendor of its subsystem vendor ID in the saved list.
  EXPECT_EQ(addIn.getManufacturer(), "Intel Corporation");
  EXPECT_EQ(addIn.getNICModel(), "");
  // SetUp emptied the record of questions, so the single entry proves that the add-in port caused
  // no location look-up.
  EXPECT_EQ(fakeLocation().asked, std::vector<std::string>{"0000:c3:00.1"});

  // One details command per port, as an argument list; no scratch file at any point.
  const std::vector<std::string> calls = kivtest::localcliCalls(root());
  // Two records built, two commands run: the firmware and the cable type come from the same
  // output.
  ASSERT_EQ(calls.size(), callsBefore + 2);
  EXPECT_EQ(calls[callsBefore], "network nic get -n vmnic3");
  EXPECT_EQ(calls[callsBefore + 1], "network nic get -n vmnic0");
  EXPECT_FALSE(root().exists("/opt/orxkiv/tmp/kiv_nicAddDetails.txt"));
  EXPECT_FALSE(root().exists("/opt/orxkiv/tmp/kiv_niclist.txt"));

  // Rows of fewer columns are refused; a port whose details command fails keeps its row.
  EXPECT_EQ(adapter.discoverPhyAdapterInventory(addIn, {"vmnic0", "0000:03:00.0"}), -1);
  // Only the exit status changes. The fixture text is still printed, and its firmware line is
  // used.
  kivtest::setLocalcliStatus(root(), "network_nic_get_vmnic0", 1);
  ASSERT_EQ(adapter.discoverPhyAdapterInventory(addIn, row("vmnic0", "0000:03:00.0")), 0);
  EXPECT_EQ(addIn.getFirmVersion(), "8.50 0x8000b6e5") << "its field lines still count";
  kivtest::setLocalcliFixture(root(), "network_nic_get_vmnic0", "Error: no such NIC\n");
  // The status is still 1, and the text now holds no field lines. The firmware becomes empty
  // although addIn held a version before, and "Testing" without a cable type gives code 4,
  // "Other".
  ASSERT_EQ(adapter.discoverPhyAdapterInventory(addIn, row("vmnic0", "0000:03:00.0", "Testing")), 0);
  EXPECT_EQ(addIn.getFirmVersion(), "");
  EXPECT_EQ(addIn.getState(), "Other");
  // Put back because the next test reads the details of vmnic0 too.
  kivtest::setLocalcliStatus(root(), "network_nic_get_vmnic0", 0);
}

TEST_F(NicDiscovery, SpeedColumn) {
  kivtest::writeNicDetails(root(), "vmnic0", "1.0", "DA", "Up");
  // Leading digits count and the rest is dropped, so "1000Mbps" gives 1000, and a plus sign is
  // accepted. Negative numbers, words and values too large for an int, such as 99999999999, give
  // 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"10000", 10000}, {"1000Mbps", 1000}, {"-1", 0}, {"Unknown", 0},
      {"+25000", 25000}, {"99999999999", 0}, {"0", 0},
  };
  for (const auto& c : cases) {
    PhyAdapterInventory record;
    ASSERT_EQ(adapter.discoverPhyAdapterInventory(record, row("vmnic0", "0000:03:00.0", "Up", c.first)),
              0);
    EXPECT_EQ(record.getSpeed(), c.second) << c.first;
  }
  EXPECT_NE(kivtest::debugLogOf(root()).find("Error occurred in identifying the speed"),
            std::string::npos);
}

// Columns that carry shell text and regular-expression characters reach no command: the row is
// kept with what can be taken from it as it stands, nothing runs for its name, and its address
// matches no block of the saved list but its own.
TEST_F(NicDiscovery, ShellTextAndPatternsInColumnsReachNoCommand) {
  // A real path inside the scratch root: a shell that ran one of the texts would leave a file
  // there, named with the digit of its case.
  const std::string pwned = root().path("/pwned");
  root().write(kSavedList, pciBlock("0000:1a:00.0", "0x1fa0", "0x2103"));
  kivUtils::geoIDMap["0000:1a:00.0"] = "r001u01p0i01";
  struct Case {
    std::string name, pci;
  };
  // The first four pair a plain address with a bad name, the other five a plain name with a bad
  // address, so each check is tested while the other passes. ${IFS} stands in for a blank, which
  // would split the column. Read as a pattern, 0000:1a:00.* would match the listed address; as
  // plain text it does not.
  const std::vector<Case> cases = {
      {"vmnic0;touch${IFS}" + pwned + "1", "0000:1a:00.0"},
      {"$(touch${IFS}" + pwned + "2)", "0000:1a:00.0"},
      {"`touch${IFS}" + pwned + "3`", "0000:1a:00.0"},
      {"vmnic0|tee${IFS}" + pwned + "4", "0000:1a:00.0"},
      {"vmnic5", "0000:1a:00.*"},
      {"vmnic6", "....:..:.....|x"},
      {"vmnic7", "0000:1a:00.0';touch${IFS}" + pwned + "5;'"},
      {"vmnic8", "0000:1a:00.0/,/^$/'${IFS}/etc/passwd${IFS}'"},
      {"vmnic9", "0000:1a:00\\.0"},
  };
  // With details ready for these five names, the version "1.0" shows that a refused address does
  // not stop the details command.
  kivtest::writeNicDetails(root(), "vmnic5", "1.0", "DA", "Up");
  kivtest::writeNicDetails(root(), "vmnic6", "1.0", "DA", "Up");
  kivtest::writeNicDetails(root(), "vmnic7", "1.0", "DA", "Up");
  kivtest::writeNicDetails(root(), "vmnic8", "1.0", "DA", "Up");
  kivtest::writeNicDetails(root(), "vmnic9", "1.0", "DA", "Up");
  const size_t callsBefore = kivtest::localcliCalls(root()).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.pci);
    PhyAdapterInventory record;
    ASSERT_EQ(adapter.discoverPhyAdapterInventory(record, row(c.name, c.pci)), 0);
    EXPECT_EQ(record.getIntfName(), c.name);
    // The product's own check picks the expectations; among these cases only 0000:1a:00.0 passes
    // it.
    if (NICPhysicalAdapter::isValidPciAddress(c.pci)) {
      // A plain address still serves its look-ups, whatever the name.
      EXPECT_EQ(record.getPCIDescription(), "PCI " + c.pci + " r001u01p0i01");
      EXPECT_EQ(record.getNICModel(), "Orxon ONL225 25Gb 2-port SFP28 LOM");
    } else {
      EXPECT_EQ(record.getPCIDescription(), "PCI " + c.pci + " ");
      EXPECT_EQ(record.getPhyLocation(), KIV_PHYSLOC_NONE);
      EXPECT_EQ(record.getNICModel(), "");
      EXPECT_EQ(record.getManufacturer(), "");
    }
    EXPECT_EQ(record.getMACAddress(), "a4:bf:01:4e:37:14");
    EXPECT_EQ(record.getSpeed(), 10000);
    const bool plainName = NICPhysicalAdapter::isValidInterfaceName(c.name.c_str());
    EXPECT_EQ(record.getFirmVersion(), plainName ? "1.0" : "");
  }
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(root().exists("/pwned" + std::to_string(i)));
  // Only the plain names were asked for their details, each as one argument.
  const std::vector<std::string> calls = kivtest::localcliCalls(root());
  // The part after callsBefore belongs to this test. Five plain names give five calls, and the
  // four refused names give none.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
            (std::vector<std::string>{"network nic get -n vmnic5", "network nic get -n vmnic6",
                                      "network nic get -n vmnic7", "network nic get -n vmnic8",
                                      "network nic get -n vmnic9"}));
  // Only the plain address was looked up.
  EXPECT_EQ(fakeLocation().asked, std::vector<std::string>(4, "0000:1a:00.0"));
  // SetUp emptied the store, so its one entry is the plain address. Refused addresses add no
  // entry, not even an empty one.
  EXPECT_EQ(NICPhysicalAdapter::subVendorDevice.size(), 1u);
  EXPECT_NE(kivtest::mainLogOf(root()).find("Refused the network interface name"),
            std::string::npos);
}

}  // namespace
