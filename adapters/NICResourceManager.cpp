#include "NICResourceManager.h"

#include "kivEventType.h"
#include "kivModuleNames.h"

namespace {
const kivAdapterResourceManager::Traits kTraits = {"NIC_RM", kivModuleName(ETHERNET_DEVICES),
                                                   "NIC resource status %d",
                                                   "NICRM requesting cache push", 5, false};

}  // namespace

KIV_REGISTER_RESOURCE_MANAGER(3, NICResourceManager);
KIV_REGISTER_TEST_EVENTS(KIV_EVENT_TYPE_NIC, kivRaiseTestEventOnTemporary<NICResourceManager>);

NICResourceManager* NICResourceManager::getInstance() {
  static NICResourceManager instance;
  return &instance;
}

NICResourceManager::NICResourceManager() : kivAdapterResourceManager(kTraits) {}

NICResourceManager::~NICResourceManager() = default;
