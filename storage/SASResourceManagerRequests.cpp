/*
 * Passes requests to the refresh loop through two flags guarded by the service mutex, and searches
 * the registered factories for a controller model. A rebuild request also wakes the loop, while a
 * push request waits for the next build. The requests are flags, not counts, so several made
 * before the loop looks merge into one.
 */
#include "Logger.h"
#include "SASResourceManager.h"
#include "kivStorageControllerFactory.h"

namespace {
const char* const kTag = "SAS_RM";

void debugLine(const char* text, int line) {
  CPlusPlusLogging::Logger* log = CPlusPlusLogging::Logger::getInstance();
  if (log->getDebugLoglevel() == 1) log->debug(text, kTag, line);
}
}  // namespace

bool SASResourceManager::refreshCache = true;
bool SASResourceManager::sendInventoryToZVK = false;

void SASResourceManager::invalidateInventoryCache() {
  debugLine("Invalidating inventory cache.", __LINE__);
  {
    kivServiceThread::Guard held(service());
    refreshCache = true;
    // Woken with the mutex still held, after the flag is set, so the loop cannot check the flag
    // and fall asleep in between.
    service().wake(held);
  }
  debugLine("Inventory cache invalidated.", __LINE__);
}

void SASResourceManager::sendInventorytToZVKOnCacheBuild() {
  debugLine("Signalling for inventory push to ZVK on cache build.", __LINE__);
  {
    kivServiceThread::Guard held(service());
    sendInventoryToZVK = true;
  }
  debugLine("Signalled inventory push.", __LINE__);
}

bool SASResourceManager::isControllerModelSupported(unsigned int chipsetID, unsigned int boardID) {
  for (IkivStorageControllerFactory* factory :
       kivRegistryManager<IkivStorageControllerFactory*>::_registryList()) {
    for (const auto& model : factory->getSupportedControllerModels()) {
      // An entry with board 0 accepts boards 5 and 7 alike; an entry with board 5 accepts only 5.
      if (std::get<0>(model) == chipsetID &&
          (std::get<1>(model) == 0 || std::get<1>(model) == boardID))
        return true;
    }
  }
  return false;
}
