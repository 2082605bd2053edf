/*
 * Renders the storage records as JSON in two forms: variable data, which goes out with an event,
 * and an inventory object. The part records build small fragments in non-virtual helpers, and the
 * composite records nest these under keys such as "Oem" or "Status". Controllers, drives, volumes
 * and enclosures wrap their fields in one common envelope for events. Of these four only
 * enclosures have an inventory object; the others return a null value, which callers must accept.
 * Rendering takes no lock, so the owner must keep the record unchanged meanwhile.
 */
#include "kivStorageInventory.h"

#include "Logger.h"

namespace {

// The enclosure's bay and segment counts are diagnostic only: they go out while debug logging is on.
bool debugLoggingEnabled() { return CPlusPlusLogging::Logger::getInstance()->getDebugLoglevel() == 1; }

// Event data: {"Data": data, "EventInfo": text, "Type": type}.
Json::Value eventData(const char* type, const Json::Value& data, const std::string& eventInfo) {
  // A default Json::Value is null and becomes an object at the first keyed assignment. JsonCpp
  // keeps keys sorted, so the order of assignments does not affect the output.
  Json::Value result;
  result["Type"] = type;
  result["Data"] = data;
  result["EventInfo"] = eventInfo;
  return result;
}

}  // namespace

// ---- kivStatusInfo ----

Json::Value kivStatusInfo::statusObject() {
  // Health and state go out as texts, not as enum numbers. A record that was never rated gives the
  // texts for Unknown.
  Json::Value result;
  result["Health"] = kivResourceHealthText(getHealth());
  result["State"] = kivResourceStateText(getState());
  return result;
}

Json::Value kivStatusInfo::getVariableData() { return kivStatusInfo::statusObject(); }
Json::Value kivStatusInfo::getInventoryData() { return kivStatusInfo::statusObject(); }

// ---- kivIOControllerPhyLoc ----

Json::Value kivIOControllerPhyLoc::locationObject() {
  Json::Value result;
  result["Description"] = getDescription();
  result["PhysicalLocation"] = getPhysicalLocation();
  return result;
}

// A class that joins this part with kivStatusInfo must override both methods itself: with the
// shared virtual base, neither part's version would be the final one and the class would not
// compile.
Json::Value kivIOControllerPhyLoc::getVariableData() { return kivIOControllerPhyLoc::locationObject(); }
Json::Value kivIOControllerPhyLoc::getInventoryData() { return Json::Value(); }

// ---- kivStorageControllerPortInfo ----

Json::Value kivStorageControllerPortInfo::getVariableData() { return Json::Value(); }
// Without its two overrides a port would inherit the status object from kivStatusInfo instead of
// rendering as null.
Json::Value kivStorageControllerPortInfo::getInventoryData() { return Json::Value(); }

// ---- kivStorageControllerInfo ----

Json::Value kivStorageControllerInfo::getVariableData() {
  // The controller's health, state and port list are not part of its event data.
  Json::Value data;
  data["FirmwareVersion"] = getFirmwareVersion();
  data["Manufacturer"] = getManufacturer();
  data["Model"] = getModel();
  data["Oem"] = kivIOControllerPhyLoc::locationObject();
  data["PartNumber"] = getPartNumber();
  data["Protocol"] = getProtocol();
  data["SerialNumber"] = getSerialNumber();
  // The event text is read at rendering time, so it must be set before the event data is
  // requested.
  return eventData("Controller", data, eventInfoString_);
}

Json::Value kivStorageControllerInfo::getInventoryData() { return Json::Value(); }

// ---- kivDiskPhyLoc ----

Json::Value kivDiskPhyLoc::locationObject() {
  // The slot stays text, and an unknown one goes out as "-1" rather than being left out.
  Json::Value result;
  result["PhysicalLocation"] = getPhysicalLocation();
  result["Slot"] = getSlot();
  return result;
}

Json::Value kivDiskPhyLoc::getVariableData() { return kivDiskPhyLoc::locationObject(); }
Json::Value kivDiskPhyLoc::getInventoryData() { return Json::Value(); }

// ---- kivDiskStatusInfo ----

Json::Value kivDiskStatusInfo::getVariableData() { return kivStatusInfo::statusObject(); }
Json::Value kivDiskStatusInfo::getInventoryData() { return Json::Value(); }

// ---- kivDiskInfo ----

Json::Value kivDiskInfo::getVariableData() {
  Json::Value data;
  // The cast picks the 64-bit constructor explicitly; a capacity such as 8000000000000 bytes does
  // not fit in 32 bits.
  data["CapacityBytes"] = Json::Value(static_cast<Json::UInt64>(getCapacityBytes()));
  data["Manufacturer"] = getManufacturer();
  data["MediaType"] = getMediaType();
  data["Model"] = getModel();
  data["Oem"] = kivDiskPhyLoc::locationObject();
  data["PartNumber"] = getPartNumber();
  data["Revision"] = getRevision();
  data["SerialNumber"] = getSerialNumber();
  // The text explains a replaced drive after a serial number change and is cleared when the drive
  // returns to Running.
  return eventData("Drive", data, eventInfoString_);
}

Json::Value kivDiskInfo::getInventoryData() { return Json::Value(); }

// ---- kivLogicalDiskOEMInfo ----

Json::Value kivLogicalDiskOEMInfo::oemObject() {
  Json::Value result;
  result["DeviceName"] = getDeviceName();
  return result;
}

Json::Value kivLogicalDiskOEMInfo::getVariableData() { return kivLogicalDiskOEMInfo::oemObject(); }
Json::Value kivLogicalDiskOEMInfo::getInventoryData() { return Json::Value(); }

// ---- kivLogicalDiskInfo ----

Json::Value kivLogicalDiskInfo::getVariableData() {
  // Member drives are listed by serial number in the order they were added; the first indexed
  // assignment turns "Drives" into an array.
  Json::Value data;
  data["CapacityBytes"] = Json::Value(static_cast<Json::UInt64>(getCapacityBytes()));
  // Absent, not an empty array, for a volume without member drives.
  for (uint64_t i = 0; i < getPhysicalDiskListSize(); ++i)
    data["Drives"][static_cast<Json::ArrayIndex>(i)] = getPhysicalDisk(i);
  data["DurableName"] = getDurableName();
  data["Oem"] = kivLogicalDiskOEMInfo::oemObject();
  data["VolumeType"] = getRAIDLevel();
  return eventData("Volume", data, eventInfoString_);
}

Json::Value kivLogicalDiskInfo::getInventoryData() { return Json::Value(); }

// ---- kivStorageEnclosureOEMInfo ----

Json::Value kivStorageEnclosureOEMInfo::oemObject() {
  Json::Value result;
  // Readers must treat both counts as optional, in event data and inventory object alike, since
  // both are built here. Two renderings of one record can differ if the log level changes in
  // between.
  if (debugLoggingEnabled()) {
    result["BayCount"] = getBayCount();
    result["SegmentCount"] = getSegmentCount();
  }
  result["Box"] = getBox();
  result["PhysicalLocation"] = getPhysicalLocation();
  return result;
}

Json::Value kivStorageEnclosureOEMInfo::getVariableData() {
  return kivStorageEnclosureOEMInfo::oemObject();
}
Json::Value kivStorageEnclosureOEMInfo::getInventoryData() {
  return kivStorageEnclosureOEMInfo::oemObject();
}

// ---- kivStorageEnclosureInfo ----

Json::Value kivStorageEnclosureInfo::dataObject() {
  Json::Value data;
  data["FirmwareVersion"] = getFirmwareVersion();
  data["Model"] = getModel();
  data["Oem"] = kivStorageEnclosureOEMInfo::oemObject();
  data["PartNumber"] = getPartNumber();
  data["SerialNumber"] = getSerialNumber();
  // This is the enclosure's own type text, not the envelope's "Type", which is "StorageEnclosure".
  data["Type"] = getType();
  return data;
}

Json::Value kivStorageEnclosureInfo::getVariableData() {
  // Enclosures carry no event text of their own.
  return eventData("StorageEnclosure", dataObject(), std::string());
}

Json::Value kivStorageEnclosureInfo::getInventoryData() {
  Json::Value result = dataObject();
  // Added only here, so the event data built from the same members carries no status.
  result["Status"] = kivStatusInfo::statusObject();
  return result;
}
