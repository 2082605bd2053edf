// The drives and volumes of a MegaRAID controller from the storage library's cache. What events set
// (a drive's or volume's event state and health, a volume's consistency-check state) is carried from
// one discovery to the next by serial number for drives and by durable name for volumes.
#include <string>
#include <vector>

#include "kivLogFormat.h"
#include "kivMegaRAIDController.h"
#include "kivPhysLocInterface.h"
#include "kivStorageModels.h"

namespace {

constexpr const char* TAG = "STOR_MR";

// An event state or health of 0 (nothing reported yet) takes the record's own.
template <typename Record>
void defaultEventStatus(Record& record) {
  if (record.getEventState() == KIV_RESOURCE_STATE_UNKNOWN) record.setEventState(record.getState());
  if (record.getEventHealth() == KIV_RESOURCE_HEALTH_UNKNOWN)
    record.setEventHealth(record.getHealth());
}

}  // namespace

void kivMegaRAIDController::discoverPhysicalDiskAttributes(kivDiskInfo& drive, const PD_INFO& record) {
  drive.setProtocol(record.interfaceType);
  drive.setMediaType(record.mediaType);
  drive.setHealth(getHealthEnum(record.health));
  drive.setState(getStateEnum(record.state));
  drive.setSlot(std::to_string(record.slotNumber));
  drive.setModel(record.model);
  drive.setSerialNumber(record.serialNumber);
  drive.setCapacityBytes(record.capacity);
  drive.setRevision(record.revision);
  drive.setManufacturer(record.vendor);
  // The library's PCI location of the controller: this class keeps none of its own.
  const std::string controllerPci =
      kivStoreLibInterface::getInstance()->getControllerInventory(controllerId).pciLocation;
  drive.setPhysicalLocation(kivPhysLocFactory::getPhysLocInterface()->getPhysLocForChassisDriveSlot(
      controllerPci, record.slotNumber));
  drive.setPartNumber(getDiskPartNumber(drive.getModel(), nullptr));
}

int kivMegaRAIDController::discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  lastPhysicalDrivesInventory = physicalDrivesInventory;
  physicalDrivesInventory.clear();
  KIV_LOG_DEBUG(TAG, "discoverPhysicalDiskInventory for ctrl %d", static_cast<int>(controllerId));

  const std::vector<PD_INFO> records =
      kivStoreLibInterface::getInstance()->getPDInventoryForCtrl(controllerId);
  for (const PD_INFO& record : records) {
    KIV_LOG_DEBUG(TAG, "discoverPhysicalDiskInventory SN:%s", record.serialNumber.c_str());
    kivDiskInfo drive;
    discoverPhysicalDiskAttributes(drive, record);
    for (kivDiskInfo& previous : lastPhysicalDrivesInventory) {
      if (previous.getSerialNumber() != drive.getSerialNumber()) continue;
      drive.setEventState(previous.getEventState());
      drive.setEventHealth(previous.getEventHealth());
      break;
    }
    defaultEventStatus(drive);
    physicalDrivesInventory.push_back(std::move(drive));
  }

  // Drives that vanished stay in the list as missing placeholders; the storage manager gets only
  // the drives present.
  synchronizePhysicalDrivesInventory();
  out.clear();
  for (kivDiskInfo& drive : physicalDrivesInventory)
    if (!drive.getDeviceMissing()) out.push_back(drive);
  return 0;
}

int kivMegaRAIDController::discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  lastLogicalDiskInventory = logicalDiskInventory;
  logicalDiskInventory.clear();
  KIV_LOG_DEBUG(TAG, "Gathering volume inventory for MegaRAID controller @ %s [0x%X, 0x%X].",
                getPciLocation().c_str(), getChipsetID(), getBoardID());
  populateDeviceNameMap();

  const std::vector<LD_INFO> records =
      kivStoreLibInterface::getInstance()->getLDInventoryForCtrl(controllerId);
  for (const LD_INFO& record : records) {
    KIV_LOG_DEBUG(TAG, "discoverLogicalDiskInventory %d", static_cast<int>(record.targetId));
    kivLogicalDiskInfo volume;
    volume.setLogicalDiskID(std::to_string(record.targetId));
    volume.setDurableName(record.durableName);
    volume.setCapacityBytes(record.capacity);
    volume.setState(getStateEnum(record.state));
    volume.setHealth(getHealthEnum(record.health));
    for (kivLogicalDiskInfo& previous : lastLogicalDiskInventory) {
      if (previous.getDurableName() != volume.getDurableName()) continue;
      volume.setEventState(previous.getEventState());
      volume.setEventHealth(previous.getEventHealth());
      volume.setLastCCResult(previous.getLastCCResult());
      volume.setErrorInCurrentPass(previous.getErrorInCurrentPass());
      volume.setCCEventMessage(previous.getCCEventMessage());
      break;
    }
    defaultEventStatus(volume);
    for (std::string serial : record.memberSerials) volume.addPhysicalDisk(serial);
    volume.setRAIDLevel(record.raidLevel);
    volume.setDeviceName(getLogicalDeviceName(volume.getDurableName()));
    logicalDiskInventory.push_back(std::move(volume));
  }

  // Volumes that vanished stay as missing placeholders unless they were reported deleted.
  synchronizeLogicalDiskInventory();
  out.clear();
  for (kivLogicalDiskInfo& volume : logicalDiskInventory)
    if (!volume.getDeviceMissing()) out.push_back(volume);
  return 0;
}

int kivMegaRAIDController::getPhyDiskListForLD(kivLogicalDiskInfo& volume,
                                               std::vector<kivDiskInfo>& out) {
  for (uint64_t i = 0; i < volume.getPhysicalDiskListSize(); ++i) {
    const std::string serial = volume.getPhysicalDisk(i);
    for (kivDiskInfo& drive : physicalDrivesInventory) {
      if (drive.getSerialNumber() != serial) continue;
      out.push_back(drive);
      break;
    }
  }
  return 0;
}
