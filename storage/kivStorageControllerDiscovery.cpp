// The generic controller's sysfs discovery of its controller record and drives, drive health, list
// synchronisation and status events.
//
// NOT YET BUILT: these operations need the physical-location interface, the PCIe manufacturer
// resolver, the SCSI/ATA pass-through functions and the storage manager's event operations. Until
// they are in place, each answers as a controller whose hardware reports nothing: the last known
// records stay as they are, no drive is found and no event is raised. The RAID back-ends replace the
// discovery operations with their own.
#include "kivStorageController.h"

int kivStorageController::discoverInventory(kivStorageControllerInfo& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  out = inventory;
  return 0;
}

int kivStorageController::discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& /*out*/) {
  return 0;
}

void kivStorageController::discoverManufacturer(std::string& /*out*/) {}

int kivStorageController::discoverPhysicalDiskStatus(kivDiskInfo& /*disk*/) { return 0; }

void kivStorageController::synchronizePhysicalDrivesInventory() {}

void kivStorageController::synchronizeLogicalDiskInventory() {}

bool kivStorageController::generateEventOnStatusChange() { return false; }

bool kivStorageController::generateEventOnStatusChange(kivDiskInfo* /*current*/,
                                                       kivDiskInfo* /*previous*/) {
  return false;
}
