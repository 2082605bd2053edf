#pragma once
// PCI device tree: an in-memory tree of the PCI devices found under a sysfs directory, each node
// with its address, IDs, class, interrupt line, a copy of the first 256 bytes of its configuration
// space (capability set, revision, PCI Express link width) and its Vital Product Data (identifier
// string and keywords), linked to the shared name lists of kivPciNames.h. Lookups by address, VPD
// keyword, slot record, slot directory and sysfs class entry.
//
// Plain C interface, exported under these names. Nodes, buffers, names and keyword values come from
// malloc/calloc and are released with free (pci_node_destroy, pci_free_vpdtags); a text returned by
// getPCISlotString is freed by the caller. Directory paths are used as given: callers put the
// scratch root in front (kivpath::rooted); the fixed "/sys/bus/pci/slots/" of get_pcislot goes
// through it here. No locks: building or destroying a tree must not overlap with another build or
// with lookups.
#include <dirent.h>
#include <stdint.h>

#include "kivPciNames.h"

extern "C" {

// One VPD keyword. The list always ends with an empty node (no key, null value).
typedef struct vpd_tag {
  char key[3];  // the two keyword characters and a NUL
  char* value;  // the keyword's data up to its first NUL
  struct vpd_tag* next;
  struct vpd_tag* prev;  // set on nodes made from the read-only area, null otherwise
} vpd_tag;

typedef struct pci_node {
  char name[16];  // directory name (the PCI address text), at most 15 characters
  uint16_t domain;
  uint8_t bus;
  uint8_t dev;
  uint8_t func;
  uint16_t vendor_id;
  uint16_t device_id;
  uint16_t subvendor_id;
  uint16_t subdevice_id;
  uint32_t class_code;  // base class 23-16, subclass 15-8, programming interface 7-0
  uint32_t caps;        // bit ((ID - 1) mod 32) for each capability ID in the list
  uint8_t revision;     // configuration byte 8
  uint8_t link_width;   // PCI Express negotiated link width as a width code (below)
  uint8_t* config;      // 256-byte configuration copy, or null
  vendor_node* vendor;
  device_node* device;
  subsystem_node* subsystem;  // null when both subsystem IDs are 0
  class_node* pci_class;
  uint8_t* vpd_raw;  // only while the node is being filled
  char* vpd_name;    // VPD identifier string, or null
  vpd_tag* vpd_tags;  // VPD keyword list, or null
  uint32_t irq;       // low 16 bits of "irq"
  struct pci_node* next;
  struct pci_node* prev;
  struct pci_node* child;   // first device found inside this device's directory
  struct pci_node* parent;  // set only on a first child
} pci_node;

// A slot record (the SMBIOS system slot's fields).
typedef struct slot_entry {
  uint32_t seg;
  uint32_t bus;
  uint32_t dev;
  uint32_t slot_type;   // above 0xA4: a PCI Express slot
  uint32_t data_width;  // bus width code
  uint32_t current_usage;  // not read here
  uint32_t slot_length;    // not read here
  uint32_t slot_id;
} slot_entry;

// Width codes: link width 1, 2, 4, 8, 12, 16, 32 give 6 to 12; anything else (or no PCI Express
// capability) gives 2.

// Set by whoever builds a tree or a slot table; nothing here writes them.
extern pci_node* pci_root;   // null at load
extern slot_entry** slots;   // null at load
extern int slotcount;        // -1 at load

// Size of the raw VPD image fill_pci_node reads (bytes past what the device gave are zero).
#define KIV_PCI_VPD_IMAGE_SIZE 4096

pci_node* pci_node_create(void);
// Fills `node` (an empty node) and the nodes it creates from the PCI devices under `dir`: siblings
// in name order, children from each device's own directory. The number of device entries found in
// `dir`; 0 or less when none or when it cannot be listed (node untouched). The walk ends at loops
// of linked directories, below 256 levels and after 65536 nodes.
int pci_node_scan(pci_node* node, const char* dir);
// Reads one device's attributes, configuration space and VPD; `dir` ends in "/".
void fill_pci_node(pci_node* node, const char* dir);
// scandir filter: 1 for a name shaped as "%04x:%02x:%02x.%x" without ":pcie".
int pci_dev_filter(const struct dirent* entry);
// Zero-fills the 256-byte `dest` and copies at most 255 characters of `src` into it.
char* bufprep(char* dest, const char* src);

// Facts of a 256-byte configuration copy. Capability walks end at a pointer of 0, at a position
// already visited and before any read past the copy.
uint32_t pci_get_caps(const uint8_t* config);
uint8_t pci_get_revision(const uint8_t* config);
uint8_t pci_get_lnkwidth(const uint8_t* config);

// Parsers of a raw VPD image of KIV_PCI_VPD_IMAGE_SIZE bytes; lengths that point past the image
// end there.
char* pci_get_vpdname(const uint8_t* raw);
vpd_tag* pci_get_vpdtags(const uint8_t* raw);
void vpd_node_destroy(vpd_tag* list);
void pci_free_vpdtags(vpd_tag* list);

// Unlinks the node from its chains and frees it with its buffers (not its children or siblings).
void pci_node_destroy(pci_node* node);

// First node with these numbers in the chain from `node`, each node's children searched before it.
pci_node* pci_node_find(pci_node* node, unsigned int bus, unsigned int dev, unsigned int func);
// First node with these numbers in the top-level chain of pci_root.
pci_node* PciGetnode(unsigned int bus, unsigned int dev, unsigned int func);
pci_node* PciGetnode_str(const char* address);
char* PciGetVPDProductName(pci_node* node);
// First keyword value beginning with "VX".
char* PciGetVPDataProductName(pci_node* node);
// Value of the first keyword whose key begins with `tag` (strncmp over strlen(tag)).
char* PciGetVPDtag(pci_node* node, const char* tag);

uint8_t get_pci_class(uint32_t class_code);
int get_pci_type(pci_node* node);            // 6 with the PCI Express capability, else 2
int get_pci_width(pci_node* node);           // slot's width code - 2; 2 without a slot record
unsigned int get_pci_slot(pci_node* node);   // slot_id; 0 without a slot record
int get_pci_extended_info(pci_node* node);   // 2 for a PCI Express slot, else 0

// The maker's own PCI vendor IDs.
int is_VX(uint16_t vendor_id);

// The PCI address of the device behind a sysfs entry (the entry's link, else its "device" link):
// a malloc'ed text, "NotAvailable" when the target names no address, null when neither link reads.
// The caller's text is not changed.
char* getPCISlotString(const char* path);
// 1-based position, in the sorted listing of /sys/bus/pci/slots, of the last slot whose address
// file matches the beginning of `address`; 0 when none.
int get_pcislot(const char* address);

}  // extern "C"

// The three PCI vendor IDs under which the maker registers its devices (none of them is listed in
// the public pci.ids, so no other vendor is taken for the maker).
constexpr uint16_t kivMakerPciVendorIds[3] = {0x1eea, 0x1eeb, 0x1eee};
