/*
 * Builds a tree of PCI functions from a sysfs directory and answers questions about it.
 * pci_node_scan lists a directory, has fill_pci_node load one node per function, and descends into
 * device directories that hold further functions; siblings hang on next and prev, a lower level on
 * child. Filling a node also links it to the shared ID entries of kivPciNames.h and stores their
 * list roots. PciGetnode starts at pci_root and the slot queries at slots and slotcount. The code
 * here only reads these three after their initial values, so whoever scans has to set them before
 * such lookups can find anything.
 */
#include "kivPciTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kivCPtr.h"
#include "kivFd.h"
#include "kivPath.h"
#include "kivSysfs.h"
#include "portkit.h"

pci_node* pci_root = nullptr;
slot_entry** slots = nullptr;
// At -1, as at 0, the loops of the slot queries do not run, so they return their defaults until a
// table is set.
int slotcount = -1;

namespace {

// PCI allows 256 buses, so no real hierarchy is deeper; and one domain holds at most 65536
// functions. Linked directories can make a sysfs tree look deeper or wider than any PCI tree.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxNodes = 65536;

constexpr size_t kConfigSize = 256;
constexpr uint8_t kCapPciExpress = 0x10;

// Bytes of one large VPD resource header: tag, 16-bit little-endian length.
constexpr size_t kVpdHeader = 3;
constexpr uint8_t kVpdIdString = 0x82;
constexpr uint8_t kVpdReadOnly = 0x90;
constexpr uint8_t kVpdWritable = 0x91;

// Device and inode numbers identify a directory whatever path or link led to it, which comparing
// path texts could not do.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId& o) const { return dev == o.dev && ino == o.ino; }
};

// One instance serves a whole pci_node_scan call, so the node count covers all levels together and
// not each level on its own.
struct ScanState {
  std::vector<DirId> ancestors;  // the directories being listed, outermost first
  size_t nodes = 0;
};

bool dirId(const char* path, DirId& id) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Returns the scandir count, or -1 with `out` left as it was. Sorting by name makes the sibling
// order repeatable.
int listDevices(const char* dir, kivCArray<dirent>& out) {
  struct dirent** list = nullptr;
  int n = ::scandir(dir, &list, pci_dev_filter, alphasort);
  if (n >= 0) out = kivCArray<dirent>(list, n);
  return n;
}

// Reads until `size` bytes, the end of the file or an error.
size_t readUpTo(int fd, uint8_t* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Unlike readUpTo, takes whatever a single successful read gives, so a short count is a normal
// result; only an interrupted read is repeated.
ssize_t readOnce(int fd, uint8_t* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Fills `node` with the first entry of `dir` and appends a new sibling for each further one.
// Returns the number of entries listed, which can exceed the nodes made when a limit or a failed
// allocation ends the loop. With nothing to list, `node` stays untouched.
int scanLevel(pci_node* node, const char* dir, int depth, ScanState& state) {
  kivCArray<dirent> entries;
  int n = listDevices(dir, entries);
  if (n <= 0) return n;
  DirId self{};
  const bool known = dirId(dir, self);
  // Only the chain of open directories is kept, not every directory seen, so a function reachable
  // both directly and below its bridge gets a node in both places. Each push needs its pop below;
  // leaving the loop by return instead of break would leave a stale ancestor behind.
  if (known) state.ancestors.push_back(self);

  pci_node* cur = node;
  for (int i = 0; i < n; ++i) {
    const char* entry = entries[i]->d_name;
    std::memset(cur->name, 0, sizeof cur->name);
    std::memcpy(cur->name, entry, strnlen(entry, sizeof cur->name - 1));
    // "0000:03:00.1" gives domain 0, bus 3, device 0 and function 1.
    std::sscanf(entry, "%4hx:%2hhx:%2hhx.%1hhx", &cur->domain, &cur->bus, &cur->dev, &cur->func);
    // The closing slash is needed because fill_pci_node appends attribute names directly to this
    // text.
    const std::string path = std::string(dir) + "/" + entry + "/";
    fill_pci_node(cur, path.c_str());
    ++state.nodes;

    // A device directory that resolves to one being listed already is a loop of links: its node
    // is kept, its contents are not walked again.
    DirId inner{};
    const bool loop = dirId(path.c_str(), inner) &&
                      std::find(state.ancestors.begin(), state.ancestors.end(), inner) !=
                          state.ancestors.end();
    if (!loop && depth + 1 < kMaxDepth && state.nodes < kMaxNodes) {
      kivCArray<dirent> below;
      if (listDevices(path.c_str(), below) > 0) {
        pci_node* child = pci_node_create();
        if (child != nullptr) {
          cur->child = child;
          child->parent = cur;
          scanLevel(child, path.c_str(), depth + 1, state);
        }
      }
    }

    // Checked before the next node is created, so no empty node trails the list. As the count is
    // shared, reaching the limit deep in the tree also ends the loops of the levels above.
    if (i + 1 == n || state.nodes >= kMaxNodes) break;
    pci_node* next = pci_node_create();
    if (next == nullptr) break;
    cur->next = next;
    next->prev = cur;
    cur = next;
  }
  if (known) state.ancestors.pop_back();
  return n;
}

// Visits the positions of the capability list; `visit` returns false to stop. Ends at a pointer of
// 0, at a position met before (a looping list) and before reading past the copy.
template <typename Visit>
void walkCapabilities(const uint8_t* config, Visit visit) {
  // Bit 4 of the status register at offset 6 says whether a capability list exists; offset 0x34
  // holds the position of its first entry. Each entry starts with its ID, followed by the position
  // of the next.
  if (config == nullptr || (config[6] & 0x10) == 0 || config[0x34] == 0) return;
  bool seen[kConfigSize] = {};
  unsigned p = config[0x34];
  while (p != 0 && p + 1 < kConfigSize && !seen[p]) {
    seen[p] = true;
    if (!visit(p)) return;
    p = config[p + 1];
  }
}

// Turns a lane count into the width code, 6 for one lane up to 12 for 32 lanes. Any other count
// gives 2, which is also what get_pci_width returns without a matching slot.
uint8_t widthCode(unsigned width) {
  switch (width) {
    case 1: return 6;
    case 2: return 7;
    case 4: return 8;
    case 8: return 9;
    case 12: return 10;
    case 16: return 11;
    case 32: return 12;
    default: return 2;
  }
}

unsigned le16(const uint8_t* p) { return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8); }

// The identifier string of an image of `size` bytes; a length past the image ends with the image.
char* vpdName(const uint8_t* raw, size_t size) {
  if (size < kVpdHeader || raw[0] != kVpdIdString) return nullptr;
  // The bytes 82 05 00 announce five characters. The extra zeroed byte allocated next terminates
  // the copy, as the image holds no terminator.
  size_t length = std::min<size_t>(le16(raw + 1), size - kVpdHeader);
  char* name = static_cast<char*>(std::calloc(length + 1, 1));
  if (name != nullptr) std::memcpy(name, raw + kVpdHeader, length);
  return name;
}

// Appends the keywords of [pos, end) to the list whose last (empty) node is `cur`. False when an
// allocation failed. A keyword whose data would pass the end ends the walk.
bool walkKeywords(const uint8_t* raw, size_t pos, size_t end, vpd_tag*& cur, bool linkBack) {
  // A keyword has two name characters and one length byte, the same three bytes in size as a
  // resource header. "SN" with length 8 therefore moves the position on by 11.
  while (pos + kVpdHeader <= end) {
    const size_t n = raw[pos + 2];
    if (pos + kVpdHeader + n > end) break;
    // A keyword without data gets no node, but its header is still stepped over.
    if (n != 0) {
      char* value = static_cast<char*>(std::calloc(n + 1, 1));
      vpd_tag* next = static_cast<vpd_tag*>(std::calloc(1, sizeof(vpd_tag)));
      // Nothing has been written to `cur` yet, so on failure the list still ends in a valid empty
      // node and can be used and freed as it is.
      if (value == nullptr || next == nullptr) {
        std::free(value);
        std::free(next);
        return false;
      }
      cur->key[0] = static_cast<char>(raw[pos]);
      cur->key[1] = static_cast<char>(raw[pos + 1]);
      cur->key[2] = '\0';
      std::memcpy(value, raw + pos + kVpdHeader, n);
      cur->value = value;
      cur->next = next;
      // Nodes created for the writable area keep a null prev, so the list can be followed reliably
      // only through next.
      if (linkBack) next->prev = cur;
      cur = next;
    }
    pos += kVpdHeader + n;
  }
  return true;
}

// Returns a list that ends in an empty node, or null when the identifier string or the read-only
// area is not where it should be. An image with both headers but no keywords gives just the empty
// node. The caller frees the list with pci_free_vpdtags.
vpd_tag* vpdTags(const uint8_t* raw, size_t size) {
  if (size < kVpdHeader || raw[0] != kVpdIdString) return nullptr;
  // The read-only area follows the identifier string, the writable area the read-only one.
  const size_t readOnly = kVpdHeader + le16(raw + 1);
  if (readOnly + kVpdHeader > size || raw[readOnly] != kVpdReadOnly) return nullptr;
  vpd_tag* first = static_cast<vpd_tag*>(std::calloc(1, sizeof(vpd_tag)));
  if (first == nullptr) return nullptr;
  vpd_tag* cur = first;
  const size_t roStart = readOnly + kVpdHeader;
  // With a five-byte identifier the read-only header is at 8 and its data at 11; a length of 32
  // puts the end, and the writable header, at 43. The end is cut to the image size only for the
  // walk, so an area running past the image also rules out a writable one.
  const size_t roEnd = roStart + le16(raw + readOnly + 1);
  if (!walkKeywords(raw, roStart, std::min(roEnd, size), cur, true)) return first;
  const size_t writable = roEnd;
  if (writable + kVpdHeader <= size && raw[writable] == kVpdWritable) {
    const size_t rwStart = writable + kVpdHeader;
    walkKeywords(raw, rwStart, std::min(rwStart + le16(raw + writable + 1), size), cur, false);
  }
  return first;
}

const slot_entry* slotAt(int i) { return slots != nullptr ? slots[i] : nullptr; }

// The function number is not compared: all functions of a device share its slot.
bool slotMatches(const slot_entry* s, const pci_node* node) {
  return s != nullptr && node != nullptr && s->seg == node->domain && s->bus == node->bus &&
         s->dev == node->dev;
}

bool readLinkText(const std::string& path, std::string& target) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  // readlink adds no terminator, so the returned length must set the size of the text.
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

pci_node* pci_node_create(void) { return static_cast<pci_node*>(std::calloc(1, sizeof(pci_node))); }

int pci_node_scan(pci_node* node, const char* dir) {
  if (node == nullptr || dir == nullptr) return 0;
  ScanState state;
  return scanLevel(node, dir, 0, state);
}

// The node must come from pci_node_create or an earlier fill, because the old config, VPD name and
// tags are freed here. `dir` has to end with a slash.
void fill_pci_node(pci_node* node, const char* dir) {
  if (node == nullptr || dir == nullptr) return;
  char path[256];
  const size_t dirLength = std::strlen(dir);
  // A path that would not fit is no path at all (an open of "" fails), rather than a cut one that
  // may name another file.
  auto attribute = [&](const char* name) -> const char* {
    // All calls share this one buffer, so each path must be used before the next attribute is
    // asked for.
    bufprep(path, dir);
    if (dirLength + std::strlen(name) >= sizeof path)
      path[0] = '\0';
    else
      Str_Strncat(path, sizeof path, name, sizeof path - dirLength);
    return path;
  };

  node->vendor_id = get_sysfs_shex(attribute("vendor"));
  node->device_id = get_sysfs_shex(attribute("device"));
  node->subvendor_id = get_sysfs_shex(attribute("subsystem_vendor"));
  node->subdevice_id = get_sysfs_shex(attribute("subsystem_device"));
  // Only the low 16 bits are kept: a result of -1 would be stored as 65535.
  node->irq = static_cast<uint32_t>(get_sysfs_int(attribute("irq"))) & 0xFFFFu;
  node->class_code = get_sysfs_ihex(attribute("class"));

  std::free(node->config);
  node->config = nullptr;
  node->caps = 0;
  node->revision = 0;
  node->link_width = 0;
  {
    kivFd fd(::open(attribute("config"), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
      uint8_t* copy = static_cast<uint8_t*>(std::malloc(kConfigSize));
      // A partial copy is dropped, since the capability walk may read any of the 256 bytes. Config
      // then stays null and link_width 0, whereas 2 means the copy was read but gave no known
      // width.
      if (copy != nullptr && readUpTo(fd.get(), copy, kConfigSize) == kConfigSize) {
        node->config = copy;
        node->caps = pci_get_caps(copy);
        node->revision = pci_get_revision(copy);
        node->link_width = pci_get_lnkwidth(copy);
      } else {
        std::free(copy);
      }
    }
  }

  std::free(node->vpd_name);
  node->vpd_name = nullptr;
  pci_free_vpdtags(node->vpd_tags);
  node->vpd_tags = nullptr;
  std::free(node->vpd_raw);
  node->vpd_raw = static_cast<uint8_t*>(std::calloc(KIV_PCI_VPD_IMAGE_SIZE, 1));
  if (node->vpd_raw != nullptr) {
    kivFd fd(::open(attribute("vpd"), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
      ssize_t n = readOnce(fd.get(), node->vpd_raw, KIV_PCI_VPD_IMAGE_SIZE);
      if (n > 0) {
        // Only the bytes the device gave are parsed.
        node->vpd_name = vpdName(node->vpd_raw, static_cast<size_t>(n));
        node->vpd_tags = vpdTags(node->vpd_raw, static_cast<size_t>(n));
      }
    }
    // The image is only needed for parsing. The name and tags are copies of their own, and vpd_raw
    // is null once the node is filled.
    std::free(node->vpd_raw);
    node->vpd_raw = nullptr;
  }

  node->vendor = vendor_search(vendor_root, node->vendor_id);
  // A search on an empty list returns an entry nothing else refers to, so it has to become the
  // root; later searches append to that list. The same holds for the three lists below, though the
  // subsystem entry may be null when both its IDs are 0.
  if (vendor_root == nullptr) vendor_root = node->vendor;
  node->device = device_search(device_root, node->vendor_id, node->device_id);
  if (device_root == nullptr) device_root = node->device;
  node->subsystem = subsystem_search(subsystem_root, node->vendor_id, node->device_id,
                                     node->subvendor_id, node->subdevice_id);
  if (subsystem_root == nullptr) subsystem_root = node->subsystem;
  node->pci_class = class_search(class_root, node->class_code);
  if (class_root == nullptr) class_root = node->pci_class;
}

int pci_dev_filter(const struct dirent* entry) {
  if (entry == nullptr) return 0;
  const char* name = entry->d_name;
  // The length test makes the index 10 below valid. Names with ":pcie" are the port service
  // entries under a bridge, such as "0000:00:1c.0:pcie001", which the position test alone would
  // accept.
  if (std::strlen(name) < 11 || std::strstr(name, ":pcie") != nullptr) return 0;
  return name[4] == ':' && name[7] == ':' && name[10] == '.' ? 1 : 0;
}

// `dest` must have room for 256 bytes whatever the length of `src`; longer text is cut to 255
// characters and stays terminated.
char* bufprep(char* dest, const char* src) {
  std::memset(dest, 0, 256);
  if (src != nullptr) std::strncpy(dest, src, 255);
  return dest;
}

uint32_t pci_get_caps(const uint8_t* config) {
  uint32_t caps = 0;
  walkCapabilities(config, [&](unsigned p) {
    // Capability ID n sets bit n - 1, so PCI Express, 0x10, sets bit 15, the one get_pci_type
    // tests. The mask keeps the shift below the width of the type.
    caps |= 1u << ((static_cast<unsigned>(config[p]) - 1u) & 31u);
    return true;
  });
  return caps;
}

uint8_t pci_get_revision(const uint8_t* config) { return config != nullptr ? config[8] : 0; }

uint8_t pci_get_lnkwidth(const uint8_t* config) {
  unsigned express = 0;
  // Position 0 can mean "not found" because the walk never visits it.
  walkCapabilities(config, [&](unsigned p) {
    if (config[p] != kCapPciExpress) return true;
    express = p;
    return false;
  });
  // Link Status sits at 0x12 in the PCI Express capability; it must lie inside the copy.
  if (express == 0 || express + 0x13 >= kConfigSize) return 2;
  // Bits 4 to 9 of Link Status hold the negotiated lane count: 0x0083 gives 8 lanes, and so width
  // code 9.
  return widthCode((le16(config + express + 0x12) >> 4) & 0x3Fu);
}

// `raw` must point to KIV_PCI_VPD_IMAGE_SIZE bytes, as the parser takes that as the image's
// length. The caller frees the returned name.
char* pci_get_vpdname(const uint8_t* raw) {
  return raw != nullptr ? vpdName(raw, KIV_PCI_VPD_IMAGE_SIZE) : nullptr;
}

vpd_tag* pci_get_vpdtags(const uint8_t* raw) {
  return raw != nullptr ? vpdTags(raw, KIV_PCI_VPD_IMAGE_SIZE) : nullptr;
}

void vpd_node_destroy(vpd_tag* list) {
  while (list != nullptr) {
    vpd_tag* next = list->next;
    std::free(list->value);
    std::free(list);
    list = next;
  }
}

void pci_free_vpdtags(vpd_tag* list) { vpd_node_destroy(list); }

// Frees this node and the data it owns, not its siblings or children. The vendor, device,
// subsystem and class entries are shared and stay, and pci_root is not changed.
void pci_node_destroy(pci_node* node) {
  if (node == nullptr) return;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  if (node->child != nullptr) node->child->parent = node->parent;
  if (node->parent != nullptr) node->parent->child = node->child;
  std::free(node->config);
  std::free(node->vpd_raw);
  std::free(node->vpd_name);
  pci_free_vpdtags(node->vpd_tags);
  std::free(node);
}

// Searches depth first, looking below each node before comparing the node itself. The domain plays
// no part, so the first match in any domain is returned.
pci_node* pci_node_find(pci_node* node, unsigned int bus, unsigned int dev, unsigned int func) {
  for (pci_node* n = node; n != nullptr; n = n->next) {
    if (n->child != nullptr) {
      if (pci_node* hit = pci_node_find(n->child, bus, dev, func)) return hit;
    }
    if (n->bus == bus && n->dev == dev && n->func == func) return n;
  }
  return nullptr;
}

// Looks only through the siblings starting at pci_root; pci_node_find also descends into children.
pci_node* PciGetnode(unsigned int bus, unsigned int dev, unsigned int func) {
  for (pci_node* n = pci_root; n != nullptr; n = n->next)
    if (n->bus == bus && n->dev == dev && n->func == func) return n;
  return nullptr;
}

// Fields that cannot be read stay 0, so the text should be a full address. The domain is parsed
// only to get past it.
pci_node* PciGetnode_str(const char* address) {
  if (address == nullptr) return nullptr;
  unsigned short domain = 0;
  unsigned char bus = 0, dev = 0, func = 0;
  std::sscanf(address, "%4hx:%2hhx:%2hhx.%1hhx", &domain, &bus, &dev, &func);
  return PciGetnode(bus, dev, func);
}

char* PciGetVPDProductName(pci_node* node) { return node != nullptr ? node->vpd_name : nullptr; }

// Tests the values and not the keywords. The text belongs to the node and lasts until it is
// refilled or destroyed.
char* PciGetVPDataProductName(pci_node* node) {
  if (node == nullptr) return nullptr;
  for (vpd_tag* t = node->vpd_tags; t != nullptr; t = t->next)
    if (t->value != nullptr && std::strncmp(t->value, "VX", 2) == 0) return t->value;
  return nullptr;
}

// Compares as many characters as `tag` has, so "V" finds the first keyword beginning with V. The
// closing empty node matches no non-empty tag.
char* PciGetVPDtag(pci_node* node, const char* tag) {
  if (node == nullptr || tag == nullptr) return nullptr;
  const size_t length = std::strlen(tag);
  for (vpd_tag* t = node->vpd_tags; t != nullptr; t = t->next)
    if (std::strncmp(t->key, tag, length) == 0) return t->value;
  return nullptr;
}

uint8_t get_pci_class(uint32_t class_code) { return static_cast<uint8_t>((class_code >> 16) & 0xFFu); }

int get_pci_type(pci_node* node) {
  return node != nullptr && (node->caps & (1u << (kCapPciExpress - 1))) != 0 ? 6 : 2;
}

// Taking 2 off brings the table's data_width to the scale of widthCode: 10 becomes 8, the code for
// four lanes.
int get_pci_width(pci_node* node) {
  for (int i = 0; i < slotcount; ++i)
    if (slotMatches(slotAt(i), node)) return static_cast<int>(slotAt(i)->data_width) - 2;
  return 2;
}

unsigned int get_pci_slot(pci_node* node) {
  for (int i = 0; i < slotcount; ++i)
    if (slotMatches(slotAt(i), node)) return slotAt(i)->slot_id;
  return 0;
}

// A matching entry with a slot_type of 0xA4 or less does not end the search; a later entry for the
// same device can still give 2.
int get_pci_extended_info(pci_node* node) {
  for (int i = 0; i < slotcount; ++i)
    if (slotMatches(slotAt(i), node) && slotAt(i)->slot_type > 0xA4) return 2;
  return 0;
}

int is_VX(uint16_t vendor_id) {
  for (uint16_t id : kivMakerPciVendorIds)
    if (id == vendor_id) return 1;
  return 0;
}

// Returns a new string the caller must free, including "NotAvailable", or null when neither link
// can be read.
char* getPCISlotString(const char* path) {
  if (path == nullptr) return nullptr;
  // The fallback reads "<path>/device" from a copy: the caller's buffer is of unknown size.
  std::string target;
  if (!readLinkText(path, target) && !readLinkText(std::string(path) + "/device", target))
    return nullptr;
  // The entry's own name and the directories between it and the device (such as "net") are passed
  // over: the first component from the end that begins with a digit is the device's address.
  for (size_t slash = target.rfind('/'); slash != std::string::npos; slash = target.rfind('/')) {
    const char* component = target.c_str() + slash + 1;
    if (std::isdigit(static_cast<unsigned char>(*component))) return strdup(component);
    target.erase(slash);
  }
  return strdup("NotAvailable");
}

// Returns the 1-based position of the slot in the sorted listing, not the slot's name, and 0 when
// none matches. Entries that cannot be opened still count towards the position, and with several
// matches the last one wins.
int get_pcislot(const char* address) {
  if (address == nullptr) return 0;
  const std::string dir = kivpath::rooted("/sys/bus/pci/slots/");
  struct dirent** list = nullptr;
  int n = ::scandir(dir.c_str(), &list, file_select, alphasort);
  if (n < 0) return 0;
  kivCArray<dirent> entries(list, n);
  int position = 0;
  for (int i = 0; i < entries.size(); ++i) {
    kivFd fd(::open((dir + entries[i]->d_name + "/address").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    char buf[81] = {0};
    ssize_t r = readOnce(fd.get(), reinterpret_cast<uint8_t*>(buf), 80);
    // The file's text without its newline is compared with the beginning of the address.
    if (r > 0 && std::strncmp(buf, address, static_cast<size_t>(r - 1)) == 0) position = i + 1;
  }
  return position;
}
