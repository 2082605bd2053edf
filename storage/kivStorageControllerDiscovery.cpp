// The generic controller's discovery of its controller record from sysfs and the model tables.
// (Port status and the controller event: kivStorageControllerStatus.cpp; drives:
// kivStorageControllerDisks.cpp and kivStorageControllerDiskHealth.cpp; list synchronisation and the
// drive event rule: kivStorageControllerSync.cpp.)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Logger.h"
#include "kivCPtr.h"
#include "PCIeManufacturerResolver.h"
#include "SASResourceManager.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivPhysLocInterface.h"
#include "kivStorageController.h"
#include "kivStorageModels.h"
#include "kivSysfs.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "STOR_CTLR";

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }
bool debugOn() { return logger()->getDebugLoglevel() == 1; }

// Copies a malloc'ed text and frees it; "" for null.
std::string takeText(char* text) {
  kivCPtr<char> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace

int kivStorageController::discoverInventory(kivStorageControllerInfo& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  const bool removing = removePending.load();
  if (debugOn())
    KIV_LOG_DEBUG(kTag, "Gathering inventory for controller @ %s [0x%X, 0x%X] [%d].",
                  pciLocation.c_str(), chipsetID, boardID, removing ? 1 : 0);
  if (removing) {
    if (debugOn())
      KIV_LOG_DEBUG(kTag, "%s: Return last known inventory for removed controller.",
                    pciLocation.c_str());
    out = inventory;
    return 0;
  }

  // The record before this rebuild is the baseline for the controller event.
  lastInventory = inventory;
  inventory.setChipsetID(getChipsetID());
  inventory.setBoardID(getBoardID());
  const char* model = getStorageControllerModel(getChipsetID(), getBoardID(), 0xFF, nullptr);
  inventory.setModel(model != nullptr ? model : "");
  inventory.setFirmwareVersion(takeText(discoverFirmwareVersion()));
  inventory.setSerialNumber(takeText(discoverSerialNumber()));
  std::string manufacturer;
  discoverManufacturer(manufacturer);
  inventory.setManufacturer(manufacturer);
  inventory.setPartNumber(getHBAPartNumber(getChipsetID(), getBoardID(), nullptr));
  inventory.setProtocol("SAS/SATA");

  // Ports are rebuilt from the host paths; only the recovery time carries over, by host path.
  const std::vector<kivStorageControllerPortInfo> previousPorts = inventory.getControllerPortVector();
  inventory.clearControllerPortList();
  for (unsigned long i = 0; i < getPortListSize(); ++i) {
    kivStorageControllerPortInfo port;
    port.setOSInstanceName(getPort(i));
    std::string driverPath = getPort(i).substr(0, 255) + "/proc_name";
    if (driverPath.size() > 255) driverPath.resize(255);
    port.setDriverName(takeText(get_sysfs_str(kivpath::rooted(driverPath).c_str())));
    discoverControllerPortStatus(port);
    port.setATADeviceNumber(getATADeviceNumberForControllerPort(i));
    for (auto previous : previousPorts) {
      if (previous.getOSInstanceName() == port.getOSInstanceName())
        port.setLastRecoveryTimestamp(previous.getLastRecoveryTimestamp());
    }
    inventory.addControllerPort(port);
  }
  computeControllerStatus();

  kivPhysLocInterface* locations = kivPhysLocFactory::getPhysLocInterface();
  inventory.setPhysicalLocation(locations->getPhysLocForIOSlot(pciLocation));
  std::string description = "PCI " + pciLocation;
  const std::string geoID = kivUtils().getGeoIDStr(pciLocation);
  if (!geoID.empty() && geoID != "NotAvailable") description += " " + geoID;
  inventory.setDescription(description);
  if (debugOn())
    KIV_LOG_DEBUG(kTag, "pciloc=[%s] phyloc=[%s] Description=[%s]", pciLocation.c_str(),
                  inventory.getPhysicalLocation().c_str(), description.c_str());

  if (controllerEventsWanted()) generateEventOnStatusChange();
  // A new firmware (also the first one read) is worth a push after this build.
  if (inventory.getFirmwareVersion() != lastInventory.getFirmwareVersion())
    SASResourceManager::sendInventorytToZVKOnCacheBuild();

  lastInventory = inventory;
  out = inventory;
  return 0;
}

void kivStorageController::discoverManufacturer(std::string& out) {
  std::string subsystemVendor;  // none given: the resolver falls back to the PCI list's name
  PCIeManufacturerResolver().fetchManufacturer(getPciLocation(), subsystemVendor, out);
}
