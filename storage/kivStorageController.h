#pragma once
// The generic SAS/SATA storage controller, seen through Linux sysfs, and the base of the RAID
// back-ends, which inherit its data, lock, accessors and list synchronisation and replace discovery
// and event handling.
//
// Lock: ctlrLock is recursive so that an operation holding it can call the getters that take it
// again. Lock order: storage manager cache lock, factory lock, controller lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IkivStorageController.h"
#include "kivStorageInventory.h"

// Transport protocol texts by the protocol identifier (0-15) of the protocol-specific port mode page.
extern const char* const SCSI_Protocol_Identifiers[16];

class kivStorageController : public IkivStorageController {
 public:
  kivStorageController();
  ~kivStorageController() override;

  int discoverInventory(kivStorageControllerInfo& out) override;
  int discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) override;
  int discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) override;
  int discoverStorageEnclosureInventory(std::vector<kivStorageEnclosureInfo>& out) override;
  bool isMatchingController(unsigned int chipsetID, unsigned int boardID, char* pciLocation,
                            char* scsiHostPath) override;
  bool enableEvents() override;
  bool isEventsEnabled() override;
  bool disableEvents() override;
  void poll() override;
  void processDeviceRemoval() override;
  void processDeviceAddition(IkivStorageController* previous) override;
  unsigned int getChipsetID() override;
  unsigned int getBoardID() override;
  std::string getPciLocation() override;
  std::vector<std::string> getPortVector() override;
  std::string getPort(unsigned long index) override;
  void setPort(unsigned long index, std::string& path) override;
  void addPort(std::string& path) override;
  void clearPortList() override;
  unsigned long getPortListSize() override;
  void deletePort(unsigned long index) override;
  unsigned char getFamilyFlags() override;
  bool getNewDevice() override;
  void setNewDevice(bool value) override;
  bool getFoundOnFirstDiscoveryPass() override;
  void getInventory(kivStorageControllerInfo& out) override;
  kivStorageControllerInfo getInventory() override;
  void getPhysicalDrivesInventory(std::vector<kivDiskInfo>& out) override;
  std::vector<kivDiskInfo> getPhysicalDrivesInventory() override;
  void getLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) override;
  std::vector<kivLogicalDiskInfo> getLogicalDiskInventory() override;
  void getStorageEnclosureInventory(std::vector<kivStorageEnclosureInfo>& out) override;
  std::vector<kivStorageEnclosureInfo> getStorageEnclosureInventory() override;
  int getHostNumberForControllerPort(unsigned long index) override;
  int getATADeviceNumberForControllerPort(unsigned long index) override;
  char* discoverFirmwareVersion() override;
  char* discoverSerialNumber() override;
  void discoverManufacturer(std::string& out) override;
  int discoverControllerPortStatus(kivStorageControllerPortInfo& port) override;
  int discoverPhysicalDiskSlotNumber(kivDiskInfo& disk) override;
  int discoverPhysicalDiskStatus(kivDiskInfo& disk) override;
  bool validatePhysicalDisk(kivDiskInfo& disk) override;
  int computeControllerStatus() override;
  std::string formatControllerEventInfoString(STORAGE_EVENT_INFO_TYPE type) override;
  void populateDeviceNameMap() override;
  std::string getLogicalDeviceName(std::string key) override;
  void synchronizePhysicalDrivesInventory() override;
  void synchronizeLogicalDiskInventory() override;

  // Offers a discovered PCI function to the generic class: false when no supported-model row lists
  // it; true with *out the new controller (reference count 1, owned by the caller), or true with
  // *out null when the object could not be allocated.
  static bool claimDevice(unsigned int chipsetID, unsigned int boardID, std::string& pciLocation,
                          bool foundOnFirstPass, kivStorageController** out);

  // Controller event (397 back to OK, 398 Critical) on a health change of the controller record.
  bool generateEventOnStatusChange();
  // Drive event (538, 539, 540) on a state change between two records of one drive.
  bool generateEventOnStatusChange(kivDiskInfo* current, kivDiskInfo* previous);
  // 0: the port count is the size of the port list.
  unsigned long getMaxSupportedControllerPorts();

  // Wall-clock seconds of the port recovery rule. Tests put a clock of their own here (null puts
  // the system clock back); the daemon never changes it.
  using WallClock = int64_t (*)();
  static void setWallClock(WallClock clock);
  static int64_t wallClockNow();

 protected:
  // Identifies one entry of /sys/class/scsi_device for the drive discovery: true when the drive is
  // this controller's and is kept, with its SCSI generic node open in the record (SG handle).
  bool discoverPhysicalDisk(const std::string& name, kivDiskInfo& disk);
  // Closes the SG handles the drive discovery left open in the current list and clears them in both
  // lists.
  void closeDriveHandles();
  // A drive found where no drive was before, logged under `tag`: its record as Offline/Critical,
  // the state its first event is compared with.
  kivDiskInfo newDiskBaseline(const char* tag, const kivDiskInfo& disk) const;
  // True when the drive health check rated the record for a SCSI generic node it could not open.
  static bool ratedForUnopenableNode(kivDiskInfo& disk);

  uint32_t chipsetID = 0;
  uint32_t boardID = 0;
  std::string pciLocation;
  std::vector<std::string> portList;  // one SCSI host path per port
  uint8_t familyFlags = 0;            // KIV_STORAGE_FAMILY bits of the model row that claimed it
  bool newDevice = true;              // cleared by the factory once it has seen the controller
  bool foundOnFirstDiscoveryPass = false;
  kivStorageControllerInfo inventory;
  std::vector<kivDiskInfo> physicalDrivesInventory;
  std::vector<kivLogicalDiskInfo> logicalDiskInventory;
  std::vector<kivStorageEnclosureInfo> storageEnclosureInventory;
  std::map<std::string, std::string> deviceNameMap;  // for a back-end's populateDeviceNameMap
  uint32_t eventFlags = 0;
  // The previous records: the state last compared for events.
  kivStorageControllerInfo lastInventory;
  std::vector<kivDiskInfo> lastPhysicalDrivesInventory;
  std::vector<kivLogicalDiskInfo> lastLogicalDiskInventory;
  std::vector<kivStorageEnclosureInfo> lastStorageEnclosureInventory;
  std::recursive_mutex ctlrLock;
  int32_t lastCtlrEvent = -1;  // -1 none, 0 event 397 sent last, 1 event 398 sent last

  // Controller events are wanted when events are enabled and ports are not reported by events.
  bool controllerEventsWanted() const {
    return (eventFlags & (KIV_EVENT_FLAG_ENABLED | KIV_EVENT_FLAG_PORTS_BY_EVENT)) == KIV_EVENT_FLAG_ENABLED;
  }
  // Drive events likewise, with the drive bit.
  bool driveEventsWanted() const {
    return (eventFlags & (KIV_EVENT_FLAG_ENABLED | KIV_EVENT_FLAG_DISKS_BY_EVENT)) == KIV_EVENT_FLAG_ENABLED;
  }
};
