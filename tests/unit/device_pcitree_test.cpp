// The PCI device tree: fixture trees laid out as the kernel lays out sysfs (device directories under
// /sys/devices, links under /sys/bus/pci/devices), configuration spaces and VPD images written from
// the PCI layouts, and this machine's own /sys/bus/pci/devices checked device by device against the
// kernel's files.
#include "kivPciTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kivCPtr.h"
#include "kivTestPciNames.h"
#include "kivTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration space whose capability list holds (offset, ID) in this order.
Bytes configSpace(uint16_t vendor, uint16_t device, uint8_t revision,
                  const std::vector<std::pair<uint8_t, uint8_t>>& caps) {
  Bytes c(256, 0);
  c[0] = vendor & 0xFF;
  c[1] = vendor >> 8;
  c[2] = device & 0xFF;
  c[3] = device >> 8;
  c[8] = revision;
  if (!caps.empty()) {
    c[6] = 0x10;  // status: capability list
    c[0x34] = caps[0].first;
    for (size_t i = 0; i < caps.size(); ++i) {
      c[caps[i].first] = caps[i].second;
      c[caps[i].first + 1] = i + 1 < caps.size() ? caps[i + 1].first : 0;
    }
  }
  return c;
}

// Negotiated width in the Link Status register of the PCI Express capability at `at`.
void setLinkWidth(Bytes& c, size_t at, unsigned width) {
  unsigned status = (width << 4) | 0x3;  // 8 GT/s
  c[at + 0x12] = status & 0xFF;
  c[at + 0x13] = (status >> 8) & 0xFF;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string large(uint8_t tag, const std::string& data) {
  std::string r(1, static_cast<char>(tag));
  r += static_cast<char>(data.size() & 0xFF);
  r += static_cast<char>((data.size() >> 8) & 0xFF);
  return r + data;
}
std::string keyword(const char* key, const std::string& data) {
  return std::string(key, 2) + static_cast<char>(data.size()) + data;
}

struct Device {
  std::string dir;  // system path of the device directory
  uint16_t vendor, device, subvendor, subdevice;
  uint32_t klass;
  unsigned irq;
  std::string config;
  std::string vpd;  // none when empty
};

void writeDevice(const kivtest::ScratchRoot& root, const Device& d) {
  char buf[32];
  auto hex = [&](const char* name, const char* format, unsigned v) {
    std::snprintf(buf, sizeof buf, format, v);
    root.write(d.dir + "/" + name, buf);
  };
  hex("vendor", "0x%04x\n", d.vendor);
  hex("device", "0x%04x\n", d.device);
  hex("subsystem_vendor", "0x%04x\n", d.subvendor);
  hex("subsystem_device", "0x%04x\n", d.subdevice);
  hex("class", "0x%06x\n", d.klass);
  hex("irq", "%u\n", d.irq);
  root.write(d.dir + "/config", d.config, 0644);
  if (!d.vpd.empty()) root.write(d.dir + "/vpd", d.vpd, 0600);
  root.write(d.dir + "/uevent", "PCI_SLOT_NAME=x\n");
  root.mkdir(d.dir + "/power");
}

void link(const kivtest::ScratchRoot& root, const std::string& target, const std::string& at) {
  std::string p = root.path(at);
  kivtest::makeDirs(p.substr(0, p.rfind('/')));
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << at;
}

const std::string kBus = "/sys/devices/pci0000:00";
const std::string kBridge = kBus + "/0000:00:01.0";
const std::string kNic0 = kBridge + "/0000:01:00.0";
const std::string kNic1 = kBridge + "/0000:01:00.1";
const std::string kTruncated = kBus + "/0000:00:1f.0";
const std::string kLooping = kBus + "/0000:00:1f.3";

const std::string kProductName = "KV Dual Port 10GbE SFP+ Adapter";

std::string nicVpd() {
  std::string ro = keyword("PN", "KV-E710-2P") + keyword("SN", "KIV0A1B2C3") +
                   keyword("V0", "VX KVE710") + keyword("RV", "");
  std::string rw = keyword("V1", "rw01") + keyword("YA", "");
  return large(0x82, kProductName) + large(0x90, ro) + large(0x91, rw) + std::string(1, '\x78');
}

// A server's PCI hierarchy: a PCI Express root port (x16) with a two-function x8 NIC behind it, an
// ISA bridge whose configuration space comes back short, and an SMBus controller whose capability
// list points back into itself; plus the kernel's links and port-service directories.
void layOutTree(const kivtest::ScratchRoot& root) {
  Bytes bridge = configSpace(0x8086, 0x2030, 0x04, {{0x40, 0x0D}, {0x60, 0x05}, {0x90, 0x10}});
  setLinkWidth(bridge, 0x90, 16);
  writeDevice(root, {kBridge, 0x8086, 0x2030, 0, 0, 0x060400, 0, text(bridge), ""});

  Bytes nic = configSpace(0x8086, 0x1572, 0x02,
                          {{0x40, 0x01}, {0x50, 0x05}, {0x70, 0x11}, {0xA0, 0x10}, {0xE0, 0x03}});
  setLinkWidth(nic, 0xA0, 8);
  writeDevice(root, {kNic0, 0x8086, 0x1572, 0x1eea, 0x0001, 0x020000, 40, text(nic), nicVpd()});
  writeDevice(root, {kNic1, 0x8086, 0x1572, 0x1eea, 0x0001, 0x020000, 41, text(nic), ""});

  Bytes isa = configSpace(0x8086, 0xa1c1, 0x09, {{0x40, 0x09}});
  writeDevice(root, {kTruncated, 0x8086, 0xa1c1, 0x1eea, 0x0002, 0x060100, 0,
                     text(isa).substr(0, 64), ""});

  Bytes smbus = configSpace(0x8086, 0xa1a3, 0x09, {{0x50, 0x01}, {0x60, 0x05}});
  smbus[0x61] = 0x50;  // the MSI capability points back at power management
  writeDevice(root, {kLooping, 0x8086, 0xa1a3, 0x1eea, 0x0002, 0x0c0500, 16, text(smbus), ""});

  // What else the kernel puts next to device directories: port services, bus and power entries.
  root.mkdir(kBridge + "/0000:00:01.0:pcie001");
  root.mkdir(kBridge + "/pci_bus/0000:01");
  root.mkdir(kBus + "/power");
  root.mkdir(kBus + "/pci_bus/0000:00");
  for (const std::string& dev : {kBridge, kNic0, kNic1, kTruncated, kLooping}) {
    std::string name = dev.substr(dev.rfind('/') + 1);
    std::string rel = dev.substr(std::strlen("/sys/"));
    link(root, "../../../" + rel, "/sys/bus/pci/devices/" + name);
  }
  link(root, "../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/net/eth0", "/sys/class/net/eth0");
  root.mkdir(kNic0 + "/net/eth0");
}

// Frees a tree built by pci_node_scan, children first.
void destroyTree(pci_node* node) {
  while (node != nullptr) {
    pci_node* next = node->next;
    destroyTree(node->child);
    node->child = nullptr;
    node->next = nullptr;
    node->prev = nullptr;
    node->parent = nullptr;
    pci_node_destroy(node);
    node = next;
  }
}

std::vector<pci_node*> chain(pci_node* first) {
  std::vector<pci_node*> nodes;
  for (pci_node* n = first; n != nullptr; n = n->next) nodes.push_back(n);
  return nodes;
}

size_t countNodes(pci_node* node) {
  size_t count = 0;
  for (; node != nullptr; node = node->next) count += 1 + countNodes(node->child);
  return count;
}

class PciTree : public ::testing::Test {
 protected:
  void SetUp() override { kivtest::resetPciNameLists(); }
  void TearDown() override {
    pci_root = nullptr;
    destroyTree(tree);
    kivtest::resetPciNameLists();
  }
  pci_node* scan(const std::string& dir) {
    tree = pci_node_create();
    count = pci_node_scan(tree, root.path(dir).c_str());
    return tree;
  }
  kivtest::ScratchRoot root;
  pci_node* tree = nullptr;
  int count = 0;
};

TEST_F(PciTree, FixtureTreeHoldsTheDevicesWithTheirConfigurationFacts) {
  layOutTree(root);
  scan(kBus);
  ASSERT_EQ(count, 3);  // port-service, bus and power directories are no devices
  auto top = chain(tree);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_STREQ(top[0]->name, "0000:00:01.0");
  EXPECT_STREQ(top[1]->name, "0000:00:1f.0");
  EXPECT_STREQ(top[2]->name, "0000:00:1f.3");
  EXPECT_EQ(top[0]->prev, nullptr);
  EXPECT_EQ(top[1]->prev, top[0]);
  EXPECT_EQ(top[2]->prev, top[1]);

  pci_node* bridge = top[0];
  EXPECT_EQ(bridge->domain, 0);
  EXPECT_EQ(bridge->dev, 1);
  EXPECT_EQ(bridge->class_code, 0x060400u);
  EXPECT_EQ(bridge->caps, (1u << 12) | (1u << 4) | (1u << 15));
  EXPECT_EQ(bridge->revision, 0x04);
  EXPECT_EQ(bridge->link_width, 11);  // x16
  EXPECT_EQ(bridge->subsystem, nullptr);  // subsystem IDs 0 and 0
  EXPECT_EQ(get_pci_type(bridge), 6);

  // The NIC's two functions are the bridge's children; only the first points back at it.
  auto nics = chain(bridge->child);
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0]->parent, bridge);
  EXPECT_EQ(nics[1]->parent, nullptr);
  EXPECT_EQ(nics[1]->prev, nics[0]);
  pci_node* nic = nics[0];
  EXPECT_STREQ(nic->name, "0000:01:00.0");
  EXPECT_EQ(nic->bus, 1);
  EXPECT_EQ(nics[1]->func, 1);
  EXPECT_EQ(nic->vendor_id, 0x8086);
  EXPECT_EQ(nic->device_id, 0x1572);
  EXPECT_EQ(nic->subvendor_id, 0x1eea);
  EXPECT_EQ(nic->subdevice_id, 0x0001);
  EXPECT_EQ(nic->irq, 40u);
  EXPECT_EQ(nic->caps, (1u << 0) | (1u << 4) | (1u << 16) | (1u << 15) | (1u << 2));
  EXPECT_EQ(nic->revision, 0x02);
  EXPECT_EQ(nic->link_width, 9);  // x8
  ASSERT_NE(nic->config, nullptr);
  EXPECT_EQ(nic->config[0x34], 0x40);
  EXPECT_EQ(nic->vpd_raw, nullptr);

  // Short configuration space: no copy and no facts, the attributes still read.
  pci_node* isa = top[1];
  EXPECT_EQ(isa->config, nullptr);
  EXPECT_EQ(isa->caps, 0u);
  EXPECT_EQ(isa->revision, 0);
  EXPECT_EQ(isa->link_width, 0);
  EXPECT_EQ(isa->device_id, 0xa1c1);

  // A capability list that loops ends after each capability once.
  pci_node* smbus = top[2];
  EXPECT_EQ(smbus->caps, (1u << 0) | (1u << 4));
  EXPECT_EQ(smbus->link_width, 2);
  EXPECT_EQ(smbus->irq, 16u);

  // Each distinct ID or ID combination is one shared entry.
  EXPECT_EQ(nics[0]->vendor, nics[1]->vendor);
  EXPECT_EQ(nics[0]->device, nics[1]->device);
  EXPECT_EQ(nics[0]->subsystem, nics[1]->subsystem);
  EXPECT_EQ(nics[0]->pci_class, nics[1]->pci_class);
  EXPECT_EQ(bridge->vendor, nic->vendor);
  int vendors = 0, devices = 0, subsystems = 0, classes = 0;
  for (vendor_node* n = vendor_root; n; n = n->next) ++vendors;
  for (device_node* n = device_root; n; n = n->next) ++devices;
  for (subsystem_node* n = subsystem_root; n; n = n->next) ++subsystems;
  for (class_node* n = class_root; n; n = n->next) ++classes;
  EXPECT_EQ(vendors, 1);
  EXPECT_EQ(devices, 4);
  EXPECT_EQ(subsystems, 3);  // (8086:1572 1eea:0001), (8086:a1c1 1eea:0002), (8086:a1a3 1eea:0002)
  EXPECT_EQ(classes, 4);

  // Lookups: the whole tree, children before their parent; the top chain of pci_root only.
  EXPECT_EQ(pci_node_find(tree, 1, 0, 1), nics[1]);
  EXPECT_EQ(pci_node_find(tree, 0, 0x1f, 3), smbus);
  EXPECT_EQ(pci_node_find(tree, 9, 0, 0), nullptr);
  EXPECT_EQ(PciGetnode(0, 0x1f, 3), nullptr);  // pci_root not set yet
  pci_root = tree;
  EXPECT_EQ(PciGetnode(0, 0x1f, 3), smbus);
  EXPECT_EQ(PciGetnode(1, 0, 0), nullptr);  // behind the bridge
  EXPECT_EQ(PciGetnode_str("0000:00:1f.0"), isa);
  EXPECT_EQ(PciGetnode_str("garbage"), nullptr);  // fields stay 0: 00:00.0 is not there
  EXPECT_EQ(PciGetnode_str(nullptr), nullptr);
}

TEST_F(PciTree, VpdGivesTheIdentifierStringAndKeywordsOfBothAreas) {
  layOutTree(root);
  scan(kBus);
  pci_node* nic = tree->child;
  ASSERT_NE(nic, nullptr);
  ASSERT_NE(nic->vpd_name, nullptr);
  EXPECT_EQ(std::string(nic->vpd_name), kProductName);
  EXPECT_EQ(PciGetVPDProductName(nic), nic->vpd_name);
  EXPECT_EQ(PciGetVPDProductName(nullptr), nullptr);

  // RV (no data) and YA (no data) are skipped; the list ends with an empty node.
  std::vector<vpd_tag*> tags;
  for (vpd_tag* t = nic->vpd_tags; t != nullptr; t = t->next) tags.push_back(t);
  ASSERT_EQ(tags.size(), 5u);
  const char* keys[] = {"PN", "SN", "V0", "V1"};
  const char* values[] = {"KV-E710-2P", "KIV0A1B2C3", "VX KVE710", "rw01"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(tags[i]->key, keys[i]);
    EXPECT_STREQ(tags[i]->value, values[i]);
  }
  EXPECT_STREQ(tags[4]->key, "");
  EXPECT_EQ(tags[4]->value, nullptr);
  // Nodes made while the read-only area was walked point back; the writable area's do not.
  EXPECT_EQ(tags[0]->prev, nullptr);
  EXPECT_EQ(tags[1]->prev, tags[0]);
  EXPECT_EQ(tags[3]->prev, tags[2]);
  EXPECT_EQ(tags[4]->prev, nullptr);

  EXPECT_STREQ(PciGetVPDtag(nic, "SN"), "KIV0A1B2C3");
  EXPECT_STREQ(PciGetVPDtag(nic, "P"), "KV-E710-2P");
  EXPECT_STREQ(PciGetVPDtag(nic, ""), "KV-E710-2P");
  EXPECT_EQ(PciGetVPDtag(nic, "ZZ"), nullptr);
  EXPECT_STREQ(PciGetVPDataProductName(nic), "VX KVE710");
  EXPECT_EQ(PciGetVPDataProductName(nic->next), nullptr);  // second function: no VPD
  EXPECT_EQ(nic->next->vpd_name, nullptr);
  EXPECT_EQ(nic->next->vpd_tags, nullptr);
}

// VPD images as fill_pci_node reads them from the device's "vpd" file.
TEST_F(PciTree, VpdAreasThatAreShortOrTruncatedEndWithinTheData) {
  const std::string longName(300, 'N');
  const std::string ro = keyword("PN", "0123456789") + keyword("RV", "");
  struct Case {
    const char* what;
    std::string vpd;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> keys;  // keys before the closing empty node
  };
  using Keys = std::vector<std::string>;
  std::string idPastData = large(0x82, "ABCDEFGHIJ");
  idPastData[1] = 100;  // declares 100 bytes, 10 are there
  std::string roPastData =
      large(0x82, "X") + large(0x90, keyword("PN", "0123456789") + keyword("SN", "12345"));
  roPastData.resize(roPastData.size() - 3);  // the SN keyword's data is cut short
  std::string rwPastData = large(0x82, "X") + large(0x90, ro) + large(0x91, keyword("V1", "abcdef"));
  rwPastData.resize(rwPastData.size() - 1);
  const std::string roHeaderCut = large(0x82, "X") + std::string("\x90\xFF", 2);
  const std::vector<Case> cases = {
      {"PN and an empty RV", large(0x82, "Adapter") + large(0x90, ro), "Adapter", Keys{"PN"}},
      {"identifier longer than 255 bytes", large(0x82, longName) + large(0x90, ro), longName,
       Keys{"PN"}},
      {"no read-only area", large(0x82, "Adapter") + "\x78", "Adapter", std::nullopt},
      {"not an identifier string", large(0x90, ro), std::nullopt, std::nullopt},
      {"read-only area without keywords", large(0x82, "A") + large(0x90, ""), "A", Keys{}},
      {"identifier length past the data", idPastData, "ABCDEFGHIJ", std::nullopt},
      {"keyword data past the data", roPastData, "X", Keys{"PN"}},
      {"writable keyword past the data", rwPastData, "X", Keys{"PN"}},
      {"read-only header cut short", roHeaderCut, "X", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kivtest::resetPciNameLists();
    const std::string dir = "/sys/vpd" + std::to_string(i++) + "/";
    root.write(dir + "vpd", c.vpd);
    pci_node* node = pci_node_create();
    fill_pci_node(node, root.path(dir).c_str());
    if (!c.name) {
      EXPECT_EQ(node->vpd_name, nullptr);
    } else {
      ASSERT_NE(node->vpd_name, nullptr);
      EXPECT_EQ(std::string(node->vpd_name), *c.name);
    }
    if (!c.keys) {
      EXPECT_EQ(node->vpd_tags, nullptr);
    } else {
      Keys keys;
      vpd_tag* t = node->vpd_tags;
      ASSERT_NE(t, nullptr);
      for (; t->next != nullptr; t = t->next) keys.push_back(t->key);
      EXPECT_EQ(keys, *c.keys);
      EXPECT_STREQ(t->key, "");  // the closing empty node
      EXPECT_EQ(t->value, nullptr);
    }
    EXPECT_EQ(node->vpd_raw, nullptr);
    pci_node_destroy(node);
  }

  // The exported parsers take a whole image: a length beyond it ends with the image.
  kivCPtr<uint8_t> image(static_cast<uint8_t*>(std::malloc(KIV_PCI_VPD_IMAGE_SIZE)));
  std::memset(image.get(), 'x', KIV_PCI_VPD_IMAGE_SIZE);
  image.get()[0] = 0x82;
  image.get()[1] = 0xFF;
  image.get()[2] = 0xFF;
  kivCPtr<char> name(pci_get_vpdname(image.get()));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::strlen(name.get()), KIV_PCI_VPD_IMAGE_SIZE - 3u);
  EXPECT_EQ(pci_get_vpdtags(image.get()), nullptr);
  image.get()[0] = 0x90;
  EXPECT_EQ(pci_get_vpdname(image.get()), nullptr);
}

TEST_F(PciTree, CapabilityWalksStayInsideTheCopyAndEnd) {
  auto with = [](std::vector<std::pair<uint8_t, uint8_t>> caps) { return configSpace(1, 2, 3, caps); };
  Bytes noStatus = with({{0x40, 0x10}});
  noStatus[6] = 0;
  Bytes noPointer = with({{0x40, 0x10}});
  noPointer[0x34] = 0;
  Bytes selfLoop = with({{0x40, 0x05}});
  selfLoop[0x41] = 0x40;
  Bytes lastByte = with({{0x40, 0x01}});
  lastByte[0x41] = 0xFF;  // a capability at the copy's last byte has no room for its pointer
  Bytes expressAtEnd = with({{0x40, 0x01}, {0xF0, 0x10}});  // Link Status would lie past the copy
  Bytes idZero = with({{0x40, 0x00}});
  struct Case {
    const char* what;
    Bytes config;
    uint32_t caps;
    uint8_t width;
  };
  std::vector<Case> cases = {
      {"status without a capability list", noStatus, 0, 2},
      {"capability pointer 0", noPointer, 0, 2},
      {"list pointing at itself", selfLoop, 1u << 4, 2},
      {"pointer to the last byte", lastByte, 1u << 0, 2},
      {"PCI Express capability too near the end", expressAtEnd, (1u << 0) | (1u << 15), 2},
      {"capability ID 0", idZero, 1u << 31, 2},
  };
  const std::vector<std::pair<unsigned, uint8_t>> widths = {
      {1, 6}, {2, 7}, {4, 8}, {8, 9}, {12, 10}, {16, 11}, {32, 12}, {3, 2}, {0, 2}, {33, 2}};
  for (auto [width, code] : widths) {
    Bytes c = with({{0x40, 0x01}, {0x60, 0x10}});
    setLinkWidth(c, 0x60, width);
    cases.push_back({"link width", c, (1u << 0) | (1u << 15), code});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly 256 bytes, so a read past the copy shows under the address sanitizer.
    kivCPtr<uint8_t> copy(static_cast<uint8_t*>(std::malloc(256)));
    std::memcpy(copy.get(), c.config.data(), 256);
    EXPECT_EQ(pci_get_caps(copy.get()), c.caps);
    EXPECT_EQ(pci_get_lnkwidth(copy.get()), c.width);
    EXPECT_EQ(pci_get_revision(copy.get()), 3);
  }
}

TEST_F(PciTree, LinksAsTheKernelLaysThemOutAndLoopsOfLinks) {
  layOutTree(root);
  // Through /sys/bus/pci/devices every device is a top-level entry (links), and the bridge's
  // functions are found again inside its directory.
  scan("/sys/bus/pci/devices");
  EXPECT_EQ(count, 5);
  auto top = chain(tree);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_STREQ(top[1]->name, "0000:00:1f.0");
  EXPECT_STREQ(top[3]->name, "0000:01:00.0");
  EXPECT_EQ(top[3]->child, nullptr);
  ASSERT_NE(top[0]->child, nullptr);
  EXPECT_STREQ(top[0]->child->name, "0000:01:00.0");
  EXPECT_EQ(top[0]->child->vendor, top[3]->vendor);
  destroyTree(tree);
  tree = nullptr;

  // A device directory that holds a link back to itself and one to its parent: the walk ends,
  // keeping each linked entry as a node.
  link(root, ".", kNic0 + "/0000:01:00.7");
  link(root, "..", kNic0 + "/0000:00:01.0");
  scan(kBus);
  pci_node* nic = tree->child;
  ASSERT_NE(nic, nullptr);
  auto inner = chain(nic->child);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_STREQ(inner[0]->name, "0000:00:01.0");
  EXPECT_STREQ(inner[1]->name, "0000:01:00.7");
  EXPECT_EQ(inner[0]->child, nullptr);
  EXPECT_EQ(inner[1]->child, nullptr);
  EXPECT_EQ(inner[1]->device_id, 0x1572);  // the link's target read as a device
}

TEST_F(PciTree, DeepOrWideLinkedTreesAreBounded) {
  // 300 nested device directories: deeper than any PCI hierarchy can be.
  std::string dir = "/sys/deep";
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/0000:%02x:00.0", i % 256);
    dir += name;
  }
  root.mkdir(dir);
  scan("/sys/deep");
  int depth = 0;
  for (pci_node* n = tree; n != nullptr; n = n->child) ++depth;
  EXPECT_EQ(depth, 256);
  destroyTree(tree);
  tree = nullptr;

  // Every level links twice to the next: 2^20 paths without a single loop.
  const int levels = 20;
  for (int i = 0; i < levels; ++i) {
    root.mkdir("/sys/wide/l" + std::to_string(i));
    for (const char* name : {"0000:00:00.0", "0000:00:00.1"})
      link(root, "../l" + std::to_string(i + 1), "/sys/wide/l" + std::to_string(i) + "/" + name);
  }
  root.mkdir("/sys/wide/l" + std::to_string(levels));
  auto start = std::chrono::steady_clock::now();
  scan("/sys/wide/l0");
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(countNodes(tree), 65536u);
  EXPECT_LT(seconds, 60.0);
}

TEST_F(PciTree, DirectoryEntriesAndTextsTable) {
  struct Case {
    const char* name;
    int taken;
  };
  const std::vector<Case> cases = {
      {"0000:3b:00.0", 1},       {"0000:00:1c.0:pcie002", 0}, {"pci0000:00", 0},
      {"0000:3b:00", 0},         {"power", 0},                {"10000:3b:00.0", 0},
      {"0000:3b:00.0x", 1},      {"abcd:ef:01.7", 1},
  };
  for (const auto& c : cases) {
    dirent d{};
    std::snprintf(d.d_name, sizeof d.d_name, "%s", c.name);
    EXPECT_EQ(pci_dev_filter(&d), c.taken) << c.name;
  }
  char buf[256];
  std::memset(buf, 'z', sizeof buf);
  std::string longText(400, 'a');
  bufprep(buf, longText.c_str());
  EXPECT_EQ(std::strlen(buf), 255u);
  bufprep(buf, "ab");
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(buf[200], '\0');

  EXPECT_EQ(get_pci_class(0x010802), 0x01);
  EXPECT_EQ(get_pci_class(0xFF0C0330), 0x0C);
  for (uint16_t id : kivMakerPciVendorIds) EXPECT_EQ(is_VX(id), 1);
  EXPECT_EQ(is_VX(0x8086), 0);
  EXPECT_EQ(is_VX(0), 0);
  EXPECT_EQ(get_pci_type(nullptr), 2);
}

TEST_F(PciTree, AttributePathsThatWouldNotFitReadNothing) {
  // A directory path of 245 characters leaves room for "vendor" but not for "subsystem_vendor":
  // that attribute reads as missing rather than as the file a cut path would name ("subsystem_").
  std::string full = root.path("/sys/long/");
  ASSERT_LT(full.size(), 200u);
  full.append(244 - full.size(), 'd');
  full += "/";
  ASSERT_EQ(full.size(), 245u);
  kivtest::makeDirs(full);
  kivtest::writeFile(full + "vendor", "0x1234\n");
  kivtest::writeFile(full + "subsystem_", "0x4321\n");
  pci_node* node = pci_node_create();
  fill_pci_node(node, full.c_str());
  EXPECT_EQ(node->vendor_id, 0x1234);
  EXPECT_EQ(node->subvendor_id, 0xFFFF);
  EXPECT_EQ(node->subdevice_id, 0xFFFF);
  EXPECT_EQ(node->irq, 0xFFFFu);  // unreadable: all ones of its low 16 bits
  pci_node_destroy(node);
}

TEST_F(PciTree, SlotTableAndSlotDirectories) {
  pci_node node{};
  node.domain = 0;
  node.bus = 0x3b;
  node.dev = 0;
  // No slot table: the initial state.
  ASSERT_EQ(slotcount, -1);
  EXPECT_EQ(get_pci_width(&node), 2);
  EXPECT_EQ(get_pci_slot(&node), 0u);
  EXPECT_EQ(get_pci_extended_info(&node), 0);

  slot_entry legacy{0, 0x3b, 0, 0xA4, 0x0A, 0, 0, 5};
  slot_entry express{0, 0x3b, 0, 0xAB, 0x0D, 3, 4, 7};
  slot_entry other{0, 0x5e, 0, 0xAB, 0x0D, 3, 4, 9};
  slot_entry* table[] = {&other, &legacy, &express};
  slots = table;
  slotcount = 3;
  EXPECT_EQ(get_pci_width(&node), 0x0A - 2);  // the first match
  EXPECT_EQ(get_pci_slot(&node), 5u);
  EXPECT_EQ(get_pci_extended_info(&node), 2);  // a later match is a PCI Express slot
  slotcount = 2;
  EXPECT_EQ(get_pci_extended_info(&node), 0);
  slots = nullptr;
  slotcount = -1;

  // Slot directories: positions in sorted order, the last match wins; a newline alone matches all.
  EXPECT_EQ(get_pcislot("0000:3b:00.0"), 0);  // no slots directory
  root.write("/sys/bus/pci/slots/1/address", "0000:3b:00\n");
  root.write("/sys/bus/pci/slots/10/address", "0000:5e:00\n");
  root.write("/sys/bus/pci/slots/2/address", "0000:3b:00\n");
  root.mkdir("/sys/bus/pci/slots/3");
  EXPECT_EQ(get_pcislot("0000:3b:00.0"), 3);  // 1, 10, 2, 3: "2" at position 3
  EXPECT_EQ(get_pcislot("0000:5e:00.0"), 2);
  EXPECT_EQ(get_pcislot("0000:99:00.0"), 0);
  root.write("/sys/bus/pci/slots/4/address", "\n");
  EXPECT_EQ(get_pcislot("0000:99:00.0"), 5);
  EXPECT_EQ(get_pcislot(nullptr), 0);
}

TEST_F(PciTree, SlotStringOfAClassEntryIsTheAddressOfItsDevice) {
  layOutTree(root);
  // A class entry that is itself a link, then a directory with a "device" link.
  char path[512];
  std::snprintf(path, sizeof path, "%s", root.path("/sys/class/net/eth0").c_str());
  kivCPtr<char> address(getPCISlotString(path));
  ASSERT_NE(address, nullptr);
  EXPECT_STREQ(address.get(), "0000:01:00.0");

  link(root, "../../../devices/pci0000:00/0000:00:01.0/0000:01:00.1/host3", "/sys/class/scsi_host/host3/device");
  std::snprintf(path, sizeof path, "%s", root.path("/sys/class/scsi_host/host3").c_str());
  const std::string before = path;
  address.reset(getPCISlotString(path));
  ASSERT_NE(address, nullptr);
  EXPECT_STREQ(address.get(), "0000:01:00.1");
  EXPECT_EQ(before, path);  // the caller's text is left as it was

  link(root, "../../devices/virtual/net/lo", "/sys/class/net/lo");
  address.reset(getPCISlotString(root.path("/sys/class/net/lo").c_str()));
  ASSERT_NE(address, nullptr);
  EXPECT_STREQ(address.get(), "NotAvailable");
  root.mkdir("/sys/class/net/plain");
  EXPECT_EQ(getPCISlotString(root.path("/sys/class/net/plain").c_str()), nullptr);
  EXPECT_EQ(getPCISlotString(nullptr), nullptr);
}

TEST_F(PciTree, DestroyUnlinksTheNodeFromBothChains) {
  layOutTree(root);
  scan(kBus);
  auto top = chain(tree);
  ASSERT_EQ(top.size(), 3u);
  pci_node* middle = top[1];
  pci_node_destroy(middle);
  EXPECT_EQ(top[0]->next, top[2]);
  EXPECT_EQ(top[2]->prev, top[0]);

  // A first child: its parent now leads to the child's own children (none here) and the next
  // function loses its back link; the node's keyword list goes with it.
  pci_node* first = top[0]->child;
  pci_node* second = first->next;
  ASSERT_NE(first->vpd_tags, nullptr);
  pci_node_destroy(first);
  EXPECT_EQ(top[0]->child, nullptr);
  EXPECT_EQ(second->prev, nullptr);
  top[0]->child = second;  // for the clean-up
}

// ---- This machine's own sysfs ----

std::string kernelText(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

unsigned long kernelNumber(const std::string& path, int base) {
  return std::strtoul(kernelText(path).c_str(), nullptr, base);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(PciTreeRealSysfs, AgreesDeviceByDeviceWithTheKernelsFiles) {
  const std::string dir = "/sys/bus/pci/devices";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (pci_dev_filter(e)) names.push_back(e->d_name);
    ::closedir(d);
  }
  if (names.empty()) GTEST_SKIP() << "no PCI devices in " << dir;
  std::sort(names.begin(), names.end());

  kivtest::resetPciNameLists();
  pci_node* tree = pci_node_create();
  ASSERT_EQ(pci_node_scan(tree, dir.c_str()), static_cast<int>(names.size()));
  auto top = chain(tree);
  ASSERT_EQ(top.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    pci_node* n = top[i];
    const std::string dev = dir + "/" + names[i];
    SCOPED_TRACE(dev);
    EXPECT_EQ(n->name, names[i]);
    unsigned domain = 0, bus = 0, slot = 0, func = 0;
    ASSERT_EQ(std::sscanf(names[i].c_str(), "%x:%x:%x.%x", &domain, &bus, &slot, &func), 4);
    EXPECT_EQ(n->domain, domain);
    EXPECT_EQ(n->bus, bus);
    EXPECT_EQ(n->dev, slot);
    EXPECT_EQ(n->func, func);
    EXPECT_EQ(n->vendor_id, kernelNumber(dev + "/vendor", 16));
    EXPECT_EQ(n->device_id, kernelNumber(dev + "/device", 16));
    EXPECT_EQ(n->subvendor_id, kernelNumber(dev + "/subsystem_vendor", 16));
    EXPECT_EQ(n->subdevice_id, kernelNumber(dev + "/subsystem_device", 16));
    EXPECT_EQ(n->class_code, kernelNumber(dev + "/class", 16));
    EXPECT_EQ(n->irq, kernelNumber(dev + "/irq", 10) & 0xFFFF);
    ASSERT_NE(n->vendor, nullptr);
    EXPECT_EQ(n->vendor->vendor_id, n->vendor_id);
    EXPECT_EQ(n->subsystem == nullptr, n->subvendor_id == 0 && n->subdevice_id == 0);

    // The configuration copy is the kernel's first 256 bytes (an unprivileged reader gets only
    // the 64-byte header, which leaves no copy).
    std::string config = kivtest::readFile(dev + "/config");
    if (config.size() >= 256) {
      ASSERT_NE(n->config, nullptr);
      EXPECT_EQ(std::memcmp(n->config, config.data(), 256), 0);
      EXPECT_EQ(n->revision, static_cast<uint8_t>(config[8]));
      if (exists(dev + "/revision")) {
        EXPECT_EQ(n->revision, kernelNumber(dev + "/revision", 16));
      }
      // The kernel offers link attributes exactly for PCI Express devices.
      const bool express = exists(dev + "/current_link_width");
      EXPECT_EQ(get_pci_type(n), express ? 6 : 2);
      if (express) {
        const std::vector<std::pair<unsigned, uint8_t>> codes = {
            {1, 6}, {2, 7}, {4, 8}, {8, 9}, {12, 10}, {16, 11}, {32, 12}};
        unsigned width = static_cast<unsigned>(kernelNumber(dev + "/current_link_width", 10));
        uint8_t code = 2;
        for (auto [w, c] : codes)
          if (w == width) code = c;
        EXPECT_EQ(n->link_width, code);
      } else {
        EXPECT_EQ(n->link_width, 2);
      }
    } else {
      EXPECT_EQ(n->config, nullptr);
    }

    // Children are the device directories inside the device's own directory.
    std::vector<std::string> inner;
    if (DIR* d = ::opendir(dev.c_str())) {
      while (dirent* e = ::readdir(d))
        if (pci_dev_filter(e)) inner.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(inner.begin(), inner.end());
    std::vector<std::string> children;
    for (pci_node* c = n->child; c != nullptr; c = c->next) children.push_back(c->name);
    EXPECT_EQ(children, inner);
  }
  destroyTree(tree);
  kivtest::resetPciNameLists();
}

}  // namespace
