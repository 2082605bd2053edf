#pragma once
// One Fibre Channel adapter as the Fibre Channel manager knows it: its HBA API identity (index,
// handle, name) and the texts that its inventory entry and its events report, with its state and
// health and its physical location in two small companion records. Plain copyable values.
#include <cstdint>
#include <string>
#include <utility>

#include "kivResourceStatus.h"

class kivFCDeviceStatusInfo {
 public:
  kivFCDeviceStatusInfo() = default;

  KIV_RESOURCE_STATE getFCDeviceState() const { return state_; }
  void setFCDeviceState(KIV_RESOURCE_STATE state) { state_ = state; }
  KIV_RESOURCE_HEALTH getFCDeviceHealth() const { return health_; }
  void setFCDeviceHealth(KIV_RESOURCE_HEALTH health) { health_ = health; }

 private:
  KIV_RESOURCE_STATE state_ = KIV_RESOURCE_STATE_UNKNOWN;
  KIV_RESOURCE_HEALTH health_ = KIV_RESOURCE_HEALTH_UNKNOWN;
};

class kivFCDevicePhyLoc {
 public:
  kivFCDevicePhyLoc();

  std::string getFCPhysicalLocation() const { return physicalLocation_; }
  void setFCPhysicalLocation(std::string location) { physicalLocation_ = std::move(location); }

 private:
  std::string physicalLocation_;
};

class kivFCDeviceInfo {
 public:
  // Size of the adapter name field: 127 characters and the NUL.
  static constexpr size_t kAdapterNameSize = 128;

  kivFCDeviceInfo();

  // Read and written directly by the manager and its discovery.
  uint32_t extraPortCount = 0;  // nothing sets it; a count above 1 would add adapter indexes
  uint32_t adapterIndex = 0;    // index into the HBA API adapter table
  uint32_t hbaHandle = 0;       // from HBA_OpenAdapter
  char adapterName[kAdapterNameSize] = {};

  void setkivFCSlot(std::string slot) { slot_ = std::move(slot); }
  void setkivFCModel(std::string model) { model_ = std::move(model); }
  void setkivFCSerialNumber(std::string serial) { serialNumber_ = std::move(serial); }
  void setkivFCPartNumber(std::string partNumber) { partNumber_ = std::move(partNumber); }
  void setkivFCFirmwareVersion(std::string version) { firmwareVersion_ = std::move(version); }
  void setkivFCRomVersion(std::string version) { romVersion_ = std::move(version); }
  void setkivFCWWPN(std::string wwpn) { wwpn_ = std::move(wwpn); }
  void setkivFCWWNN(std::string wwnn) { wwnn_ = std::move(wwnn); }
  void setkivFCDescription(std::string description) { description_ = std::move(description); }
  void setkivFCManufacturer(std::string manufacturer) { manufacturer_ = std::move(manufacturer); }

  std::string getkivFCSlot() const { return slot_; }
  std::string getkivFCModel() const { return model_; }
  std::string getkivFCSerialNumber() const { return serialNumber_; }
  std::string getkivFCPartNumber() const { return partNumber_; }
  std::string getkivFCFirmwareVersion() const { return firmwareVersion_; }
  std::string getkivFCRomVersion() const { return romVersion_; }
  std::string getkivFCWWPN() const { return wwpn_; }
  std::string getkivFCWWNN() const { return wwnn_; }
  std::string getkivFCDescription() const { return description_; }
  std::string getkivFCManufacturer() const { return manufacturer_; }

  void setkivFCStatus(KIV_RESOURCE_STATE state, KIV_RESOURCE_HEALTH health) {
    status_.setFCDeviceState(state);
    status_.setFCDeviceHealth(health);
  }
  kivFCDeviceStatusInfo getkivFCStatus() const { return status_; }

  void setkivOemPhyLoc(std::string location) { phyLoc_.setFCPhysicalLocation(std::move(location)); }
  kivFCDevicePhyLoc getkivFCOemPhyLoc() const { return phyLoc_; }

  // The adapter name, cut to the field (the HBA API allows 255 characters).
  void setAdapterName(const char* name);

 private:
  std::string slot_;
  std::string model_;
  std::string serialNumber_;
  std::string partNumber_;
  std::string firmwareVersion_;
  std::string romVersion_;
  std::string wwpn_;
  std::string wwnn_;
  std::string description_;  // the one text whose default is empty
  std::string manufacturer_;
  kivFCDeviceStatusInfo status_;
  kivFCDevicePhyLoc phyLoc_;
};
