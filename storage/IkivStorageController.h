#pragma once
// The storage controller interface. Controllers are shared between the factory that owns them, the
// storage manager and (for MegaRAID) the storage library's event thread, so they are reference
// counted and can be marked as being removed while other threads still hold them.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kivStorageInventory.h"

// eventFlags bits of a controller.
enum : uint32_t {
  KIV_EVENT_FLAG_PORTS_BY_EVENT = 1,  // port status arrives by asynchronous events; poll skips ports
  KIV_EVENT_FLAG_DISKS_BY_EVENT = 2,  // drive status arrives by asynchronous events; poll skips drives
  KIV_EVENT_FLAG_ENABLED = 4,
};

// Argument of formatControllerEventInfoString.
enum STORAGE_EVENT_INFO_TYPE {
  STORAGE_EVENT_INFO_PORTS_ONLINE = 1,
  STORAGE_EVENT_INFO_NONE = 2,
  STORAGE_EVENT_INFO_PORTS_OFFLINE = 3,
};

// Base of every controller. The creator (the factory's list) holds the first reference. Whoever
// hands a controller pointer to another party adds one reference per pointer; each holder releases
// its own, and the release that reaches 0 deletes the controller (kivControllerAddReference and
// kivControllerRelease below).
class kivRemoveLock {
 public:
  kivRemoveLock() {
    removePending.store(false);
    refCount.store(1);
  }
  virtual ~kivRemoveLock() = default;
  kivRemoveLock(const kivRemoveLock&) = delete;
  kivRemoveLock& operator=(const kivRemoveLock&) = delete;

  std::atomic<bool> removePending;  // set once removal processing has begun
  std::atomic<int32_t> refCount;    // number of holders
};

inline void kivControllerAddReference(kivRemoveLock* controller) {
  controller->refCount.fetch_add(1);
}

// Releases one reference; true when it was the last one and the controller has been deleted.
inline bool kivControllerRelease(kivRemoveLock* controller) {
  if (controller->refCount.fetch_sub(1) == 1) {
    delete controller;
    return true;
  }
  return false;
}

class IkivStorageController : public kivRemoveLock {
 public:
  ~IkivStorageController() override = default;

  // Discovery, in the order a cache build calls it. A negative result skips the rest.
  virtual int discoverInventory(kivStorageControllerInfo& out) = 0;
  virtual int discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) = 0;
  virtual int discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) = 0;
  virtual int discoverStorageEnclosureInventory(std::vector<kivStorageEnclosureInfo>& out) = 0;
  virtual bool isMatchingController(unsigned int chipsetID, unsigned int boardID, char* pciLocation,
                                    char* scsiHostPath) = 0;

  // Events and polling.
  virtual bool enableEvents() = 0;
  virtual bool isEventsEnabled() = 0;
  virtual bool disableEvents() = 0;
  virtual void poll() = 0;
  // Marks the controller removed, reports its ports and drives offline and releases the factory's
  // reference: the caller must not use the object afterwards unless it holds another reference.
  virtual void processDeviceRemoval() = 0;
  // Takes over the state of the object this one replaces for the same hardware (may be null).
  virtual void processDeviceAddition(IkivStorageController* previous) = 0;

  // Identity and SCSI host paths ("/sys/class/scsi_host/hostN"). Indexes are below getPortListSize().
  virtual unsigned int getChipsetID() = 0;
  virtual unsigned int getBoardID() = 0;
  virtual std::string getPciLocation() = 0;
  virtual std::vector<std::string> getPortVector() = 0;
  virtual std::string getPort(unsigned long index) = 0;
  virtual void setPort(unsigned long index, std::string& path) = 0;
  virtual void addPort(std::string& path) = 0;
  virtual void clearPortList() = 0;
  virtual unsigned long getPortListSize() = 0;
  virtual void deletePort(unsigned long index) = 0;
  virtual unsigned char getFamilyFlags() = 0;
  virtual bool getNewDevice() = 0;
  virtual void setNewDevice(bool value) = 0;
  virtual bool getFoundOnFirstDiscoveryPass() = 0;

  // Copies of the current records, taken under the controller lock.
  virtual void getInventory(kivStorageControllerInfo& out) = 0;
  virtual kivStorageControllerInfo getInventory() = 0;
  virtual void getPhysicalDrivesInventory(std::vector<kivDiskInfo>& out) = 0;
  virtual std::vector<kivDiskInfo> getPhysicalDrivesInventory() = 0;
  virtual void getLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) = 0;
  virtual std::vector<kivLogicalDiskInfo> getLogicalDiskInventory() = 0;
  virtual void getStorageEnclosureInventory(std::vector<kivStorageEnclosureInfo>& out) = 0;
  virtual std::vector<kivStorageEnclosureInfo> getStorageEnclosureInventory() = 0;

  // Per-port facts and controller facts read from sysfs.
  virtual int getHostNumberForControllerPort(unsigned long index) = 0;
  virtual int getATADeviceNumberForControllerPort(unsigned long index) = 0;
  virtual char* discoverFirmwareVersion() = 0;  // malloc'ed, freed by the caller; null when none
  virtual char* discoverSerialNumber() = 0;     // likewise
  virtual void discoverManufacturer(std::string& out) = 0;
  virtual int discoverControllerPortStatus(kivStorageControllerPortInfo& port) = 0;
  virtual int discoverPhysicalDiskSlotNumber(kivDiskInfo& disk) = 0;
  virtual int discoverPhysicalDiskStatus(kivDiskInfo& disk) = 0;
  virtual bool validatePhysicalDisk(kivDiskInfo& disk) = 0;
  virtual int computeControllerStatus() = 0;
  virtual std::string formatControllerEventInfoString(STORAGE_EVENT_INFO_TYPE type) = 0;
  virtual void populateDeviceNameMap() = 0;
  virtual std::string getLogicalDeviceName(std::string key) = 0;
  virtual void synchronizePhysicalDrivesInventory() = 0;
  virtual void synchronizeLogicalDiskInventory() = 0;
};

// A list of controllers as a factory hands it out (discoverControllers, getControllers): it owns
// the one reference each entry carries and releases them however its holder's scope ends, an
// exception from a back-end included.
//
//   kivControllerList controllers;
//   factory->getControllers(0xFF, controllers.entries());
//   for (IkivStorageController* controller : controllers) controller->poll();
class kivControllerList {
 public:
  kivControllerList() = default;
  ~kivControllerList() { release(); }
  kivControllerList(const kivControllerList&) = delete;
  kivControllerList& operator=(const kivControllerList&) = delete;

  // The list a factory fills; every entry put there carries a reference of this owner's.
  std::vector<IkivStorageController*>& entries() { return entries_; }
  std::vector<IkivStorageController*>::const_iterator begin() const { return entries_.begin(); }
  std::vector<IkivStorageController*>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Releases every entry's reference (a last one deletes its controller) and empties the list.
  void release() {
    std::vector<IkivStorageController*> held;
    held.swap(entries_);
    for (IkivStorageController* controller : held) kivControllerRelease(controller);
  }

 private:
  std::vector<IkivStorageController*> entries_;
};
