// Injected test events of the network manager. They read no adapter and touch no member of the
// manager, so the request server raises them on a temporary object of its own.
#include "NICResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivUtils.h"

namespace {

Json::Value injectedData(const char* type, const std::string& location) {
  Json::Value data(Json::objectValue);
  data["EventInfo"] = "Injected Event";
  data["Type"] = type;
  Json::Value device(Json::objectValue);
  device["Oem"]["PhysicalLocation"] = location;
  data["Data"] = device;
  return data;
}

}  // namespace

void NICResourceManager::generateTestEvent(int id, std::string location) {
  kivEvent event(id, location, "NICEVENT", false, kivUtils().getTime(), "Not Available",
                 injectedData("EthernetDevice", location), "KIV-CLI");
  kivEventHandler().generateEvent(event);
}
