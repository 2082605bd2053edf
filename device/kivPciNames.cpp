#include "kivPciNames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kivPath.h"

vendor_node* vendor_root = nullptr;
device_node* device_root = nullptr;
subsystem_node* subsystem_root = nullptr;
class_node* class_root = nullptr;

const char* const pci_ids[] = {"/usr/share/hwdata/pci.ids", "/usr/share/pci.ids",
                               "/usr/share/misc/pci.ids", nullptr};

namespace {

// Walks a list for the first entry `same` accepts, or appends a new one that `fill` sets up.
template <typename Node, typename Same, typename Fill>
Node* searchOrAppend(Node* list, Same same, Fill fill) {
  Node* last = nullptr;
  for (Node* n = list; n != nullptr; n = n->next) {
    if (same(n)) return n;
    last = n;
  }
  Node* fresh = static_cast<Node*>(std::calloc(1, sizeof(Node)));
  if (fresh == nullptr) return nullptr;
  fill(fresh);
  if (last != nullptr) last->next = fresh;
  return fresh;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

unsigned hexValue(const char* text) {
  return static_cast<unsigned>(std::strtol(text, nullptr, 16));
}

// The line's text from column `col`; empty when the line is shorter (the fgets buffer holds stale
// bytes beyond the line's end).
const char* textFrom(const char* line, size_t length, size_t col) {
  return col <= length ? line + col : "";
}

char* copyText(const char* text) { return strdup(text); }

// A name, once given, stays for good: callers may hold the pointer, as names are never freed.
// Replacing it when a rescan brings another text would free what they hold, or else leave one more
// copy behind at every change.
void nameOnce(char*& name, const char* text) {
  if (name == nullptr) name = copyText(text);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

vendor_node* vendor_search(vendor_node* list, uint16_t vendor_id) {
  return searchOrAppend(
      list, [&](vendor_node* n) { return n->vendor_id == vendor_id; },
      [&](vendor_node* n) { n->vendor_id = vendor_id; });
}

device_node* device_search(device_node* list, uint16_t vendor_id, uint16_t device_id) {
  return searchOrAppend(
      list, [&](device_node* n) { return n->vendor_id == vendor_id && n->device_id == device_id; },
      [&](device_node* n) {
        n->vendor_id = vendor_id;
        n->device_id = device_id;
      });
}

subsystem_node* subsystem_search(subsystem_node* list, uint16_t vendor_id, uint16_t device_id,
                                 uint16_t subvendor_id, uint16_t subdevice_id) {
  if (subvendor_id == 0 && subdevice_id == 0) return nullptr;
  return searchOrAppend(
      list,
      [&](subsystem_node* n) {
        return n->vendor_id == vendor_id && n->device_id == device_id &&
               n->subvendor_id == subvendor_id && n->subdevice_id == subdevice_id;
      },
      [&](subsystem_node* n) {
        n->vendor_id = vendor_id;
        n->device_id = device_id;
        n->subvendor_id = subvendor_id;
        n->subdevice_id = subdevice_id;
      });
}

class_node* class_search(class_node* list, uint32_t class_code) {
  return searchOrAppend(
      list, [&](class_node* n) { return n->class_code == class_code; },
      [&](class_node* n) { n->class_code = class_code; });
}

vendor_node* vendor_find(vendor_node* list, uint16_t vendor_id) {
  for (vendor_node* n = list; n != nullptr; n = n->next)
    if (n->vendor_id == vendor_id) return n;
  return nullptr;
}

device_node* device_find(device_node* list, uint16_t vendor_id, uint16_t device_id) {
  for (device_node* n = list; n != nullptr; n = n->next)
    if (n->vendor_id == vendor_id && n->device_id == device_id) return n;
  return nullptr;
}

subsystem_node* subsystem_find(subsystem_node* list, uint16_t vendor_id, uint16_t device_id,
                               uint16_t subvendor_id, uint16_t subdevice_id) {
  for (subsystem_node* n = list; n != nullptr; n = n->next)
    if (n->vendor_id == vendor_id && n->device_id == device_id && n->subvendor_id == subvendor_id &&
        n->subdevice_id == subdevice_id)
      return n;
  return nullptr;
}

const char* get_vname(uint16_t vendor_id) {
  vendor_node* n = vendor_find(vendor_root, vendor_id);
  return n != nullptr ? n->name : nullptr;
}

void scan_hw_ids(void) {
  std::unique_ptr<FILE, FileCloser> file;
  for (const char* const* p = pci_ids; *p != nullptr && !file; ++p)
    file.reset(std::fopen(kivpath::rooted(*p).c_str(), "re"));
  if (!file) return;

  uint16_t vendor = 0, device = 0;
  bool vendorFound = false, deviceFound = false, inClasses = false;
  uint32_t classCode = 0;
  char className[80] = {0};

  char line[256];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';

    if (line[0] == 'C') {
      // "C bb  name": a base class; its subclasses and interfaces follow, indented.
      classCode = (hexValue(textFrom(line, length, 2)) & 0xFFu) << 16;
      const char* name = textFrom(line, length, 6);
      std::memset(className, 0, sizeof className);
      std::memcpy(className, name, strnlen(name, sizeof className - 1));
      inClasses = true;
    } else if (line[0] == '\t' && isHexDigit(line[1]) && inClasses) {
      // "\tss  name": a subclass names every class entry of this base class and subclass.
      const char* name = textFrom(line, length, 5);
      if (length > 3) line[3] = '\0';
      classCode = (classCode & 0xFF0000u) | ((hexValue(line + 1) & 0xFFu) << 8);
      for (class_node* n = class_root; n != nullptr; n = n->next) {
        if ((n->class_code & 0xFFFF00u) != classCode) continue;
        nameOnce(n->class_name, className);
        nameOnce(n->subclass_name, name);
      }
    } else if (line[0] == '\t' && line[1] == '\t' && isHexDigit(line[2]) && inClasses) {
      // "\t\tpp  name": a programming interface of the current subclass.
      const char* name = textFrom(line, length, 6);
      if (length > 4) line[4] = '\0';
      classCode = (classCode & 0xFFFF00u) | (hexValue(line + 2) & 0xFFu);
      for (class_node* n = class_root; n != nullptr; n = n->next)
        if (n->class_code == classCode) nameOnce(n->progif_name, name);
    } else if (line[0] == '\t' && isHexDigit(line[1]) && vendorFound) {
      // "\tdddd  name": a device of the current vendor.
      const char* name = textFrom(line, length, 7);
      if (length > 5) line[5] = '\0';
      device = static_cast<uint16_t>(hexValue(line + 1));
      device_node* n = device_find(device_root, vendor, device);
      deviceFound = n != nullptr;
      if (n != nullptr) nameOnce(n->name, name);
    } else if (line[0] == '\t' && line[1] == '\t' && isHexDigit(line[2]) && deviceFound) {
      // "\t\tvvvv dddd  name": a subsystem of the current device.
      const char* name = textFrom(line, length, 13);
      if (length > 6) line[6] = '\0';
      if (length > 11) line[11] = '\0';
      uint16_t subvendor = static_cast<uint16_t>(hexValue(line + 2));
      uint16_t subdevice = static_cast<uint16_t>(hexValue(textFrom(line, length, 7)));
      subsystem_node* n = subsystem_find(subsystem_root, vendor, device, subvendor, subdevice);
      if (n != nullptr) nameOnce(n->name, name);
    } else if (isHexDigit(line[0])) {
      // "vvvv  name": a vendor. Its device lines follow only while it has an entry.
      const char* name = textFrom(line, length, 6);
      if (length > 4) line[4] = '\0';
      vendor = static_cast<uint16_t>(hexValue(line));
      vendor_node* n = vendor_find(vendor_root, vendor);
      vendorFound = n != nullptr;
      if (n != nullptr) nameOnce(n->name, name);
    }
    // Anything else (comments, blank lines) is skipped.
  }
}
