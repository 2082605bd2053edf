// The volume event record's variable data.
#include "kivLogicalDiskExtInfo.h"

namespace {

// Every key is written even when the drive's value is empty, so a reader finds the same set for
// each drive; state and health are left out.
Json::Value driveObject(kivDiskInfo& drive) {
  Json::Value out(Json::objectValue);
  out["SerialNumber"] = drive.getSerialNumber();
  out["PartNumber"] = drive.getPartNumber();
  out["Model"] = drive.getModel();
  // The cast picks the unsigned 64-bit constructor by name; an integer type that Json::Value has
  // no exact overload for would make the call ambiguous.
  out["CapacityBytes"] = Json::Value(static_cast<Json::UInt64>(drive.getCapacityBytes()));
  out["Protocol"] = drive.getProtocol();
  out["MediaType"] = drive.getMediaType();
  out["Revision"] = drive.getRevision();
  out["Manufacturer"] = drive.getManufacturer();
  Json::Value oem(Json::objectValue);
  oem["Slot"] = drive.getSlot();
  oem["PhysicalLocation"] = drive.getPhysicalLocation();
  out["Oem"] = oem;
  return out;
}

}  // namespace

Json::Value kivLogicalDiskExtInfo::getVariableData() {
  kivLogicalDiskInfo& volume = logicalDisk_;
  Json::Value data(Json::objectValue);
  data["DurableName"] = volume.getDurableName();
  data["VolumeType"] = volume.getRAIDLevel();
  data["CapacityBytes"] = Json::Value(static_cast<Json::UInt64>(volume.getCapacityBytes()));
  // The first append turns the null member into an array, so with no drives the key is never
  // created.
  for (kivDiskInfo& drive : physicalDisks_) data["Drives"].append(driveObject(drive));
  Json::Value oem(Json::objectValue);
  oem["DeviceName"] = volume.getDeviceName();
  data["Oem"] = oem;

  Json::Value result(Json::objectValue);
  result["Type"] = "Volume";
  result["Data"] = data;
  // Read from the stored copy: a text set on the caller's volume after setLogicalDisk does not
  // appear here.
  result["EventInfo"] = volume.getEventInfoString();
  return result;
}

Json::Value kivLogicalDiskExtInfo::getInventoryData() { return Json::Value(); }
