/*
 * Chooses the physical-location implementation for this machine once and caches it. The platform
 * family text selects a candidate, which is used only if its Initialize succeeds; an unknown
 * family or a failed load gives the mock instead. Later calls just read the atomic pointer and
 * take no lock.
 */
#include <string>

#include "kivPhysLocInterface.h"
#include "kivPhysLocLog.h"
#include "kivPlatformFamily.h"
#include "kivUtils.h"

std::atomic<kivPhysLocInterface*> kivPhysLocFactory::pllInterface{nullptr};
std::mutex kivPhysLocFactory::factoryLock;

namespace {
constexpr const char* kTag = "PL_FACT";
constexpr const char* kFallback =
    "Physical location will be reported by KIV as FFFFFFFFFFFFFFFF for all FRUs.";
}  // namespace

kivMockPhysLocInterface* kivMockPhysLocInterface::getInstance() {
  std::lock_guard<std::mutex> guard(getInterfaceLock());
  // With false this only reads the stored pointer; true would overwrite it with null.
  kivMockPhysLocInterface* instance = getSetObjInstance(nullptr, false);
  if (instance == nullptr) {
    instance = new kivMockPhysLocInterface();
    getSetObjInstance(instance, true);
  }
  return instance;
}

kivPhysLocInterface* __kivMockPhysLocInterface__getInstance() {
  return kivMockPhysLocInterface::getInstance();
}

kivPhysLocInterface* kivPhysLocFactory::getPhysLocInterface() {
  kivPhysLocInterface* chosen = pllInterface.load();
  if (chosen != nullptr) return chosen;

  // Held through Initialize as well, so concurrent first callers wait for one selection instead of
  // each starting their own.
  std::lock_guard<std::mutex> guard(factoryLock);
  // Another thread may have published its choice between the first load and getting the lock.
  chosen = pllInterface.load();
  if (chosen != nullptr) return chosen;

  std::string family = kivUtils().getPlatformFamily();
  kivPhysLocInterface* candidate = nullptr;
  int fallbackLine = 0;
  switch (kivPlatformFamilyOf(family)) {
    case kivPlatformFamily::JQ:
      candidate = __kivJQPhysLocInterface__getInstance();
      fallbackLine = 69;
      break;
    case kivPlatformFamily::WUTA:
      candidate = __kivWUTAPhysLocInterface__getInstance();
      fallbackLine = 81;
      break;
    // Leaves candidate null, which leads to the warning with the family text and the mock.
    case kivPlatformFamily::Unknown:
      break;
  }

  if (candidate == nullptr) {
    kivphysloc::logWarning(kTag, 91,
                           "Unable to determine platform type [%s]. Physical location will be "
                           "reported by KIV as FFFFFFFFFFFFFFFF for all FRUs.",
                           family.c_str());
    chosen = __kivMockPhysLocInterface__getInstance();
  } else if (candidate->Initialize()) {
    chosen = candidate;
  } else {
    // The candidate stays allocated but unused; its own lines said why it failed.
    kivphysloc::logWarning(kTag, fallbackLine, "%s", kFallback);
    // The mock is published like a real choice, so a failed load is not retried by later calls.
    chosen = __kivMockPhysLocInterface__getInstance();
  }
  // Published only now that it is final, so no reader sees a half-initialised candidate.
  pllInterface.store(chosen, std::memory_order_seq_cst);
  return chosen;
}
