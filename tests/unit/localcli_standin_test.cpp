// The ESXi command stand-ins themselves: other tests rely on their dispatch, records and failures.
#include <gtest/gtest.h>

#include "kivCommand.h"
#include "kivTestNic.h"
#include "kivTestSupport.h"

namespace {

TEST(LocalcliStandIn, DispatchesRecordsAndFails) {
  kivtest::ScratchRoot root;
  kivtest::useSimBin();
  kivtest::installLocalcliFixtures(root);
  kivtest::setLocalcliFixture(root, "network_nic_get_vmnic0", "NIC:\n   Name: vmnic0\n");

  auto r = kivcmd::runCommand({"localcli", "system", "version", "get"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, kivtest::readFile(kivtest::fixturePath("localcli/system_version_get.txt")));
  r = kivcmd::runCommand({"localcli", "network", "nic", "get", "-n", "vmnic0"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "NIC:\n   Name: vmnic0\n");

  // The runs from here on are meant to fail, so their error output is discarded to keep it out of
  // the test's own.
  kivcmd::Options quiet;
  quiet.stderrMode = kivcmd::StderrMode::Discard;
  // Unknown commands and names that are not plain words fail like the real command.
  EXPECT_EQ(kivcmd::runCommand({"localcli", "hardware", "cpu", "list"}, quiet).exitCode, 1);
  EXPECT_EQ(kivcmd::runCommand({"localcli", "network", "nic", "get", "-n", "../x"}, quiet).exitCode,
            1);

  kivtest::setLocalcliStatus(root, "hardware_pci_list", 3);
  r = kivcmd::runCommand({"localcli", "hardware", "pci", "list"}, quiet);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.output.empty());  // the fixture is still printed
  // An empty name sets the exit code for commands that have none of their own, as the SAN list
  // here.
  kivtest::setLocalcliStatus(root, "", 4);
  EXPECT_EQ(kivcmd::runCommand({"localcli", "storage", "san", "fc", "list"}, quiet).exitCode, 4);

  auto calls = kivtest::localcliCalls(root);
  // Failed and refused calls are recorded as well, which makes six: version, vmnic0, cpu, "../x",
  // pci and san. Index 3 is therefore the refused name.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "system version get");
  EXPECT_EQ(calls[3], "network nic get -n ../x");
}

// The adapter list the tests write is the real command's layout, byte for byte: the real captures
// and the committed fixture come out of their own ports again, and the stand-in prints what was
// written.
TEST(LocalcliStandIn, NetworkAdapterListInTheRealLayout) {
  // Takes the fields as plain text by position. Nothing is parsed, which lets a port keep values
  // such as "Pseudo" for its PCI address or a MAC with XX in it.
  auto port = [](const char* name, const char* pci, const char* driver, const char* link,
                 const char* speed, const char* duplex, const char* mac, const char* mtu,
                 const char* description) {
    kivtest::NicPort p;
    p.name = name;
    p.pci = pci;
    p.driver = driver;
    p.link = link;
    p.speed = speed;
    p.duplex = duplex;
    p.mac = mac;
    p.mtu = mtu;
    p.description = description;
    return p;
  };
  const char* bcm = "Broadcom Corporation NetXtreme BCM5719 Gigabit Ethernet";
  // The whole text is compared, so column widths, header and line ends count as much as the
  // values. Rows that are Up and Down, with speeds 1000 and 0, show that the shorter values are
  // padded alike.
  EXPECT_EQ(kivtest::nicListText({
                port("vmnic0", "0000:02:00.0", "ntg3", "Up", "1000", "Full", "20:67:7c:d9:a1:6c", "1500", bcm),
                port("vmnic1", "0000:02:00.1", "ntg3", "Up", "1000", "Full", "20:67:7c:d9:a1:6d", "1500", bcm),
                port("vmnic2", "0000:02:00.2", "ntg3", "Down", "0", "Half", "20:67:7c:d9:a1:6e", "1500", bcm),
                port("vmnic3", "0000:02:00.3", "ntg3", "Down", "0", "Half", "20:67:7c:d9:a1:6f", "1500", bcm),
            }),
            kivtest::readFile(kivtest::fixturePath("localcli/real/nic_list_01_cactus_bcm5719_esxi670.txt")));
  EXPECT_EQ(kivtest::nicListText({
                port("vmnic0", "0000:00:1f.6", "ne1000", "Up", "1000", "Full", "70:5a:0f:XX:XX:XX", "1500",
                     "Intel Corporation Ethernet Connection (2) I219-V"),
                port("vmnic32", "Pseudo", "r8152", "Up", "1000", "Full", "3c:18:a0:XX:XX:XX", "9000",
                     "Unknown Unknown"),
            }),
            kivtest::readFile(
                kivtest::fixturePath("localcli/real/nic_list_03_hp_z2_mini_g3_usbnic_esxi65.txt")));
  const std::string committed = kivtest::readFile(kivtest::fixturePath("localcli/network_nic_list.txt"));
  EXPECT_EQ(kivtest::nicListText(kivtest::demoNicPorts()), committed);

  kivtest::ScratchRoot root;
  kivtest::useSimBin();
  kivtest::writeNicList(root, kivtest::demoNicPorts());
  // The details go to a record of their own: the list printed next is still the committed one,
  // although vmnic9 was written after it.
  kivtest::writeNicDetails(root, "vmnic9", "0x800008e7", "Twisted Pair", "Down");
  auto r = kivcmd::runCommand({"localcli", "network", "nic", "list"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, committed);
  r = kivcmd::runCommand({"localcli", "network", "nic", "get", "-n", "vmnic9"});
  EXPECT_TRUE(r.ok());
  // The newline and the blanks at the start of the searched text pin it to a whole line at its
  // indentation depth, so a value on some other line would not match.
  EXPECT_NE(r.output.find("\n   Cable Type: Twisted Pair\n"), std::string::npos);
  EXPECT_NE(r.output.find("\n         Firmware Version: 0x800008e7\n"), std::string::npos);
  EXPECT_NE(r.output.find("\n   Link Status: Down\n"), std::string::npos);
  // No ".new" file may be left beside the list once the writers have returned.
  EXPECT_FALSE(root.exists("/sim/localcli/network_nic_list.txt.new"));
}

TEST(VimCmdStandIn, InstalledUnderTheRoot) {
  kivtest::ScratchRoot root;
  kivtest::installFakeVimCmd(root, 2);
  auto r = kivcmd::runCommand({root.path("/bin/vim-cmd"), "hostsvc/firmware/sync_config"});
  EXPECT_EQ(r.exitCode, 2);
  ASSERT_EQ(kivtest::vimCmdCalls(root).size(), 1u);
  EXPECT_EQ(kivtest::vimCmdCalls(root)[0], "hostsvc/firmware/sync_config");
}

}  // namespace
