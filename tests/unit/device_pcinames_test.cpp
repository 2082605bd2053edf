// PCI ID names: the four shared lists, named from a pci.ids under the scratch root (a small one
// written here, and Debian's own).
#include "kivPciNames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kivPCIVendors.h"
#include "kivPCIVendorsSource.h"
#include "kivPciTree.h"
#include "kivTestPciNames.h"
#include "kivTestSupport.h"

namespace {

// The entries as the PCI tree adds them: the first becomes the root.
vendor_node* addVendor(uint16_t v) {
  // vendor_search finds the ID or adds an entry at the end of the list. It leaves a null root to
  // the caller, so the first entry is stored here; otherwise the next call would start another
  // list.
  vendor_node* n = vendor_search(vendor_root, v);
  if (vendor_root == nullptr) vendor_root = n;
  return n;
}
device_node* addDevice(uint16_t v, uint16_t d) {
  device_node* n = device_search(device_root, v, d);
  if (device_root == nullptr) device_root = n;
  return n;
}
subsystem_node* addSubsystem(uint16_t v, uint16_t d, uint16_t sv, uint16_t sd) {
  // May return null, for subsystem IDs 0 and 0; the root then stays as it was.
  subsystem_node* n = subsystem_search(subsystem_root, v, d, sv, sd);
  if (subsystem_root == nullptr) subsystem_root = n;
  return n;
}
class_node* addClass(uint32_t c) {
  class_node* n = class_search(class_root, c);
  if (class_root == nullptr) class_root = n;
  return n;
}

// Lets a null name be compared and printed, since std::string must not be built from a null
// pointer. An empty name stays distinct from it.
std::string name(const char* text) { return text != nullptr ? text : "(null)"; }

const std::string kLongClass(100, 'L');
const std::string kLongVendor(300, 'x');

// In a pci.ids the indent gives the level: none for a vendor, one tab for a device, two for a
// subsystem. After a C line the same levels are class, subclass and programming interface. The odd
// entries here are a second line for 1eea, a vendor line with no name and two overlong names.
std::string fixtureIds() {
  return "#\n# List of PCI ID's (fixture)\n#\n"
         "0001  SafeNet (wrong ID)\n"
         "1111  Vendor Without Entry\n"
         "\t2222  Device Of A Vendor Without Entry\n"
         "1eea  Kivoran Systems\n"
         "\t0001  KV-E710 10GbE Controller\n"
         "\t\t1eea 0001  KV Dual Port 10GbE SFP+ Adapter\n"
         "\t\t1eea 0002  KV Quad Port 10GbE SFP+ Adapter\n"
         "\t0002  KV-S3108 SAS Controller\n"
         "1eeb  " + kLongVendor + "\n"
         "1eee\n"
         "8086  Intel Corporation\n"
         "\t1572  Ethernet Controller X710 for 10GbE SFP+\n"
         "\t\t8086 0001  Ethernet Converged Network Adapter X710-4\n"
         "1eea  Kivoran Systems (second line)\n"
         "\t0001  renamed device\n"
         "\n"
         "# List of known device classes, subclasses and programming interfaces\n"
         "C 01  Mass storage controller\n"
         "\t08  Non-Volatile memory controller\n"
         "\t\t02  NVM Express\n"
         "C 02  Network controller\n"
         "\t00  Ethernet controller\n"
         "C 0c  " + kLongClass + "\n"
         "\t05  SMBus\n";
}

class PciNames : public ::testing::Test {
 protected:
  // The lists are global, so they are emptied on both sides: entries of other tests must not show
  // up here, nor these in later ones. The scratch root is new for each test.
  void SetUp() override { kivtest::resetPciNameLists(); }
  void TearDown() override { kivtest::resetPciNameLists(); }
  kivtest::ScratchRoot root;
};

TEST_F(PciNames, EachDistinctIdIsOneEntry) {
  vendor_node* v = addVendor(0x8086);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(vendor_search(vendor_root, 0x8086), v);
  EXPECT_EQ(addVendor(0x1eea), vendor_root->next);
  EXPECT_EQ(vendor_search(vendor_root, 0x1eea), vendor_root->next);
  EXPECT_EQ(vendor_root->next->next, nullptr);
  // A null list gives a new entry and leaves the root to the caller.
  vendor_node* lone = vendor_search(nullptr, 0x1234);
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(vendor_root, v);
  // This entry is on no list, so the reset in TearDown would not reach it.
  std::free(lone);

  device_node* d = addDevice(0x8086, 0x1572);
  EXPECT_EQ(device_search(device_root, 0x8086, 0x1572), d);
  // A search for a missing pair adds it: 0x8086/0x1573 becomes the second entry and 0x1eea/0x1572
  // the third, which is d->next->next below. The find functions only look, and return null for a
  // missing pair.
  EXPECT_NE(device_search(device_root, 0x8086, 0x1573), d);
  EXPECT_NE(device_search(device_root, 0x1eea, 0x1572), d);
  EXPECT_EQ(device_find(device_root, 0x1eea, 0x1572), d->next->next);
  EXPECT_EQ(device_find(device_root, 0x1eea, 0x9999), nullptr);
  EXPECT_EQ(device_find(nullptr, 0x8086, 0x1572), nullptr);

  // Subsystem IDs 0 and 0 are no subsystem; 0 and a device ID are one.
  EXPECT_EQ(subsystem_search(nullptr, 0x8086, 0x1572, 0, 0), nullptr);
  subsystem_node* s = addSubsystem(0x8086, 0x1572, 0, 0x0005);
  ASSERT_NE(s, nullptr);
  // Refused with a filled list too, and the null next shows that no entry was added.
  EXPECT_EQ(subsystem_search(subsystem_root, 0x8086, 0x1572, 0, 0), nullptr);
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(subsystem_search(subsystem_root, 0x8086, 0x1572, 0, 0x0005), s);
  EXPECT_EQ(subsystem_find(subsystem_root, 0x8086, 0x1572, 0, 0x0005), s);
  EXPECT_EQ(subsystem_find(subsystem_root, 0x8086, 0x1572, 0x0005, 0), nullptr);

  class_node* c = addClass(0x020000);
  EXPECT_EQ(class_search(class_root, 0x020000), c);
  EXPECT_NE(class_search(class_root, 0x020001), c);
  EXPECT_EQ(vendor_find(vendor_root, 0x1eea), vendor_root->next);
  EXPECT_EQ(vendor_find(nullptr, 0x1eea), nullptr);
}

TEST_F(PciNames, FixtureIdsNameVendorsDevicesSubsystemsAndClasses) {
  root.write("/usr/share/misc/pci.ids", fixtureIds());
  vendor_node* kiv = addVendor(0x1eea);
  vendor_node* intel = addVendor(0x8086);
  vendor_node* unknown = addVendor(0xabcd);
  // The line has 6 characters before the name, "1eeb" and two spaces. A 256-byte read holds 255
  // characters and a NUL, so 249 of the name's 300 are left.
  vendor_node* longName = addVendor(0x1eeb);
  vendor_node* noName = addVendor(0x1eee);
  device_node* e710 = addDevice(0x1eea, 0x0001);
  device_node* s3108 = addDevice(0x1eea, 0x0002);
  device_node* x710 = addDevice(0x8086, 0x1572);
  device_node* orphan = addDevice(0x1111, 0x2222);  // its vendor has no entry
  device_node* absent = addDevice(0x8086, 0xdead);
  subsystem_node* dual = addSubsystem(0x1eea, 0x0001, 0x1eea, 0x0001);
  subsystem_node* x710sub = addSubsystem(0x8086, 0x1572, 0x8086, 0x0001);
  // In the list 1eea 0001 is a subsystem of device 1eea:0001, not of 8086:1572. It must stay
  // unnamed, since a subsystem line counts only under its own device.
  subsystem_node* other = addSubsystem(0x8086, 0x1572, 0x1eea, 0x0001);
  class_node* nvme = addClass(0x010802);
  // The list has no interface 00 under 01 08, so class and subclass get names and the interface
  // stays null.
  class_node* nvmOther = addClass(0x010800);
  class_node* ethernet = addClass(0x020000);
  class_node* smbus = addClass(0x0c0500);
  class_node* unlisted = addClass(0x120000);

  // The entries are all added first, because the scan fills in the names of those already on the
  // lists.
  scan_hw_ids();

  EXPECT_EQ(name(kiv->name), "Kivoran Systems");  // the first vendor line's name stays
  EXPECT_EQ(name(intel->name), "Intel Corporation");
  EXPECT_EQ(unknown->name, nullptr);
  EXPECT_EQ(get_vname(0x8086), std::string("Intel Corporation"));
  EXPECT_EQ(get_vname(0xabcd), nullptr);
  EXPECT_EQ(get_vname(0x9999), nullptr);
  // A line longer than the 256-byte read arrives in pieces: the name is the first piece's text.
  EXPECT_EQ(name(longName->name), kLongVendor.substr(0, 255 - 6));
  EXPECT_EQ(name(noName->name), "");  // a vendor line without a name names nothing stale

  EXPECT_EQ(name(e710->name), "KV-E710 10GbE Controller");
  EXPECT_EQ(name(s3108->name), "KV-S3108 SAS Controller");
  EXPECT_EQ(name(x710->name), "Ethernet Controller X710 for 10GbE SFP+");
  EXPECT_EQ(orphan->name, nullptr);
  EXPECT_EQ(absent->name, nullptr);
  EXPECT_EQ(name(dual->name), "KV Dual Port 10GbE SFP+ Adapter");
  EXPECT_EQ(name(x710sub->name), "Ethernet Converged Network Adapter X710-4");
  EXPECT_EQ(other->name, nullptr);

  EXPECT_EQ(name(nvme->class_name), "Mass storage controller");
  EXPECT_EQ(name(nvme->subclass_name), "Non-Volatile memory controller");
  EXPECT_EQ(name(nvme->progif_name), "NVM Express");
  EXPECT_EQ(name(nvmOther->class_name), "Mass storage controller");
  EXPECT_EQ(name(nvmOther->subclass_name), "Non-Volatile memory controller");
  EXPECT_EQ(nvmOther->progif_name, nullptr);
  EXPECT_EQ(name(ethernet->class_name), "Network controller");
  EXPECT_EQ(name(ethernet->subclass_name), "Ethernet controller");
  EXPECT_EQ(ethernet->progif_name, nullptr);
  // Class names are cut at 79 characters, here from 100.
  EXPECT_EQ(name(smbus->class_name), kLongClass.substr(0, 79));
  EXPECT_EQ(name(smbus->subclass_name), "SMBus");
  EXPECT_EQ(unlisted->class_name, nullptr);

  // A second scan keeps every name (and its text).
  const char* before = nvme->class_name;
  scan_hw_ids();
  // The pointer is compared, not just the text: the rescan must not put a new copy in place of the
  // first name.
  EXPECT_EQ(nvme->class_name, before);
  EXPECT_EQ(name(kiv->name), "Kivoran Systems");
}

// A caller keeps the name pointers of a first scan; later scans of a list that names the same IDs
// otherwise (an updated pci.ids) leave every name, and the text it points at, as it was.
TEST_F(PciNames, NamesOfAFirstScanOutliveRescansWithOtherTexts) {
  auto ids = [](const std::string& tag) {
    return "1eea  Kivoran " + tag + "\n\t0001  Device " + tag + "\n\t\t1eea 0001  Subsystem " +
           tag + "\nC 01  Class " + tag + "\n\t08  Subclass " + tag + "\n\t\t02  Interface " + tag +
           "\n";
  };
  addVendor(0x1eea);
  addDevice(0x1eea, 0x0001);
  addSubsystem(0x1eea, 0x0001, 0x1eea, 0x0001);
  class_node* c = addClass(0x010802);
  root.write("/usr/share/misc/pci.ids", ids("A"));
  scan_hw_ids();

  struct Name {
    const char* field;
    // The address of the node's field, so the loop can read its present value after each scan and
    // compare it with the pointer kept from the first.
    char** at;
    const char* kept;  // the pointer the caller holds
    std::string text;
  } names[] = {
      {"vendor", &vendor_root->name, nullptr, "Kivoran A"},
      {"device", &device_root->name, nullptr, "Device A"},
      {"subsystem", &subsystem_root->name, nullptr, "Subsystem A"},
      {"class", &c->class_name, nullptr, "Class A"},
      {"subclass", &c->subclass_name, nullptr, "Subclass A"},
      {"interface", &c->progif_name, nullptr, "Interface A"},
  };
  for (Name& n : names) {
    n.kept = *n.at;
    ASSERT_NE(n.kept, nullptr) << n.field;
    EXPECT_EQ(n.kept, n.text) << n.field;
  }

  // B brings other texts and A the original ones again, so neither a changed nor an equal name may
  // replace the first.
  for (const char* tag : {"B", "A", "B"}) {
    root.write("/usr/share/misc/pci.ids", ids(tag));
    scan_hw_ids();
    for (const Name& n : names) {
      // Reads through the old pointer, where freed or overwritten text would show. The next check
      // shows that the field still points there.
      EXPECT_EQ(n.kept, n.text) << n.field << " after a scan of list " << tag;
      EXPECT_EQ(*n.at, n.kept) << n.field << " after a scan of list " << tag;
    }
  }
}

TEST_F(PciNames, TheFirstListThatOpensIsTheOnlyOneRead) {
  addVendor(0x1eea);
  addVendor(0x8086);
  scan_hw_ids();  // none there: names stay null
  EXPECT_EQ(get_vname(0x1eea), nullptr);

  // Both files exist now, and /usr/share/pci.ids comes earlier in pci_ids. It names no 8086, and
  // the scan does not turn to the misc list to fill the gap.
  root.write("/usr/share/misc/pci.ids", "1eea  From misc\n8086  Intel (misc)\n");
  root.write("/usr/share/pci.ids", "1eea  From share\n");
  scan_hw_ids();
  EXPECT_EQ(name(get_vname(0x1eea)), "From share");
  EXPECT_EQ(get_vname(0x8086), nullptr);  // named only in the list that was not read

  // Names once given stay, so without fresh lists "From share" would hide the result of the next
  // scan.
  kivtest::resetPciNameLists();
  addVendor(0x1eea);
  root.write("/usr/share/hwdata/pci.ids", "1eea  From hwdata\n");
  scan_hw_ids();
  EXPECT_EQ(name(get_vname(0x1eea)), "From hwdata");

  EXPECT_STREQ(pci_ids[0], "/usr/share/hwdata/pci.ids");
  EXPECT_STREQ(pci_ids[1], "/usr/share/pci.ids");
  EXPECT_STREQ(pci_ids[2], "/usr/share/misc/pci.ids");
  EXPECT_EQ(pci_ids[3], nullptr);
}

// A tree's nodes carry the names through their shared entries.
TEST_F(PciNames, TreeNodesAreNamedThroughTheirEntries) {
  const std::string dev = "/sys/devices/pci0000:00/0000:00:03.0";
  root.write(dev + "/vendor", "0x1eea\n");
  root.write(dev + "/device", "0x0001\n");
  root.write(dev + "/subsystem_vendor", "0x1eea\n");
  root.write(dev + "/subsystem_device", "0x0002\n");
  root.write(dev + "/class", "0x020000\n");
  root.write("/usr/share/misc/pci.ids", fixtureIds());
  pci_node* node = pci_node_create();
  // The tree scan reads the IDs and makes the shared entries, so it goes before scan_hw_ids, which
  // then names them. The 1 it returns matches the one device written above.
  ASSERT_EQ(pci_node_scan(node, root.path("/sys/devices/pci0000:00").c_str()), 1);
  scan_hw_ids();
  ASSERT_NE(node->vendor, nullptr);
  EXPECT_EQ(name(node->vendor->name), "Kivoran Systems");
  EXPECT_EQ(name(node->device->name), "KV-E710 10GbE Controller");
  EXPECT_EQ(name(node->subsystem->name), "KV Quad Port 10GbE SFP+ Adapter");
  EXPECT_EQ(name(node->pci_class->subclass_name), "Ethernet controller");
  pci_node_destroy(node);
}

// Debian's pci.ids, the one the build generates the vendor table from.
TEST_F(PciNames, DebiansListNamesRealIds) {
  if (::access(KIV_PCI_IDS_PATH, R_OK) != 0) GTEST_SKIP() << "no " << KIV_PCI_IDS_PATH;
  root.mkdir("/usr/share/misc");
  // A link under the scratch root lets the scan read the system's real list through its usual
  // path. symlink() makes no parent directory, hence the mkdir.
  ASSERT_EQ(::symlink(KIV_PCI_IDS_PATH, root.path("/usr/share/misc/pci.ids").c_str()), 0);
  vendor_node* intel = addVendor(0x8086);
  vendor_node* redhat = addVendor(0x1af4);
  vendor_node* maker = addVendor(kivMakerPciVendorIds[0]);
  device_node* x710 = addDevice(0x8086, 0x1572);
  addVendor(0x1022);
  device_node* sameIdOtherVendor = addDevice(0x1022, 0x1572);
  // Subsystem device ID 0 with a vendor is a real subsystem; only 0 and 0 together mean none.
  subsystem_node* rndc = addSubsystem(0x8086, 0x1572, 0x1028, 0x0000);
  class_node* nvme = addClass(0x010802);
  class_node* ethernet = addClass(0x020000);
  scan_hw_ids();

  // The vendor names agree with the compiled-in table made from the same list.
  for (vendor_node* v : {intel, redhat}) {
    // Room for four lower-case hex digits and a NUL, the form of the map's keys: 0x1af4 becomes
    // "1af4".
    char id[5];
    std::snprintf(id, sizeof id, "%04x", v->vendor_id);
    auto it = kivPCIVendorsMap.find(id);
    ASSERT_NE(it, kivPCIVendorsMap.end()) << id;
    EXPECT_EQ(name(v->name), it->second) << id;
  }
  EXPECT_EQ(maker->name, nullptr);  // the maker's IDs are not in the public list
  EXPECT_EQ(name(x710->name), "Ethernet Controller X710 for 10GbE SFP+");
  // Without this a null name would become "(null)" in the next line, and the comparison would pass
  // for the wrong reason.
  ASSERT_NE(sameIdOtherVendor->name, nullptr);
  EXPECT_NE(name(sameIdOtherVendor->name), name(x710->name));
  EXPECT_EQ(name(rndc->name), "Ethernet 10G X710 rNDC");
  EXPECT_EQ(name(nvme->class_name), "Mass storage controller");
  EXPECT_EQ(name(nvme->subclass_name), "Non-Volatile memory controller");
  EXPECT_EQ(name(nvme->progif_name), "NVM Express");
  EXPECT_EQ(name(ethernet->subclass_name), "Ethernet controller");
  EXPECT_EQ(ethernet->progif_name, nullptr);
}

}  // namespace
