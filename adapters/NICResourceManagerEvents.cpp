// The network manager's events: a port whose health returned to "OK" between two builds raises
// 680; injected test events come from a sample port.
#include <string>
#include <vector>

#include "NICResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivLogFormat.h"
#include "kivPlatformFamily.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "NIC_RM";
const char* const kModule = "NICEVENT";
const char* const kPartNumber = "Not Available";

}  // namespace

// Walks the current list only, so a port that is present solely in the previous list is passed
// over. Raising an event happens with both mlock and prevInventoryLock held; these are plain
// std::mutex locks, so nothing reached from generateEvent may take either of them again on this
// thread.
void NICResourceManager::compareStatusAndGenerateEvent() {
  KIV_LOG_DEBUG(kTag, "Entry compare size of current inventory %d, size of prev inventory %d",
                static_cast<int>(_NICInfo.size()), static_cast<int>(_prevNICInfo.size()));
  std::lock_guard<std::mutex> lock(mlock);
  if (_NICInfo.empty()) return;
  for (const PhyAdapterInventory& current : _NICInfo) {
    // Taken while mlock is held. Other code that needs both locks must keep this order, mlock
    // first, or two threads could block each other.
    std::lock_guard<std::mutex> previousLock(prevInventoryLock);
    // With no previous list there is nothing to compare against, so the first build raises no
    // event.
    if (_prevNICInfo.empty()) continue;
    const PhyAdapterInventory* previous = nullptr;
    for (const PhyAdapterInventory& candidate : _prevNICInfo) {
      KIV_LOG_DEBUG(kTag, "Curr Intf name %s Current health  %s Prev intrf name %s Prev health %s",
                    current.getIntfName().c_str(), current.getHealth().c_str(),
                    candidate.getIntfName().c_str(), candidate.getHealth().c_str());
      if (candidate.getIntfName() == current.getIntfName()) {
        previous = &candidate;
        break;
      }
    }
    // A port that is new in this build has no earlier health, so its appearance alone is not a
    // change.
    if (previous == nullptr) continue;
    const std::string now = current.getHealth();
    const std::string before = previous->getHealth();
    if (now == before) continue;
    // "Critical" to "OK" raises 680, "OK" to "Warning" is only logged, and a change to "Critical"
    // does neither here.
    if (now == "OK")
      generateEvent(680, current.getPhyLocation(), false, current);
    else if (now != "Critical")
      KIV_LOG_DEBUG(kTag, "State change noticed from %s to %s", before.c_str(), now.c_str());
  }
}

// The record comes by value because getVariableData wants a modifiable reference, while the
// comparison loop holds its ports as const.
void NICResourceManager::generateEvent(int eventID, std::string physicalLocation, bool serviceEvent,
                                       PhyAdapterInventory record) {
  kivEvent event(eventID, physicalLocation, kModule, serviceEvent, kivUtils().getTime(), kPartNumber,
                 getVariableData(record, eventID), "KIV");
  kivEventHandler().generateEvent(event);
}

Json::Value NICResourceManager::getVariableData(PhyAdapterInventory& record, int eventID) {
  // A record without a device name gives a null JSON value instead of an object, so the event then
  // carries no port data.
  if (record.getDeviceName().empty()) return Json::Value();
  Json::Value data(Json::objectValue);
  Json::Value port(Json::objectValue);
  // Fills in the same fields as an inventory element, but not "Status", which
  // createJsonStringUsingJsonCpp adds for itself.
  populateInventory(port, record);
  data["Data"] = port;
  data["Type"] = "EthernetDevice";
  data["EventInfo"] = getDescription(eventID);
  return data;
}

std::string NICResourceManager::getDescription(int eventID) {
  switch (eventID) {
    case 0:
      return "Injected Event";
    case 678:
      return "Errors detected on NIC, use 'ip' command for status. Refer to syslog for further "
             "details.";
    default:
      return std::string();
  }
}

void NICResourceManager::generateTestEvent(int eventID, std::string physicalLocation) {
  PhyAdapterInventory sample;
  sample.setNICModel("Intel(R) Ethernet Network Adapter X710-DA2");
  sample.setSerialNumber("");
  sample.setPartNumber("");
  sample.setFirmVersion("3.2d 0x80000b5c 0.0.0");
  sample.setMACAddress("02:5A:31:7C:0E:93");
  sample.setSpeed(1000);
  // Has to be non-empty, because getVariableData returns a null value for a record without a
  // device name.
  sample.setDeviceName("/sys/class/net/eth0");
  sample.setManufacturer("Intel Corporation");
  // The platform family decides the form of the location code in the description; an unknown
  // family leaves the description empty.
  switch (kivPlatformFamilyOf(kivUtils().getPlatformFamily())) {
    case kivPlatformFamily::JQ: sample.setPCIDescription("PCI 0000:c3:00.0 r001u01p0i00"); break;
    case kivPlatformFamily::WUTA: sample.setPCIDescription("PCI 0000:c3:00.0 r001i01s00"); break;
    case kivPlatformFamily::Unknown: break;
  }
  sample.setPhyLocation(physicalLocation);
  // Every injected network event carries the description of ID 0, whatever its own ID.
  kivEvent event(eventID, physicalLocation, kModule, false, kivUtils().getTime(), kPartNumber,
                 getVariableData(sample, 0), "KIV-CLI");
  kivEventHandler().generateEvent(event);
}

// Returns two entries in fixed order, state then health, or an empty vector when no port has the
// name. Callers must check the size before indexing. The texts are copies made under mlock, so
// they stay valid after a later build.
std::vector<std::string> NICResourceManager::getHealthOfIntf(const char* interfaceName) {
  const std::string name = interfaceName != nullptr ? interfaceName : "";
  std::lock_guard<std::mutex> lock(mlock);
  for (const PhyAdapterInventory& port : _NICInfo)
    if (port.getIntfName() == name) return {port.getState(), port.getHealth()};
  return {};
}

void NICResourceManager::updateStateAndHealth(const char* interfaceName, std::string state,
                                              std::string health) {
  // A null name is searched for as an empty one, since building a std::string from a null pointer
  // is undefined.
  const std::string name = interfaceName != nullptr ? interfaceName : "";
  std::lock_guard<std::mutex> lock(mlock);
  for (PhyAdapterInventory& port : _NICInfo) {
    if (port.getIntfName() != name) continue;
    port.setState(state);
    port.setHealth(health);
    // The published elements hold copies of state and health, so they are rebuilt or readers would
    // go on seeing the old texts. The rebuild takes no lock of its own and can therefore run while
    // mlock is held here.
    getInstance()->createJsonStringUsingJsonCpp();
    return;
  }
}
