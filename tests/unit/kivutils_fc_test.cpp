// Fibre Channel name maps from the localcli stand-in and from real command outputs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

using P = std::pair<std::string, std::string>;

std::string realdata(const std::string& name) {
  return kivtest::readFile(kivtest::fixturePath("localcli/real/" + name));
}

class FcMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::processRoot();
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(root());
    kivtest::setLocalcliStatus(root(), "hardware_pci_list", 0);
    kivtest::setLocalcliStatus(root(), "storage_san_fc_list", 0);
    kivUtils::fcGeoIDMap.clear();
    kivUtils::fcNameMap.clear();
  }
  static const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }
  kivUtils u;
};

TEST_F(FcMaps, FromTheStandInsCommands) {
  u.initFcInfoMap();
  u.initFcNameMap();
  EXPECT_EQ(u.getFcGeoIDPciStr("vmhba2"), P("0000:3b:00.0", "vmhba2"));
  EXPECT_EQ(u.getFcPciStr("vmhba3"), "0000:d8:00.0");
  EXPECT_EQ(u.getFcPciStr("vmhba4"), "0000:d8:00.1");
  EXPECT_EQ(u.getFcPciStr("vmnic1"), "0000:1a:00.1");
  EXPECT_EQ(u.getFcPciStr("vmhba5"), "0000:17:00.0");
  EXPECT_EQ(u.getFcPciStr("vmnic3"), "0000:c3:00.1");
  EXPECT_EQ(kivUtils::fcGeoIDMap.size(), 9u);  // the host bridge has no VMkernel name
  EXPECT_EQ(u.getFcOsDevicename("20:00:f4:e9:d4:58:dd:b6"), "vmhba3");
  EXPECT_EQ(u.getFcOsDevicename("20:00:f4:e9:d4:58:dd:b7"), "vmhba4");
  EXPECT_EQ(u.getFcPciStr(u.getFcOsDevicename("20:00:f4:e9:d4:58:dd:b7")), "0000:d8:00.1");
  EXPECT_EQ(u.getFcOsDevicename("20:00:00:10:9b:8c:4e:21"), "vmhba5");
  EXPECT_EQ(kivUtils::fcNameMap.size(), 3u);
  auto calls = kivtest::localcliCalls(root());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "hardware pci list");
  EXPECT_EQ(calls.back(), "storage san fc list");
  // No scratch file is left in the install tmp directory.
  EXPECT_FALSE(root().exists("/opt/orxkiv/tmp/fc_topology.txt"));
  EXPECT_FALSE(root().exists("/opt/orxkiv/tmp/fc_name.txt"));

  const std::string debug = kivtest::debugLogOf(root());
  EXPECT_NE(debug.find("-----Printing FcGEoID PCIe location map-----"), std::string::npos);
  EXPECT_NE(debug.find("vmhba3       0000:d8:00.0        vmhba3"), std::string::npos);
  EXPECT_NE(debug.find("-----Printing FcNameMap-----"), std::string::npos);
  EXPECT_NE(debug.find("20:00:f4:e9:d4:58:dd:b6       vmhba3"), std::string::npos);
}

TEST_F(FcMaps, RealOutputsIncludingSeveralAddressLinesPerBlock) {
  // ESXi 6.7 layout: the address twice per block (bare header, "Address:" line).
  EXPECT_TRUE(u.fillFcInfoMap(realdata("pci_list_02_pensando_ionic.txt")));
  EXPECT_EQ(u.getFcGeoIDPciStr("vmnic1"), P("0000:03:00.0", "vmnic1"));

  // ESXi 8 layout: a "Dependent Device Address:" line in the block after the pair was complete
  // starts the next pair; it must not be paired with the previous block's name.
  const std::string esxi8 =
      "0000:00:09.0\n   Address: 0000:00:09.0\n   VMkernel Name: vmhba1\n"
      "   Dependent Device Address: 0000:00:07.0\n\n"
      "0000:01:00.0\n   Address: 0000:01:00.0\n   VMkernel Name: vmnic0\n"
      "   Dependent Device Address: 0000:00:08.0\n\n"
      "0000:02:00.0\n   Address: 0000:02:00.0\n   VMkernel Name: \n"
      "   Dependent Device Address: 0000:02:00.0\n\n"
      "0000:03:00.0\n   Address: 0000:03:00.0\n   VMkernel Name: vmhba7\n\n";
  EXPECT_TRUE(u.fillFcInfoMap(esxi8));
  EXPECT_EQ(u.getFcPciStr("vmhba1"), "0000:00:09.0");
  EXPECT_EQ(u.getFcPciStr("vmnic0"), "0000:01:00.0");
  EXPECT_EQ(u.getFcPciStr("vmhba7"), "0000:03:00.0");  // the empty name in between pairs nothing

  // The trimmed ESXi 8 excerpt has dependent-address lines but no names: selected, no entry.
  kivUtils::fcGeoIDMap.clear();
  EXPECT_TRUE(u.fillFcInfoMap(realdata("pci_list_03_esxi8_directpath_trimmed_excerpt.txt")));
  EXPECT_TRUE(kivUtils::fcGeoIDMap.empty());

  // Real vm-support SAN list: FcDevice lines and an error line between blocks.
  kivUtils::fcGeoIDMap = {{"vmhba3", {"0000:d8:00.0", "vmhba3"}}};
  EXPECT_TRUE(u.fillFcNameMap(realdata("fc_list_02_vmsupport_localcli_qle2692_error_field.txt")));
  EXPECT_EQ(u.getFcOsDevicename("20:00:f4:e9:d4:58:dd:b6"), "vmhba3");
  // vmhba4 is unknown to the hardware map: dropped, and not paired with anything else.
  EXPECT_EQ(u.getFcOsDevicename("20:00:f4:e9:d4:58:dd:b7"), "NotAvailable");
  EXPECT_EQ(kivUtils::fcNameMap.size(), 1u);
}

TEST_F(FcMaps, PairingEdgeCases) {
  kivUtils::fcGeoIDMap = {{"vmhba2", {"0000:3b:00.0", "vmhba2"}},
                          {"vmhba5", {"0000:5e:00.0", "vmhba5"}}};
  // A node-name line that ends at its colon stores nothing; the next adapter pairs with its own.
  EXPECT_TRUE(u.fillFcNameMap("   Adapter: vmhba2\n   Node Name:\n   Adapter: vmhba5\n"
                              "   Node Name: 20:00:00:10:9b:aa:bb:cc\n"));
  EXPECT_EQ(kivUtils::fcNameMap.size(), 1u);
  EXPECT_EQ(u.getFcOsDevicename("20:00:00:10:9b:aa:bb:cc"), "vmhba5");

  // Adapter unknown to the hardware map, then a known one: each paired only with its own node.
  kivUtils::fcNameMap.clear();
  EXPECT_TRUE(u.fillFcNameMap("   Adapter: vmhba9\n   Node Name: 20:00:00:00:00:00:00:09\n"
                              "   Adapter: vmhba2\n   Node Name: 20:00:00:00:00:00:00:02\n"));
  EXPECT_EQ(kivUtils::fcNameMap, (std::map<std::string, std::string>{
                                     {"20:00:00:00:00:00:00:02", "vmhba2"}}));

  // First selected line without its marker: nothing read (a debug line), yet a success.
  kivUtils::fcNameMap.clear();
  EXPECT_TRUE(u.fillFcNameMap("   Node Name: 20:00:00:00:00:00:00:02\n   Adapter: vmhba2\n"));
  EXPECT_TRUE(kivUtils::fcNameMap.empty());
  EXPECT_TRUE(u.fillFcInfoMap("   VMkernel Name: vmhba2\n   Address: 0000:3b:00.0\n"));
  EXPECT_NE(kivtest::debugLogOf(root()).find("Unable to find localcli storage SAN information."),
            std::string::npos);
  EXPECT_NE(kivtest::debugLogOf(root()).find("Unable to find FC topology information."),
            std::string::npos);

  // No marker line at all: a failure.
  EXPECT_FALSE(u.fillFcNameMap("FcDevice:\n   Port ID: 010600\n"));
  EXPECT_FALSE(u.fillFcInfoMap(""));
}

TEST_F(FcMaps, FailuresLeaveTheMapsAsTheyWere) {
  kivUtils::fcGeoIDMap = {{"vmhba2", {"0000:3b:00.0", "vmhba2"}}};
  kivUtils::fcNameMap = {{"20:00:00:00:00:00:00:02", "vmhba2"}};
  const auto geo = kivUtils::fcGeoIDMap;
  const auto names = kivUtils::fcNameMap;

  // localcli ends with an error and prints only error text: logged, nothing taken from it.
  kivtest::setLocalcliStatus(root(), "hardware_pci_list", 1);
  kivtest::setLocalcliFixture(root(), "hardware_pci_list",
                              "Error: Unable to get PCI Address: 0000:3b:00.0 VMkernel Name: vmhba9\n");
  u.initFcInfoMap();
  EXPECT_EQ(kivUtils::fcGeoIDMap, geo);
  EXPECT_NE(kivtest::mainLogOf(root()).find(
                "[ERROR]   1447 KIV_UTILS: Error occurred in gathering FC topology information."),
            std::string::npos)
      << kivtest::mainLogOf(root());

  // The SAN list holds no line with either marker.
  kivtest::setLocalcliFixture(root(), "storage_san_fc_list", "FcDevice:\n   Port ID: 010600\n");
  u.initFcNameMap();
  EXPECT_EQ(kivUtils::fcNameMap, names);
  EXPECT_NE(kivtest::mainLogOf(root()).find(
                "KIV_UTILS: Error occurred in gathering localcli storage SAN information"),
            std::string::npos);
}

// A list that ends with a non-zero status is judged by its content: the real SAN list of a host
// that cannot read one field of its adapters ends with status 1 and still names them all. The status
// is logged; only well-formed field lines are taken.
TEST_F(FcMaps, NonZeroStatusKeepsTheWellFormedFields) {
  kivtest::setLocalcliStatus(root(), "hardware_pci_list", 1);
  kivtest::setLocalcliFixture(root(), "storage_san_fc_list",
                              realdata("fc_list_02_vmsupport_localcli_qle2692_error_field.txt") +
                                  "Error: Adapter: vmhba2 Node Name: 20:00:00:00:00:00:00:99\n");
  kivtest::setLocalcliStatus(root(), "storage_san_fc_list", 1);
  u.initFcInfoMap();
  u.initFcNameMap();
  EXPECT_EQ(u.getFcPciStr("vmhba3"), "0000:d8:00.0");
  EXPECT_EQ(u.getFcPciStr("vmhba4"), "0000:d8:00.1");
  EXPECT_EQ(u.getFcOsDevicename("20:00:f4:e9:d4:58:dd:b6"), "vmhba3");
  EXPECT_EQ(u.getFcOsDevicename("20:00:f4:e9:d4:58:dd:b7"), "vmhba4");
  EXPECT_EQ(u.getFcOsDevicename("20:00:00:00:00:00:00:99"), "NotAvailable") << "an error line";
  EXPECT_EQ(kivUtils::fcNameMap.size(), 2u);
  const std::string log = kivtest::mainLogOf(root());
  EXPECT_NE(log.find("KIV_UTILS: localcli hardware pci list: exit status 1; its well-formed fields "
                     "are used."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("KIV_UTILS: localcli storage san fc list: exit status 1; its well-formed "
                     "fields are used."),
            std::string::npos);

  // The parsers themselves, on text with error lines that carry the markers.
  kivUtils::fcGeoIDMap.clear();
  EXPECT_TRUE(u.fillFcInfoMap("0000:3b:00.0\n   Address: 0000:3b:00.0\n   VMkernel Name: vmhba2\n"
                              "Error reading Address: 0000:5e:00.0 VMkernel Name: vmhba9\n",
                              true));
  EXPECT_EQ(kivUtils::fcGeoIDMap.size(), 1u);
  EXPECT_EQ(u.getFcPciStr("vmhba9"), "NotAvailable");
  EXPECT_FALSE(u.fillFcInfoMap("Error reading Address: 0000:5e:00.0 VMkernel Name: vmhba9\n", true));
}

TEST_F(FcMaps, LookupsOnMissingNames) {
  EXPECT_FALSE(u.OsNameInHardwarePciList("vmhba2"));
  EXPECT_EQ(u.getFcGeoIDPciStr("vmhba2"), P("NotAvailable", "NotAvailable"));
  EXPECT_EQ(u.getFcPciStr("vmhba2"), "NotAvailable");
  EXPECT_EQ(u.getFcOsDevicename("20:00:00:10:9b:aa:bb:cc"), "NotAvailable");
  EXPECT_TRUE(u.getFcGeoIDInfo("vmhba2").empty());

  kivUtils::fcGeoIDMap = {{"vmhba2", {"0000:3b:00.0", "vmhba2"}},
                          {"r001i02s03", {"0000:5e:00.0", "r001i02s03"}}};
  EXPECT_TRUE(u.OsNameInHardwarePciList("vmhba2"));
  EXPECT_FALSE(u.OsNameInHardwarePciList("vmhba20"));
  EXPECT_EQ(u.getFcGeoIDInfo("vmhba2"), (std::vector<std::string>{"vmhba2", "vmhba2", "vmhba2"}));
  EXPECT_EQ(u.getFcGeoIDInfo("r001i02s03"), (std::vector<std::string>{"001", "02", "03"}));
}

}  // namespace
