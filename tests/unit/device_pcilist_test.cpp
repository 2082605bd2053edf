// The saved ESXi PCI list (operating-system interface) and the PCIe manufacturer resolution.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "PCIeManufacturerResolver.h"
#include "kivOSInterface.h"
#include "kivPCIVendors.h"
#include "kivPhysLocInterface.h"
#include "kivTestPhysLoc.h"
#include "kivTestSmbios.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "platformCheck.h"

namespace {

using V = std::vector<std::string>;

std::string realdata(const std::string& name) {
  return kivtest::readFile(kivtest::fixturePath("localcli/real/" + name));
}
std::string fixture(const std::string& name) {
  return kivtest::readFile(kivtest::fixturePath("localcli/" + name));
}

// Answers as a platform library would, by address; everything else "cannot tell".
class FakePhysLoc : public kivtest::FakePhysLocBase {
 public:
  int checkIfPCICardIsOnBoard(std::string a) override {
    // Tested first, since the on-board address also begins with "0000:". In these answers 2 is on
    // board, 3 an add-in card and -4 cannot tell.
    if (a == "0000:00:17.0") return 2;
    if (a.compare(0, 5, "0000:") == 0 && a != "0000:99:00.0") return 3;
    return -4;
  }
};

bool isChild() { return std::getenv("KIV_DEVICE_CHILD") != nullptr; }

class SavedPciList : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child process works on the root its parent prepared, so nothing may be set up over it.
    if (isChild()) GTEST_SKIP();
    kivtest::processRoot();
    kivtest::useSimBin();
    root().mkdir("/opt/orxkiv/tmp");
    if (!root().exists("/vmfs/devices/char/mem/smbios")) kivtest::writeSmbiosFixture(root(), "jq");
    // The root serves the whole process, and other tests leave their own list text or a failing
    // status behind, so both are put back for every test.
    kivtest::installLocalcliFixtures(root());
    kivtest::setLocalcliStatus(root(), "hardware_pci_list", 0);
  }
  static const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }
  static std::string saved() { return root().read("/opt/orxkiv/tmp/kiv_hwlist.txt"); }
};

TEST_F(SavedPciList, InterfaceIsOneProcessWideObject) {
  kivOSInterface* a = kivSystemInterfaceFactory::getSystemInterface();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, kivSystemInterfaceFactory::getSystemInterface());
  EXPECT_EQ(a, static_cast<kivOSInterface*>(kivVmwareOSInterface::getInstance()));
  EXPECT_EQ(kivpcilist::savedListPath(), root().path("/opt/orxkiv/tmp/kiv_hwlist.txt"));
}

TEST_F(SavedPciList, SavesExactlyWhatLocalcliPrintedAndReplacesIt) {
  kivOSInterface* os = kivSystemInterfaceFactory::getSystemInterface();
  ASSERT_EQ(os->populateHardwarePCIDetails(), 0);
  EXPECT_EQ(saved(), fixture("hardware_pci_list.txt"));

  // A second, shorter list shows that the file is cut: if it were only overwritten from the start,
  // the end of the first list would remain.
  const std::string shorter = realdata("pci_list_02_pensando_ionic.txt");
  kivtest::setLocalcliFixture(root(), "hardware_pci_list", shorter);
  ASSERT_EQ(os->populateHardwarePCIDetails(), 0);
  EXPECT_EQ(saved(), shorter);  // replaced, not appended
  EXPECT_EQ(kivtest::localcliCalls(root()).back(), "hardware pci list");
}

TEST_F(SavedPciList, LocalcliFailureIsReportedNotSuccess) {
  kivOSInterface* os = kivSystemInterfaceFactory::getSystemInterface();
  // Fails while printing part of a list: -1, logged, and no stale list stays behind.
  kivtest::setLocalcliFixture(root(), "hardware_pci_list", "0000:00:00.0\n   Address: 0000:00:00.0\n");
  kivtest::setLocalcliStatus(root(), "hardware_pci_list", 1);
  EXPECT_EQ(os->populateHardwarePCIDetails(), -1);
  EXPECT_EQ(errno, EIO);
  // A failed run still replaces the file with what it printed. A caller has to go by the -1, not
  // by the presence of a list.
  EXPECT_EQ(saved(), "0000:00:00.0\n   Address: 0000:00:00.0\n");
  EXPECT_NE(kivtest::mainLogOf(root()).find("localcli hardware pci list failed (exit status 1)"),
            std::string::npos)
      << kivtest::mainLogOf(root());

  // Succeeds but prints nothing.
  kivtest::setLocalcliStatus(root(), "hardware_pci_list", 0);
  kivtest::setLocalcliFixture(root(), "hardware_pci_list", "");
  EXPECT_EQ(os->populateHardwarePCIDetails(), -1);
  EXPECT_NE(kivtest::mainLogOf(root()).find("localcli hardware pci list printed nothing"),
            std::string::npos);

  // Cannot be started: errno from the start, the previous list left as it was.
  kivtest::setLocalcliFixture(root(), "hardware_pci_list", "kept\n");
  kivtest::setLocalcliStatus(root(), "hardware_pci_list", 0);
  ASSERT_EQ(os->populateHardwarePCIDetails(), 0);
  // Copied, because the pointer from getenv may no longer lead to the old text after setenv.
  std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  int rc = os->populateHardwarePCIDetails();
  // Taken at once, as the setenv that restores PATH may change errno. PATH is back before the
  // checks, so later tests can start programs again.
  int err = errno;
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(saved(), "kept\n");
}

TEST_F(SavedPciList, BlockFieldValuesTable) {
  const std::string ours = fixture("hardware_pci_list.txt");
  const std::string pensando = realdata("pci_list_02_pensando_ionic.txt");
  const std::string esxi8 = realdata("pci_list_03_esxi8_directpath_trimmed_excerpt.txt");
  // Traps for a plain text search: a repeated key in one block, "Vendor ID" inside "SubVendor ID",
  // the near match "SubVendorX ID", a key without a value, and a last block with no blank line to
  // end it.
  const std::string twice =
      "0000:05:00.0\n   SubVendor ID: 0x1000\n   Vendor ID: 0x8086\n   SubVendor ID: 0x10df\n\n"
      "0000:06:00.0:\n   SubVendor ID: 0X10DF\n   SubVendorX ID: 0x1111\n   SubVendor ID:\n\n"
      "0000:07:00.0\n   SubVendor ID: 0x10\n";
  struct Case {
    const char* what;
    const std::string& list;
    std::string address, key;
    V expected;
  };
  const std::vector<Case> cases = {
      {"our MegaRAID", ours, "0000:3b:00.0", "SubVendor ID", {"0x1000"}},
      {"our MegaRAID subdevice", ours, "0000:3b:00.0", "SubDevice ID", {"0x3020"}},
      {"our second FC port", ours, "0000:d8:00.1", "SubVendor ID", {"0x1077"}},
      {"real Pensando", pensando, "0000:03:00.0", "SubVendor ID", {"0x1dd8"}},
      {"real Pensando, Vendor ID is not SubVendor ID", pensando, "0000:03:00.0", "Vendor ID",
       {"0x1dd8"}},
      {"absent address", pensando, "0000:04:00.0", "SubVendor ID", {}},
      // 0000:00:08.0 appears only as another block's dependent device: not its block.
      {"ESXi 8 dependent address", esxi8, "0000:00:08.0", "Module Name", {}},
      {"ESXi 8 block", esxi8, "0000:01:00.1", "Module Name", {"ne1000"}},
      {"two lines, in order", twice, "0000:05:00.0", "SubVendor ID", {"0x1000", "0x10df"}},
      {"header with a colon, empty value skipped", twice, "0000:06:00.0", "SubVendor ID",
       {"0X10DF"}},
      {"last block without a blank line", twice, "0000:07:00.0", "SubVendor ID", {"0x10"}},
      {"a dot is not a wildcard", ours, "0000:3b:00x0", "SubVendor ID", {}},
      {"upper-case address", ours, "0000:3B:00.0", "SubVendor ID", {}},
      {"empty address", ours, "", "SubVendor ID", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kivpcilist::blockFieldValues(c.list, c.address, c.key), c.expected) << c.what;

  // The whole string must fit the form: four hex digits, two, two and a single digit, parted by
  // two colons and a dot. The bad examples fail on a trailing character, a short first group, a
  // wrong separator or the letter g.
  for (const char* good : {"0000:3b:00.0", "ffff:ff:1f.7"}) EXPECT_TRUE(kivpcilist::isPciAddress(good));
  for (const char* bad : {"0000:3b:00.0 ", "000:3b:00.0", "0000:3b:00:0", "0000-3b-00.0",
                          "0000:3g:00.0", "0000:3b:00.0'"})
    EXPECT_FALSE(kivpcilist::isPciAddress(bad)) << bad;
}

class Resolver : public SavedPciList {
 protected:
  void SetUp() override {
    SavedPciList::SetUp();
    // GTEST_SKIP in the base returns only from the base's SetUp, so a child has to be turned back
    // here too.
    if (isChild()) return;
    // Static, because the factory keeps the pointer after the test and its fixture are gone.
    static FakePhysLoc fake;
    kivPhysLocFactory::pllInterface = &fake;
    // Saved anew for each test, as some delete the file or replace its contents.
    ASSERT_EQ(kivSystemInterfaceFactory::getSystemInterface()->populateHardwarePCIDetails(), 0);
  }
  PCIeManufacturerResolver r;
};

TEST_F(Resolver, SavedListResolvesSubvendorToVendorName) {
  // An empty id asks for the lookup and receives the subvendor ID without its prefix: 0x1000
  // becomes "1000", which is the key for the vendor's name.
  std::string id, mfr = "old";
  r.fetchManufacturer("0000:3b:00.0", id, mfr);
  EXPECT_EQ(id, "1000");
  EXPECT_EQ(mfr, "Broadcom / LSI");

  // Must be empty again, or the "1000" of the first card would be taken as a given ID.
  id.clear();
  r.fetchManufacturer("0000:d8:00.0", id, mfr);
  EXPECT_EQ(id, "1077");
  EXPECT_EQ(mfr, kivPCIVendorsMap.at("1077"));
}

TEST_F(Resolver, GivenIdIsUsedAsIsWithoutTheList) {
  // With the file gone, the name can only come from the vendor map.
  std::remove(kivpcilist::savedListPath().c_str());
  std::string id = "10df", mfr;
  r.fetchManufacturer("0000:3b:00.0", id, mfr);
  EXPECT_EQ(mfr, "Emulex Corporation");
  id = "10DF";  // not a key: made empty
  r.fetchManufacturer("0000:3b:00.0", id, mfr);
  EXPECT_EQ(mfr, "");
  EXPECT_EQ(id, "10DF");
}

TEST_F(Resolver, OnBoardAndUnknownCards) {
  // With this ID the map would answer "Broadcom / LSI", so the result shows that the on-board
  // check goes before a given ID.
  std::string id = "1000", mfr = "x";
  r.fetchManufacturer("0000:00:17.0", id, mfr);  // on board: the SMBIOS manufacturer, id untouched
  EXPECT_EQ(mfr, "Orxon Computing");
  EXPECT_EQ(id, "1000");
  id = "";
  mfr = "kept";
  r.fetchManufacturer("0000:99:00.0", id, mfr);  // neither: nothing changes
  EXPECT_EQ(mfr, "kept");
  EXPECT_EQ(id, "");
}

TEST_F(Resolver, PrefixAndCaseRulesOfTheSavedId) {
  kivtest::setLocalcliFixture(root(), "hardware_pci_list",
                              "0000:05:00.0\n   SubVendor ID: 0X10DF\n\n"
                              "0000:06:00.0\n   SubVendor ID: 0x10\n\n"
                              "0000:07:00.0\n   SubVendor ID: 0x1000\n   SubVendor ID: 0x10df\n\n");
  // The resolver reads the saved file, not localcli, so the new text counts only after this call.
  ASSERT_EQ(kivSystemInterfaceFactory::getSystemInterface()->populateHardwarePCIDetails(), 0);
  struct Case {
    const char* address;
    std::string id, mfr;
  };
  // "0X10DF" loses its prefix but keeps its case, and upper case is no key, so the name is made
  // empty. The short "0x10" keeps its prefix. Of two IDs in a block the last is used, here "10df".
  // An address without a block leaves both arguments alone.
  for (const Case& c : std::vector<Case>{{"0000:05:00.0", "10DF", ""},
                                         {"0000:06:00.0", "0x10", ""},
                                         {"0000:07:00.0", "10df", "Emulex Corporation"},
                                         {"0000:08:00.0", "", "untouched"}}) {
    std::string id, mfr = "untouched";
    r.fetchManufacturerFromOS(c.address, id, mfr);
    EXPECT_EQ(id, c.id) << c.address;
    EXPECT_EQ(mfr, c.mfr) << c.address;
  }
}

TEST_F(Resolver, ShellTextInTheAddressIsNeverRun) {
  const std::string marker = root().path("/planted");
  // The texts try to break out of a sed range in single quotes, out of the quotes alone, and
  // through command substitution. If one reached a shell, touch would create the marker, which is
  // checked once after the loop.
  for (const std::string& hostile :
       {"0000:3b:00.0:/,/^$/' /etc/passwd; touch " + marker + "; echo '",
        "0000:3b:00.0'; touch " + marker + " #", std::string("$(touch ") + marker + ")"}) {
    std::string id, mfr = "kept";
    r.fetchManufacturer(hostile, id, mfr);
    EXPECT_EQ(id, "");
    EXPECT_EQ(mfr, "kept");  // add-in per the fake; no ID found, so nothing touched
    id = "";
    r.getSubvendorID(hostile, id);
    EXPECT_EQ(id, "");
  }
  EXPECT_FALSE(root().exists("/planted"));
}

// ---- Start-up order of the daemon, with the JQ platform library stand-in ----

TEST(ResolverChild, DISABLED_StartUpOrder) {
  if (!isChild()) GTEST_SKIP();
  kivUtils utils;
  // The on-board answer comes from SMBIOS and the add-in answer from the saved list, so both are
  // loaded before the resolver is asked.
  utils.initializeSMBIOS();
  utils.getPlatformFamily();
  ASSERT_EQ(kivSystemInterfaceFactory::getSystemInterface()->populateHardwarePCIDetails(), 0);
  utils.initGeoIDMap();
  PCIeManufacturerResolver r;
  std::string id, mfr;
  r.fetchManufacturer("0000:3b:00.0", id, mfr);  // MegaRAID in slot 2
  EXPECT_EQ(id, "1000");
  EXPECT_EQ(mfr, "Broadcom / LSI");
  id.clear();
  r.fetchManufacturer("0000:00:17.0", id, mfr);  // on-board SATA
  EXPECT_EQ(mfr, "Orxon Computing");
  EXPECT_EQ(id, "");
}

TEST(ResolverEndToEnd, FromStartUpToVendorName) {
  kivtest::ScratchRoot root;
  kivtest::writeFileLogConfig(root);
  kivtest::writeSmbiosFixture(root, "jq");
  kivtest::installLocalcliFixtures(root);
  root.mkdir("/opt/orxkiv/tmp");
  kivtest::useSimBin();
  // The dynamic loader reads LD_LIBRARY_PATH when a program starts, so the platform library is
  // brought in by starting a new process.
  auto r = kivtest::runSelf("ResolverChild.DISABLED_StartUpOrder",
                            {"KIV_DEVICE_CHILD=1", "LD_LIBRARY_PATH=" + kivtest::libPath("physloc")});
  EXPECT_EQ(r.status, 0) << r.output;
  // A skipped test, or a filter that matches none, also exits with 0; the count of one passed test
  // rules that out.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
