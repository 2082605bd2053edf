#include "NICResourceManager.h"

namespace {
const kivAdapterResourceManager::Traits kTraits = {"NIC_RM", "EthernetDevices",
                                                   "NIC resource status %d",
                                                   "NICRM requesting cache push", 5, false};
}

KIV_REGISTER_RESOURCE_MANAGER(3, NICResourceManager);

NICResourceManager* NICResourceManager::getInstance() {
  static NICResourceManager instance;
  return &instance;
}

NICResourceManager::NICResourceManager() : kivAdapterResourceManager(kTraits) {}

NICResourceManager::~NICResourceManager() = default;
