/*
 * Empties the four process-wide PCI name lists by walking each from its root.
 */
#include "kivTestPciNames.h"

#include <cstdlib>

#include "kivPciNames.h"

namespace kivtest {

void resetPciNameLists() {
  for (vendor_node* n = vendor_root; n != nullptr;) {
    // The link is read before the node is freed. A null name is fine, since free ignores null.
    vendor_node* next = n->next;
    std::free(n->name);
    std::free(n);
    n = next;
  }
  for (device_node* n = device_root; n != nullptr;) {
    device_node* next = n->next;
    std::free(n->name);
    std::free(n);
    n = next;
  }
  for (subsystem_node* n = subsystem_root; n != nullptr;) {
    subsystem_node* next = n->next;
    std::free(n->name);
    std::free(n);
    n = next;
  }
  for (class_node* n = class_root; n != nullptr;) {
    class_node* next = n->next;
    std::free(n->progif_name);
    std::free(n->subclass_name);
    std::free(n->class_name);
    std::free(n);
    n = next;
  }
  // Without this the roots would still point at freed nodes, and the next user of the lists would
  // follow them.
  vendor_root = nullptr;
  device_root = nullptr;
  subsystem_root = nullptr;
  class_root = nullptr;
}

}  // namespace kivtest
