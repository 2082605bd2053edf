#pragma once
// PCI ID names: four process-wide lists holding every distinct vendor, device, subsystem and class
// code the PCI device tree (kivPciTree.h) has met, one entry per distinct ID or ID combination,
// shared by every tree node that carries it. scan_hw_ids then names the entries from the host's
// copy of the public PCI ID database (pci.ids).
//
// Plain C interface, exported under these names. Entries are calloc'ed, names malloc'ed; neither is
// freed while the process lives (tree nodes point at them). No locks: building a tree, scanning names
// and reading them must not overlap.
#include <stdint.h>

extern "C" {

typedef struct vendor_node {
  uint16_t vendor_id;
  char* name;  // null until scan_hw_ids finds the vendor
  struct vendor_node* next;
} vendor_node;

typedef struct device_node {
  uint16_t vendor_id;
  uint16_t device_id;
  char* name;
  struct device_node* next;
} device_node;

typedef struct subsystem_node {
  uint16_t vendor_id;
  uint16_t device_id;
  uint16_t subvendor_id;
  uint16_t subdevice_id;
  char* name;
  struct subsystem_node* next;
} subsystem_node;

typedef struct class_node {
  uint32_t class_code;  // base class bits 23-16, subclass 15-8, programming interface 7-0
  char* progif_name;
  char* subclass_name;
  char* class_name;
  struct class_node* next;
} class_node;

// First entries of the four lists, null at load. The search functions never set them: whoever adds
// the first entry stores it (the PCI tree does).
extern vendor_node* vendor_root;
extern device_node* device_root;
extern subsystem_node* subsystem_root;
extern class_node* class_root;

// The pci.ids locations tried in this order (under the scratch root), ending with a null entry.
extern const char* const pci_ids[];

// The entry for the ID(s), appended when absent; with a null list a new entry the caller stores as
// the root. Null when an allocation fails, and from subsystem_search when both subsystem IDs are 0.
vendor_node* vendor_search(vendor_node* list, uint16_t vendor_id);
device_node* device_search(device_node* list, uint16_t vendor_id, uint16_t device_id);
subsystem_node* subsystem_search(subsystem_node* list, uint16_t vendor_id, uint16_t device_id,
                                 uint16_t subvendor_id, uint16_t subdevice_id);
class_node* class_search(class_node* list, uint32_t class_code);

// The entry or null; nothing is added.
vendor_node* vendor_find(vendor_node* list, uint16_t vendor_id);
device_node* device_find(device_node* list, uint16_t vendor_id, uint16_t device_id);
subsystem_node* subsystem_find(subsystem_node* list, uint16_t vendor_id, uint16_t device_id,
                               uint16_t subvendor_id, uint16_t subdevice_id);

// Name of the vendor's entry in the list of vendor_root; null without entry or name.
const char* get_vname(uint16_t vendor_id);

// Names the entries of all four lists from the first pci.ids of pci_ids that opens. Every entry
// keeps the first name a scan gives it, also when a later scan of another file brings another text,
// so a name pointer stays valid and keeps its text; a rescan names only entries still unnamed.
void scan_hw_ids(void);

}  // extern "C"
