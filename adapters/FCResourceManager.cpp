#include "FCResourceManager.h"

#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivUtils.h"

namespace {
const kivAdapterResourceManager::Traits kTraits = {"FC_RM", "FibreChannelDevices",
                                                   "FC cache status %d",
                                                   "FCRM requesting cache push", 3};
}

KIV_REGISTER_RESOURCE_MANAGER(0, FCResourceManager);

FCResourceManager* FCResourceManager::getInstance() {
  static FCResourceManager instance;
  return &instance;
}

FCResourceManager::FCResourceManager() : kivAdapterResourceManager(kTraits) {}

FCResourceManager::~FCResourceManager() = default;

void FCResourceManager::generateTestEvent(int id, std::string location) {
  Json::Value data(Json::objectValue);
  data["EventInfo"] = "Injected Event";
  data["Type"] = "FibreChannelDevice";
  // Drive failures of the port (386, 388) are service events.
  bool service = id == 386 || id == 388;
  kivEvent event(id, location, "FCHBA", service, kivUtils().getTime(), "NOT AVAILABLE", data,
                 "KIV-CLI");
  kivEventHandler().generateEvent(event);
}
