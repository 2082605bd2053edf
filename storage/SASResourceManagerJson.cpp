// The four storage sections of the inventory document, built from the records of one build: one
// JSON object per controller, drive, volume and enclosure, in record order.
#include "Logger.h"
#include "SASResourceManager.h"
#include "kivLogFormat.h"

namespace {

const char* const kTag = "SAS_RM";

// True only at level 1 exactly. It is asked for each enclosure, so a level change takes effect
// with the next object built.
bool debugLogOn() { return CPlusPlusLogging::Logger::getInstance()->getDebugLoglevel() == 1; }

// Values outside the tables come out as "Unknown", so both members always hold a text.
Json::Value statusOf(kivStatusInfo& status) {
  Json::Value result(Json::objectValue);
  result["Health"] = kivResourceHealthText(status.getHealth());
  result["State"] = kivResourceStateText(status.getState());
  return result;
}

// JsonCpp keeps object members sorted by name, so the order of these assignments has no effect on
// the written text.
Json::Value controllerObject(kivStorageControllerInfo& c) {
  Json::Value o(Json::objectValue);
  o["FirmwareVersion"] = c.getFirmwareVersion();
  o["Manufacturer"] = c.getManufacturer();
  o["Model"] = c.getModel();
  Json::Value oem(Json::objectValue);
  // The qualified calls read the values held by kivIOControllerPhyLoc itself, even if a class
  // derived from it has functions of the same name. The drive and enclosure objects do likewise
  // with their own bases.
  oem["Description"] = c.kivIOControllerPhyLoc::getDescription();
  oem["PhysicalLocation"] = c.kivIOControllerPhyLoc::getPhysicalLocation();
  o["Oem"] = oem;
  o["PartNumber"] = c.getPartNumber();
  o["Protocol"] = c.getProtocol();
  o["SerialNumber"] = c.getSerialNumber();
  o["Status"] = statusOf(c);
  return o;
}

Json::Value driveObject(kivDiskInfo& d) {
  Json::Value o(Json::objectValue);
  // Capacities exceed 32 bits: 1000204886016 is far above 4294967295. The cast also settles which
  // Json::Value constructor is used, which a plain 64-bit type can leave ambiguous on some
  // platforms.
  o["CapacityBytes"] = Json::Value(static_cast<Json::UInt64>(d.getCapacityBytes()));
  o["Manufacturer"] = d.getManufacturer();
  o["MediaType"] = d.getMediaType();
  o["Model"] = d.getModel();
  Json::Value oem(Json::objectValue);
  oem["PhysicalLocation"] = d.kivDiskPhyLoc::getPhysicalLocation();
  oem["Slot"] = d.getSlot();
  o["Oem"] = oem;
  o["PartNumber"] = d.getPartNumber();
  o["Protocol"] = d.getProtocol();
  o["Revision"] = d.getRevision();
  o["SerialNumber"] = d.getSerialNumber();
  o["Status"] = statusOf(d);
  return o;
}

Json::Value volumeObject(kivLogicalDiskInfo& v) {
  Json::Value o(Json::objectValue);
  o["CapacityBytes"] = Json::Value(static_cast<Json::UInt64>(v.getCapacityBytes()));
  const std::vector<std::string> members = v.getPhysicalDiskVector();
  // A volume without known members has no "Drives" member at all, not an empty array, so readers
  // must treat it as optional.
  if (!members.empty()) {
    Json::Value drives(Json::arrayValue);
    for (const std::string& member : members) drives.append(member);
    o["Drives"] = drives;
  }
  o["DurableName"] = v.getDurableName();
  Json::Value oem(Json::objectValue);
  oem["DeviceName"] = v.getDeviceName();
  o["Oem"] = oem;
  o["Status"] = statusOf(v);
  // Carries the RAID level text, for example "RAID1".
  o["VolumeType"] = v.getRAIDLevel();
  return o;
}

Json::Value enclosureObject(kivStorageEnclosureInfo& e) {
  Json::Value o(Json::objectValue);
  o["FirmwareVersion"] = e.getFirmwareVersion();
  o["Model"] = e.getModel();
  Json::Value oem(Json::objectValue);
  // Written as it is, so a box that could not be determined appears as -1.
  oem["Box"] = e.getBox();
  oem["PhysicalLocation"] = e.kivStorageEnclosureOEMInfo::getPhysicalLocation();
  // The totals from collation are shown only at debug level, so the set of members in "Oem"
  // depends on the log level at build time.
  if (debugLogOn()) {
    oem["BayCount"] = e.getBayCount();
    oem["SegmentCount"] = e.getSegmentCount();
  }
  o["Oem"] = oem;
  o["PartNumber"] = e.getPartNumber();
  o["SerialNumber"] = e.getSerialNumber();
  o["Status"] = statusOf(e);
  o["Type"] = e.getType();
  return o;
}

// Builds a new JSON list from the records and publishes it in `out`, logging each object compactly
// at debug level.
template <typename Record, typename Build>
void rebuild(std::vector<Record>& records, kivResourceManager::Snapshot& out, const char* what,
             Build build) {
  // The list is filled privately and published by one pointer assignment at the end. Whoever holds
  // the old snapshot keeps an unchanged list, and if building throws, `out` still has the old one.
  std::vector<Json::Value> list;
  list.reserve(records.size());
  // Asked once per list, so that objects are turned into text only when that text will be logged.
  const bool debug = kivlog::enabled(kivlog::Level::Debug);
  Json::StreamWriterBuilder writer;
  // An empty indentation makes the writer put each object on a single line.
  writer["indentation"] = "";
  for (size_t i = 0; i < records.size(); ++i) {
    Json::Value object = build(records[i]);
    if (debug) {
      const std::string text = Json::writeString(writer, object);
      KIV_LOG_DEBUG(kTag, "Printing %s instance %zu:    %s", what, i, text.c_str());
    }
    list.push_back(std::move(object));
  }
  out = std::make_shared<const std::vector<Json::Value>>(std::move(list));
}

}  // namespace

// Needs the finished record lists, with enclosures already collated, as each is converted whole.
// The four results are published one after another, so readers get a matching set only because
// they are served the previous copies during a build.
void SASResourceManager::createJsonStringUsingJsonCpp() {
  rebuild(ControllerList, ControllerInventory, "controller", controllerObject);
  rebuild(DriveList, DriveInventory, "disk", driveObject);
  rebuild(VolumeList, VolumeInventory, "logical disk", volumeObject);
  rebuild(EnclosureList, EnclosureInventory, "storage enclosure", enclosureObject);
}
