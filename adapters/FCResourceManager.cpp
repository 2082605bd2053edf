#include "FCResourceManager.h"

#include "kivEventType.h"
#include "kivModuleNames.h"

namespace {
const kivAdapterResourceManager::Traits kTraits = {"FC_RM", kivModuleName(FIBRE_CHANNEL_DEVICES),
                                                   "FC cache status %d",
                                                   "FCRM requesting cache push", 3, true};

}  // namespace

KIV_REGISTER_RESOURCE_MANAGER(0, FCResourceManager);
KIV_REGISTER_TEST_EVENTS(KIV_EVENT_TYPE_FC, kivRaiseTestEventOnTemporary<FCResourceManager>);

FCResourceManager* FCResourceManager::getInstance() {
  static FCResourceManager instance;
  return &instance;
}

FCResourceManager::FCResourceManager() : kivAdapterResourceManager(kTraits) {}

FCResourceManager::~FCResourceManager() = default;
