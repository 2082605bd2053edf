#include "NICResourceManager.h"

#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivUtils.h"

namespace {
const kivAdapterResourceManager::Traits kTraits = {"NIC_RM", "EthernetDevices",
                                                   "NIC resource status %d",
                                                   "NICRM requesting cache push", 5};
}

KIV_REGISTER_RESOURCE_MANAGER(3, NICResourceManager);

NICResourceManager* NICResourceManager::getInstance() {
  static NICResourceManager instance;
  return &instance;
}

NICResourceManager::NICResourceManager() : kivAdapterResourceManager(kTraits) {}

NICResourceManager::~NICResourceManager() = default;

void NICResourceManager::generateTestEvent(int id, std::string location) {
  Json::Value data(Json::objectValue);
  data["EventInfo"] = "Injected Event";
  data["Type"] = "EthernetDevice";
  kivEvent event(id, location, "NICEVENT", false, kivUtils().getTime(), "Not Available", data,
                 "KIV-CLI");
  kivEventHandler().generateEvent(event);
}
