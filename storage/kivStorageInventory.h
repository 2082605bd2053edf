#pragma once
// Storage inventory records: controllers, their ports, physical drives, volumes and enclosures.
// Records are plain values: copying one copies every field, lists included, and nothing is shared
// with the original. They have no locks; whoever owns a record guards it.
//
// Every record derives virtually from kivInventoryBase, so a composite record holds one base however
// many parts it is built from and can be handed to the event code as a kivInventoryBase&.
#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kivResourceStatus.h"

// Kind of a storage enclosure. Only the chassis drive backplane is told apart from the rest.
enum KIV_STORAGE_ENCLOSURE_TYPE : uint8_t {
  KIV_STORAGE_ENCLOSURE_TYPE_UNKNOWN = 0,
  KIV_STORAGE_ENCLOSURE_TYPE_BACKPLANE = 1,
};

class kivInventoryBase {
 public:
  // Variable data of an event about the record.
  virtual Json::Value getVariableData() = 0;
  // Inventory object of the record (null for the records that have none).
  virtual Json::Value getInventoryData() = 0;
  virtual ~kivInventoryBase() = default;
};

// State and health of a device.
class kivStatusInfo : public virtual kivInventoryBase {
 public:
  kivStatusInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivStatusInfo() override = default;

  virtual KIV_RESOURCE_STATE getState() { return state_; }
  virtual void setState(KIV_RESOURCE_STATE value) { state_ = value; }
  virtual KIV_RESOURCE_HEALTH getHealth() { return health_; }
  virtual void setHealth(KIV_RESOURCE_HEALTH value) { health_ = value; }
  // What the last event about the device reported, so that one condition is reported once.
  virtual KIV_RESOURCE_STATE getEventState() { return eventState_; }
  virtual void setEventState(KIV_RESOURCE_STATE value) { eventState_ = value; }
  virtual KIV_RESOURCE_HEALTH getEventHealth() { return eventHealth_; }
  virtual void setEventHealth(KIV_RESOURCE_HEALTH value) { eventHealth_ = value; }

 protected:
  // {"Health", "State"} of this part of the record.
  Json::Value statusObject();

 private:
  KIV_RESOURCE_STATE state_ = KIV_RESOURCE_STATE_UNKNOWN;
  KIV_RESOURCE_HEALTH health_ = KIV_RESOURCE_HEALTH_UNKNOWN;
  KIV_RESOURCE_STATE eventState_ = KIV_RESOURCE_STATE_UNKNOWN;
  KIV_RESOURCE_HEALTH eventHealth_ = KIV_RESOURCE_HEALTH_UNKNOWN;
};

// Location of a controller card.
class kivIOControllerPhyLoc : public virtual kivInventoryBase {
 public:
  kivIOControllerPhyLoc() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivIOControllerPhyLoc() override = default;

  // 16 hexadecimal digits, "FFFFFFFFFFFFFFFF" when unknown.
  virtual std::string getPhysicalLocation() const { return physicalLocation_; }
  virtual void setPhysicalLocation(std::string value) { physicalLocation_ = std::move(value); }
  // "PCI " + PCI address [+ " " + GeoID].
  virtual std::string getDescription() const { return description_; }
  virtual void setDescription(std::string value) { description_ = std::move(value); }

 protected:
  Json::Value locationObject();

 private:
  std::string physicalLocation_;
  std::string description_;
};

// One port (SCSI host) of a controller.
class kivStorageControllerPortInfo : public virtual kivInventoryBase, public kivStatusInfo {
 public:
  kivStorageControllerPortInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivStorageControllerPortInfo() override = default;

  // "/sys/class/scsi_host/" + host name.
  virtual std::string getOSInstanceName() const { return osInstanceName_; }
  virtual void setOSInstanceName(std::string value) { osInstanceName_ = std::move(value); }
  virtual std::string getDriverName() const { return driverName_; }
  virtual void setDriverName(std::string value) { driverName_ = std::move(value); }
  // Seconds since the epoch when the port went into recovery; 0 while it is not in recovery.
  virtual int64_t getLastRecoveryTimestamp() const { return lastRecoveryTimestamp_; }
  virtual void setLastRecoveryTimestamp(int64_t value) { lastRecoveryTimestamp_ = value; }
  virtual int getATADeviceNumber() { return ataDeviceNumber_; }
  virtual void setATADeviceNumber(int value) { ataDeviceNumber_ = value; }

 private:
  std::string osInstanceName_;
  std::string driverName_;
  int64_t lastRecoveryTimestamp_ = 0;
  int ataDeviceNumber_ = -1;
};

// One controller with its ports.
class kivStorageControllerInfo : public virtual kivInventoryBase,
                                 public kivStatusInfo,
                                 public kivIOControllerPhyLoc {
 public:
  kivStorageControllerInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivStorageControllerInfo() override = default;

  virtual std::string getModel() const { return model_; }
  virtual void setModel(std::string value) { model_ = std::move(value); }
  virtual std::string getSerialNumber() const { return serialNumber_; }
  virtual void setSerialNumber(std::string value) { serialNumber_ = std::move(value); }
  virtual std::string getPartNumber() const { return partNumber_; }
  virtual void setPartNumber(std::string value) { partNumber_ = std::move(value); }
  virtual std::string getFirmwareVersion() const { return firmwareVersion_; }
  virtual void setFirmwareVersion(std::string value) { firmwareVersion_ = std::move(value); }
  virtual std::string getManufacturer() const { return manufacturer_; }
  virtual void setManufacturer(std::string value) { manufacturer_ = std::move(value); }
  virtual std::string getProtocol() const { return protocol_; }
  virtual void setProtocol(std::string value) { protocol_ = std::move(value); }
  // (PCI device id << 16) | PCI vendor id.
  virtual uint32_t getChipsetID() { return chipsetID_; }
  virtual void setChipsetID(uint32_t value) { chipsetID_ = value; }
  // (subsystem device id << 16) | subsystem vendor id.
  virtual uint32_t getBoardID() { return boardID_; }
  virtual void setBoardID(uint32_t value) { boardID_ = value; }

  // Ports in the order they were added. Callers pass indexes below getControllerPortListSize(); an
  // index past the end reads a default record and changes nothing.
  virtual std::vector<kivStorageControllerPortInfo> getControllerPortVector() { return ports_; }
  virtual kivStorageControllerPortInfo getControllerPort(uint64_t index) {
    return index < ports_.size() ? ports_[index] : kivStorageControllerPortInfo();
  }
  virtual void setControllerPort(uint64_t index, kivStorageControllerPortInfo& port) {
    if (index < ports_.size()) ports_[index] = port;
  }
  virtual void addControllerPort(kivStorageControllerPortInfo& port) { ports_.push_back(port); }
  virtual void clearControllerPortList() { ports_.clear(); }
  virtual uint64_t getControllerPortListSize() { return ports_.size(); }
  virtual void deleteControllerPort(uint64_t index) {
    if (index < ports_.size()) ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // Text of the controller's latest status event.
  virtual std::string getEventInfoString() const { return eventInfoString_; }
  virtual void setEventInfoString(std::string value) { eventInfoString_ = std::move(value); }

 private:
  std::string model_;
  std::string serialNumber_;
  std::string partNumber_;
  std::string firmwareVersion_;
  std::string manufacturer_;
  std::string protocol_;
  uint32_t chipsetID_ = 0;
  uint32_t boardID_ = 0;
  std::vector<kivStorageControllerPortInfo> ports_;
  std::string eventInfoString_;
};

// Location of a drive.
class kivDiskPhyLoc : public virtual kivInventoryBase {
 public:
  kivDiskPhyLoc() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivDiskPhyLoc() override = default;

  // Bay number as decimal text, "-1" while unknown.
  virtual std::string getSlot() { return slot_; }
  virtual void setSlot(std::string value) { slot_ = std::move(value); }
  virtual std::string getPhysicalLocation() const { return physicalLocation_; }
  virtual void setPhysicalLocation(std::string value) { physicalLocation_ = std::move(value); }
  virtual int getATADeviceNumber() { return ataDeviceNumber_; }
  virtual void setATADeviceNumber(int value) { ataDeviceNumber_ = value; }

 protected:
  Json::Value locationObject();

 private:
  std::string slot_ = "-1";
  std::string physicalLocation_;
  int ataDeviceNumber_ = -1;
};

// Status of a drive.
class kivDiskStatusInfo : public virtual kivInventoryBase, public kivStatusInfo {
 public:
  kivDiskStatusInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivDiskStatusInfo() override = default;
};

// One physical drive.
class kivDiskInfo : public virtual kivInventoryBase, public kivDiskStatusInfo, public kivDiskPhyLoc {
 public:
  kivDiskInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivDiskInfo() override = default;

  // Drives are matched across discoveries by their serial number.
  virtual std::string getSerialNumber() const { return serialNumber_; }
  virtual void setSerialNumber(std::string value) { serialNumber_ = std::move(value); }
  virtual std::string getPartNumber() const { return partNumber_; }
  virtual void setPartNumber(std::string value) { partNumber_ = std::move(value); }
  virtual std::string getModel() const { return model_; }
  virtual void setModel(std::string value) { model_ = std::move(value); }
  virtual uint64_t getCapacityBytes() { return capacityBytes_; }
  virtual void setCapacityBytes(uint64_t value) { capacityBytes_ = value; }
  virtual std::string getProtocol() const { return protocol_; }
  virtual void setProtocol(std::string value) { protocol_ = std::move(value); }
  virtual std::string getManufacturer() const { return manufacturer_; }
  virtual void setManufacturer(std::string value) { manufacturer_ = std::move(value); }
  // "HDD" or "SSD".
  virtual std::string getMediaType() const { return mediaType_; }
  virtual void setMediaType(std::string value) { mediaType_ = std::move(value); }
  virtual std::string getRevision() const { return revision_; }
  virtual void setRevision(std::string value) { revision_ = std::move(value); }
  virtual std::string getOSDeviceName() const { return osDeviceName_; }
  virtual void setOSDeviceName(std::string value) { osDeviceName_ = std::move(value); }
  // sysfs path of the drive's SCSI device.
  virtual std::string getOSSCSILink() const { return osScsiLink_; }
  virtual void setOSSCSILink(std::string value) { osScsiLink_ = std::move(value); }
  // Open descriptor of the drive's SCSI generic device, -1 when none. The record does not own it.
  virtual int getOSSGHandle() const { return osSgHandle_; }
  virtual void setOSSGHandle(int value) { osSgHandle_ = value; }
  virtual int getATAMajorRevision() { return ataMajorRevision_; }
  virtual void setATAMajorRevision(int value) { ataMajorRevision_ = value; }
  virtual std::string getEventInfoString() const { return eventInfoString_; }
  virtual void setEventInfoString(std::string value) { eventInfoString_ = std::move(value); }
  // Cleared when the drive does not answer the page, so it is not asked again.
  virtual bool getIfTempPageSupported() { return tempPageSupported_; }
  virtual void setIfTempPageSupported(bool value) { tempPageSupported_ = value; }
  virtual bool getIfSSDWearPageSupported() { return ssdWearPageSupported_; }
  virtual void setIfSSDWearPageSupported(bool value) { ssdWearPageSupported_ = value; }
  // The drive was absent from the latest discovery and is kept as a placeholder.
  virtual bool getDeviceMissing() { return deviceMissing_; }
  virtual void setDeviceMissing(bool value) { deviceMissing_ = value; }

 private:
  std::string serialNumber_;
  std::string partNumber_;
  std::string model_;
  uint64_t capacityBytes_ = 0;
  std::string protocol_;
  std::string manufacturer_;
  std::string mediaType_;
  std::string revision_;
  std::string osDeviceName_;
  std::string osScsiLink_;
  int osSgHandle_ = -1;
  int ataMajorRevision_ = 0;
  std::string eventInfoString_;
  bool tempPageSupported_ = true;
  bool ssdWearPageSupported_ = true;
  bool deviceMissing_ = false;
};

// Operating-system device name of a volume.
class kivLogicalDiskOEMInfo : public virtual kivInventoryBase {
 public:
  kivLogicalDiskOEMInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivLogicalDiskOEMInfo() override = default;

  virtual std::string getDeviceName() const { return deviceName_; }
  virtual void setDeviceName(std::string value) { deviceName_ = std::move(value); }

 protected:
  Json::Value oemObject();

 private:
  std::string deviceName_;
};

// Consistency-check tracking of a volume. Abstract: it renders no JSON of its own.
class kivLogicalDiskConsistencyCheckState : public virtual kivInventoryBase {
 public:
  kivLogicalDiskConsistencyCheckState() = default;
  ~kivLogicalDiskConsistencyCheckState() override = default;

  virtual int getLastCCResult() { return lastCCResult_; }
  virtual void setLastCCResult(int value) { lastCCResult_ = value; }
  virtual bool getErrorInCurrentPass() { return errorInCurrentPass_; }
  virtual void setErrorInCurrentPass(bool value) { errorInCurrentPass_ = value; }
  // First error reported in the running check.
  virtual std::string getCCEventMessage() const { return ccEventMessage_; }
  virtual void setCCEventMessage(std::string value) { ccEventMessage_ = std::move(value); }

 private:
  int lastCCResult_ = 0;
  bool errorInCurrentPass_ = false;
  std::string ccEventMessage_;
};

// One volume with its member drives (named by serial number).
class kivLogicalDiskInfo : public virtual kivInventoryBase,
                           public kivStatusInfo,
                           public kivLogicalDiskOEMInfo,
                           public kivLogicalDiskConsistencyCheckState {
 public:
  kivLogicalDiskInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivLogicalDiskInfo() override = default;

  // Volumes are matched across discoveries by their durable name.
  virtual std::string getDurableName() const { return durableName_; }
  virtual void setDurableName(std::string value) { durableName_ = std::move(value); }
  virtual std::string getRAIDLevel() const { return raidLevel_; }
  virtual void setRAIDLevel(std::string value) { raidLevel_ = std::move(value); }
  virtual uint64_t getCapacityBytes() { return capacityBytes_; }
  virtual void setCapacityBytes(uint64_t value) { capacityBytes_ = value; }

  // Member drives by serial number, in the order added; indexes as for the controller's ports.
  virtual std::vector<std::string> getPhysicalDiskVector() { return physicalDisks_; }
  virtual std::string getPhysicalDisk(uint64_t index) {
    return index < physicalDisks_.size() ? physicalDisks_[index] : std::string();
  }
  virtual void setPhysicalDisk(uint64_t index, std::string& disk) {
    if (index < physicalDisks_.size()) physicalDisks_[index] = disk;
  }
  virtual void addPhysicalDisk(std::string& disk) { physicalDisks_.push_back(disk); }
  virtual void clearPhysicalDiskList() { physicalDisks_.clear(); }
  virtual uint64_t getPhysicalDiskListSize() { return physicalDisks_.size(); }
  virtual void deletePhysicalDisk(uint64_t index) {
    if (index < physicalDisks_.size())
      physicalDisks_.erase(physicalDisks_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  virtual std::string getDescription() const { return description_; }
  virtual void setDescription(std::string value) { description_ = std::move(value); }
  // Target ID on the controller, as decimal text.
  virtual std::string getLogicalDiskID() const { return logicalDiskID_; }
  virtual void setLogicalDiskID(std::string value) { logicalDiskID_ = std::move(value); }
  virtual std::string getEventInfoString() const { return eventInfoString_; }
  virtual void setEventInfoString(std::string value) { eventInfoString_ = std::move(value); }
  virtual bool getDeviceMissing() { return deviceMissing_; }
  virtual void setDeviceMissing(bool value) { deviceMissing_ = value; }
  // Once a volume-deleted event arrived, an absent volume is dropped instead of kept.
  virtual bool getDeletedEventReceived() { return deletedEventReceived_; }
  virtual void setDeletedEventReceived(bool value) { deletedEventReceived_ = value; }

 private:
  std::string durableName_;
  std::string raidLevel_;
  uint64_t capacityBytes_ = 0;
  std::vector<std::string> physicalDisks_;
  std::string description_;
  std::string logicalDiskID_;
  std::string eventInfoString_;
  bool deviceMissing_ = false;
  bool deletedEventReceived_ = false;
};

// Box, bays and location of an enclosure.
class kivStorageEnclosureOEMInfo : public virtual kivInventoryBase {
 public:
  kivStorageEnclosureOEMInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivStorageEnclosureOEMInfo() override = default;

  // Merging enclosures adds their bay counts.
  virtual int getBayCount() { return bayCount_; }
  virtual void setBayCount(int value) { bayCount_ = value; }
  // Box number in the chassis, -1 while not numbered.
  virtual int getBox() { return box_; }
  virtual void setBox(int value) { box_ = value; }
  virtual std::string getPhysicalLocation() const { return physicalLocation_; }
  virtual void setPhysicalLocation(std::string value) { physicalLocation_ = std::move(value); }
  virtual std::string getControllerPCILocation() const { return controllerPCILocation_; }
  virtual void setControllerPCILocation(std::string value) {
    controllerPCILocation_ = std::move(value);
  }
  virtual KIV_STORAGE_ENCLOSURE_TYPE getEnclosureType() { return enclosureType_; }
  virtual void setEnclosureType(KIV_STORAGE_ENCLOSURE_TYPE value) { enclosureType_ = value; }
  // Number of further enclosure records merged into this one.
  virtual int getSegmentCount() { return segmentCount_; }
  virtual void setSegmentCount(int value) { segmentCount_ = value; }

 protected:
  Json::Value oemObject();

 private:
  int bayCount_ = 0;
  int box_ = -1;
  std::string physicalLocation_;
  std::string controllerPCILocation_;
  KIV_STORAGE_ENCLOSURE_TYPE enclosureType_ = KIV_STORAGE_ENCLOSURE_TYPE_UNKNOWN;
  int segmentCount_ = 0;
};

// One storage enclosure.
class kivStorageEnclosureInfo : public virtual kivInventoryBase,
                                public kivStatusInfo,
                                public kivStorageEnclosureOEMInfo {
 public:
  kivStorageEnclosureInfo() = default;
  Json::Value getVariableData() override;
  Json::Value getInventoryData() override;
  ~kivStorageEnclosureInfo() override = default;

  virtual std::string getFirmwareVersion() const { return firmwareVersion_; }
  virtual void setFirmwareVersion(std::string value) { firmwareVersion_ = std::move(value); }
  virtual std::string getModel() const { return model_; }
  virtual void setModel(std::string value) { model_ = std::move(value); }
  // Free type text, apart from the enclosure kind.
  virtual std::string getType() const { return type_; }
  virtual void setType(std::string value) { type_ = std::move(value); }
  virtual std::string getPartNumber() const { return partNumber_; }
  virtual void setPartNumber(std::string value) { partNumber_ = std::move(value); }
  virtual std::string getSerialNumber() const { return serialNumber_; }
  virtual void setSerialNumber(std::string value) { serialNumber_ = std::move(value); }

 private:
  // Members shared by the event data object and the inventory object.
  Json::Value dataObject();

  std::string firmwareVersion_;
  std::string model_;
  std::string type_;
  std::string partNumber_;
  std::string serialNumber_;
};
