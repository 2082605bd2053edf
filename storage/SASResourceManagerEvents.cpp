// Storage events: the two forms through which controllers and back-ends report a record, and the
// injected test events built from made-up records. None of them touches the manager's state.
#include "SASResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivLogFormat.h"
#include "kivPlatformFamily.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "SAS_RM";
const char* const kModule = "SASHBA";
// Passed to the event where there is no value to give. The volume test event also uses it as its
// location.
const char* const kNotAvailable = "NotAvailable";
const char* const kInjected = "Injected Event";

void deliver(const kivEvent& event) { kivEventHandler().generateEvent(event); }

// Sets the description that suits the platform and leaves the record's own on an unknown one. With
// no default label, a compiler can warn when a family is added to the enum but not here.
void fillControllerDescription(kivStorageControllerInfo& record, const char* jq, const char* wuta) {
  switch (kivPlatformFamilyOf(kivUtils().getPlatformFamily())) {
    case kivPlatformFamily::JQ:
      record.setDescription(jq);
      break;
    case kivPlatformFamily::WUTA:
      record.setDescription(wuta);
      break;
    case kivPlatformFamily::Unknown:
      break;
  }
}

}  // namespace

// Takes no lock and reads the record on the calling thread, so the caller must keep other threads
// from changing the item until this returns.
void SASResourceManager::generateEvent(int eventID, std::string physicalLocation, bool serviceEvent,
                                       kivInventoryBase& item) {
  Json::Value data = item.getVariableData();
  kivEvent event(eventID, physicalLocation, kModule, serviceEvent, kivUtils().getTime(),
                 kNotAvailable, data, "KIV");
  deliver(event);
}

// Uses the event constructor that has no location or part number arguments, so whatever identifies
// the item has to be in its own data.
void SASResourceManager::generateEvent(int eventID, bool serviceEvent, kivInventoryBase& item) {
  Json::Value data = item.getVariableData();
  kivEvent event(eventID, kModule, serviceEvent, kivUtils().getTime(), data, "KIV");
  deliver(event);
}

// The ID picks the kind of record, so that the event data has the same layout as a real event
// about a controller, drive or volume. The location is taken by value because the volume branch
// replaces it.
void SASResourceManager::generateTestEvent(int eventID, std::string physicalLocation,
                                           bool serviceEvent) {
  Json::Value data;
  // The two controller branches differ only in the sample values. The ID ranges are exact: 1183
  // raises an event, 1184 ends in the warning below.
  if (eventID == 397 || eventID == 398) {
    kivStorageControllerInfo record;
    record.setModel("Intel C600/X79 series chipset SATA RAID Controller");
    record.setSerialNumber("");
    record.setFirmwareVersion("5.0.0.1139");
    record.setProtocol("SAS/SATA");
    record.setManufacturer("Intel Corporation");
    record.setPhysicalLocation(physicalLocation);
    fillControllerDescription(record, "PCI 0000:00:17.0 r001u01p0i00", "PCI 0000:00:17.0 r001i01s00");
    // Marks the data itself as injected, in addition to the event's source, so the mark stays with
    // the record wherever the data is shown.
    record.setEventInfoString(kInjected);
    data = record.getVariableData();
  } else if (eventID >= 1179 && eventID <= 1183) {
    kivStorageControllerInfo record;
    record.setModel("Adaptec SmartRAID 3154-24i Controller");
    record.setSerialNumber("9A48G300DD7");
    record.setFirmwareVersion("1.98-0");
    record.setProtocol("SAS/SATA");
    record.setPhysicalLocation(physicalLocation);
    fillControllerDescription(record, "PCI 0000:24:00.0 r001u01p0i03", "PCI 0000:24:00.0 r001i01s03");
    record.setEventInfoString(kInjected);
    data = record.getVariableData();
  } else if (eventID >= 538 && eventID <= 540) {
    // Capacity is given in bytes, as a real drive record has it: 1000204886016 is what is sold as
    // a 1 TB drive.
    kivDiskInfo record;
    record.setSerialNumber("9XG3EKS5");
    record.setPartNumber("");
    record.setModel("ST91000640NS");
    record.setCapacityBytes(1000204886016ULL);
    record.setProtocol("SAS/SATA");
    record.setManufacturer("VX");
    record.setMediaType("HDD");
    record.setRevision("SN03");
    record.setSlot("2");
    record.setPhysicalLocation(physicalLocation);
    record.setEventInfoString(kInjected);
    data = record.getVariableData();
  } else if (eventID == 681 || eventID == 683) {
    kivLogicalDiskInfo record;
    record.setDurableName("600605B00C70BA40220AE7772BABEEB3");
    record.setRAIDLevel("RAID1");
    record.setCapacityBytes(999653638144ULL);
    // The member is the serial number of the sample drive above, so the drive and volume test
    // events fit together.
    std::string member = "9XG3EKS5";
    record.addPhysicalDisk(member);
    record.setDeviceName("/dev/sde");
    record.setEventInfoString(kInjected);
    data = record.getVariableData();
    // A volume has no location of its own; the event handler leaves this text out.
    physicalLocation = kNotAvailable;
  } else {
    KIV_LOG_WARNING(kTag, "No storage test event for event ID %d.", eventID);
    // Leaves before an event is built, so an unlisted ID such as 682 produces nothing but the log
    // line.
    return;
  }
  // Shared by the four kinds of record. The source text is what sets these events apart from those
  // of the two generateEvent forms, which pass "KIV".
  kivEvent event(eventID, physicalLocation, kModule, serviceEvent, kivUtils().getTime(),
                 kNotAvailable, data, "KIV-CLI");
  deliver(event);
}
