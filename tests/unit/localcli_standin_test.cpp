// The ESXi command stand-ins themselves: other tests rely on their dispatch, records and failures.
#include <gtest/gtest.h>

#include "kivCommand.h"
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
  kivtest::setLocalcliStatus(root, "", 4);
  EXPECT_EQ(kivcmd::runCommand({"localcli", "storage", "san", "fc", "list"}, quiet).exitCode, 4);

  auto calls = kivtest::localcliCalls(root);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "system version get");
  EXPECT_EQ(calls[3], "network nic get -n ../x");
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
