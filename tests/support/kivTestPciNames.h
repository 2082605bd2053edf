#pragma once
// The PCI ID name lists (device/kivPciNames.h) are process-wide: a test that fills them starts and
// ends with empty ones.

namespace kivtest {

// Frees every node of the four lists and leaves them empty.
void resetPciNameLists();

}  // namespace kivtest
