#include "FCResourceManager.h"

namespace {
const kivAdapterResourceManager::Traits kTraits = {"FC_RM", "FibreChannelDevices",
                                                   "FC cache status %d",
                                                   "FCRM requesting cache push", 3, true};
}

KIV_REGISTER_RESOURCE_MANAGER(0, FCResourceManager);

FCResourceManager* FCResourceManager::getInstance() {
  static FCResourceManager instance;
  return &instance;
}

FCResourceManager::FCResourceManager() : kivAdapterResourceManager(kTraits) {}

FCResourceManager::~FCResourceManager() = default;
