// Fibre Channel inventory JSON and events: the entries of the FibreChannelDevices section, the
// health comparison of one build with the one before, the port events it raises, and the injected
// test event.
#include <string>

#include "FCResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivLogFormat.h"
#include "kivUtils.h"

namespace {

const char* const kModule = "FCHBA";

// These are the two events whose states getHealth() rates Critical, link down and error; offline
// (385) is only a Warning and asks for no service.
bool needsService(int eventId) { return eventId == 386 || eventId == 388; }

// The port event of an adapter whose health changed into this state; 0 for none.
int eventForState(KIV_RESOURCE_STATE state) {
  switch (state) {
    case KIV_RESOURCE_STATE_ONLINE: return 384;
    case KIV_RESOURCE_STATE_OFFLINE: return 385;
    case KIV_RESOURCE_STATE_LINKDOWN: return 386;
    case KIV_RESOURCE_STATE_ERROR: return 388;
    // Bypassed, diagnostic, loopback and unknown states have no event, so a port going from online
    // to loopback changes health from OK to Warning and still raises nothing.
    default: return 0;
  }
}

}  // namespace

// Both the inventory entries and the event data are built here, so a key renamed or added changes
// both outputs. State and health are left out; createJsonStringUsingJsonCpp() adds them for the
// inventory alone.
void FCResourceManager::jsonInventory(Json::Value& out, kivFCDeviceInfo& record) {
  out["Model"] = record.getkivFCModel();
  out["SerialNumber"] = record.getkivFCSerialNumber();
  out["PartNumber"] = record.getkivFCPartNumber();
  out["FirmwareVersion"] = record.getkivFCFirmwareVersion();
  out["RomVersion"] = record.getkivFCRomVersion();
  out["WWPN"] = record.getkivFCWWPN();
  out["WWNN"] = record.getkivFCWWNN();
  out["Manufacturer"] = record.getkivFCManufacturer();
  Json::Value oem(Json::objectValue);
  oem["Description"] = record.getkivFCDescription();
  oem["PhysicalLocation"] = record.getkivFCOemPhyLoc().getFCPhysicalLocation();
  out["Oem"] = oem;
}

std::vector<Json::Value> FCResourceManager::createJsonStringUsingJsonCpp() {
  std::vector<Json::Value> entries;
  entries.reserve(fcDevices.size());
  for (kivFCDeviceInfo& record : fcDevices) {
    Json::Value entry(Json::objectValue);
    jsonInventory(entry, record);
    const kivFCDeviceStatusInfo status = record.getkivFCStatus();
    Json::Value state(Json::objectValue);
    state["State"] = kivResourceStateText(status.getFCDeviceState());
    state["Health"] = kivResourceHealthText(status.getFCDeviceHealth());
    entry["Status"] = state;
    entries.push_back(entry);
  }
  return entries;
}

// Looks the adapter up in prevFcDevices, the list copied before the current build cleared
// fcDevices. On the first build that list is empty, so no adapter raises an event.
std::pair<std::string, int> FCResourceManager::compareStatus(std::string wwnn,
                                                             KIV_RESOURCE_HEALTH health,
                                                             KIV_RESOURCE_STATE state) {
  const std::pair<std::string, int> none(std::string(), 0);
  for (const kivFCDeviceInfo& previous : prevFcDevices) {
    // Matching goes by WWNN and not by adapter index, so a changed discovery order does not pair
    // an adapter with another one's old health. The first record with the WWNN decides.
    if (previous.getkivFCWWNN() != wwnn) continue;
    const kivFCDeviceStatusInfo before = previous.getkivFCStatus();
    // Health is compared, not state: online to link down goes from OK to Critical and yields 386,
    // while link down to error stays Critical and yields nothing, although error has its own
    // event.
    if (before.getFCDeviceHealth() == health) return none;
    const int eventId = eventForState(state);
    if (eventId == 0) return none;
    return std::make_pair(std::string(kivResourceStateText(before.getFCDeviceState())), eventId);
  }
  return none;
}

std::string FCResourceManager::getDescription(int eventId) {
  switch (eventId) {
    // ID 0 stands for the test event here, whereas in compareStatus() it means that there is no
    // event to raise.
    case 0: return "Injected Event";
    case 385:
      return "The Fibre Channel device port has gone offline. Refer to /var/log/messages for "
             "further details.";
    case 386:
      return "Fibre channel device port has changed to a state of link down. Check the FC cabling "
             "to this port.";
    case 388:
      return "The Fibre Channel device port has failed. Refer to /var/log/messages for further "
             "details.";
    // The online event 384 ends up here too, so its EventInfo is an empty string.
    default: return std::string();
  }
}

Json::Value FCResourceManager::getVariableData(kivFCDeviceInfo record, int eventId) {
  Json::Value data(Json::objectValue);
  Json::Value device(Json::objectValue);
  jsonInventory(device, record);
  data["Data"] = device;
  data["Type"] = "FibreChannelDevice";
  data["EventInfo"] = getDescription(eventId);
  return data;
}

// The record must already hold what getFcHbaData() read, since location, part number and event
// data are all taken from it.
void FCResourceManager::raisePortEvent(kivFCDeviceInfo& record, int eventId) {
  kivEvent event(eventId, record.getkivFCOemPhyLoc().getFCPhysicalLocation(), kModule,
                 needsService(eventId), kivUtils().getTime(), record.getkivFCPartNumber(),
                 getVariableData(record, eventId), "KIV");
  kivEventHandler().generateEvent(event);
}

void FCResourceManager::generateTestEvent(int id, std::string location) {
  // A sample adapter of the maker's line; its WWNN is its WWPN plus one in the last octet.
  kivFCDeviceInfo sample;
  sample.setkivFCModel("QLE2692 Dual Port 16Gb FC to PCIe Gen3 x8 Adapter");
  sample.setkivFCSerialNumber("RFD1834K00417");
  sample.setkivFCPartNumber("KV-F2692Q2");
  sample.setkivFCFirmwareVersion("8.05.61 (d0d5)");
  sample.setkivFCRomVersion("3.54");
  sample.setkivFCWWPN("21:00:00:24:ff:7e:3a:10");
  sample.setkivFCWWNN("21:00:00:24:ff:7e:3a:11");
  sample.setkivOemPhyLoc(location);
  // The given ID sets the event number and the service flag, but the data is built with ID 0: a
  // test of 386 is marked for service while its EventInfo reads "Injected Event".
  kivEvent event(id, location, kModule, needsService(id), kivUtils().getTime(), "NOT AVAILABLE",
                 getVariableData(sample, 0), "KIV-CLI");
  kivEventHandler().generateEvent(event);
}
