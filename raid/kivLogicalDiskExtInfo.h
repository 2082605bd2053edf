#pragma once
// The variable data of a MegaRAID volume event (681, 683): the volume together with the full records
// of its member drives, so that the event names the drives (serial number, model, slot, location)
// that make up the volume. Built on the stack of the event analysis from copies, used once by
// SASResourceManager::generateEvent and dropped; never part of the inventory document.
#include <json/json.h>

#include <vector>

#include "kivStorageInventory.h"

class kivLogicalDiskExtInfo : public virtual kivInventoryBase, public kivLogicalDiskOEMInfo {
 public:
  kivLogicalDiskExtInfo() = default;
  ~kivLogicalDiskExtInfo() override = default;

  // {"Type": "Volume", "Data": {"CapacityBytes", "Drives" (the member drives' objects, absent when
  // there is none), "DurableName", "Oem": {"DeviceName"}, "VolumeType"}, "EventInfo"}: the volume
  // record's own data with the member drives in full. No status.
  Json::Value getVariableData() override;
  // Null: the record is no inventory item.
  Json::Value getInventoryData() override;

  // Copies of the volume and of its member drives, in the order of the volume's member list.
  void setLogicalDisk(const kivLogicalDiskInfo& volume) { logicalDisk_ = volume; }
  void setPhysicalDisks(const std::vector<kivDiskInfo>& drives) { physicalDisks_ = drives; }
  const kivLogicalDiskInfo& getLogicalDisk() const { return logicalDisk_; }
  const std::vector<kivDiskInfo>& getPhysicalDisks() const { return physicalDisks_; }

 private:
  kivLogicalDiskInfo logicalDisk_;
  std::vector<kivDiskInfo> physicalDisks_;
};
