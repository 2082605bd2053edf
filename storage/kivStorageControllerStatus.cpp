// The generic controller's port status and periodic poll.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivStorageController.h"
#include "kivSysfs.h"

namespace {

const char* const kTag = "STOR_CTLR";

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }
bool debugOn() { return logger()->getDebugLoglevel() == 1; }
bool infoOn() { return logger()->getLoglevel() <= 2; }

// A port in recovery is reported healthy for its first minute.
constexpr int64_t kRecoveryGraceSeconds = 59;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

int kivStorageController::discoverControllerPortStatus(kivStorageControllerPortInfo& port) {
  std::string path = port.getOSInstanceName() + "/state";
  if (path.size() > 255) path.resize(255);
  std::unique_ptr<char, FreeDeleter> text(get_sysfs_str(kivpath::rooted(path).c_str()));
  if (!text) {
    port.setState(KIV_RESOURCE_STATE_OFFLINE);
    port.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
    return 0;
  }
  int64_t since = port.getLastRecoveryTimestamp();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  KIV_RESOURCE_STATE matched = KIV_RESOURCE_STATE_UNKNOWN;
  KIV_RESOURCE_STATE state;
  KIV_RESOURCE_HEALTH health;
  if (!kivResourceStateFromText(text.get(), matched)) {
    state = KIV_RESOURCE_STATE_UNKNOWN;
    health = KIV_RESOURCE_HEALTH_CRITICAL;
    since = 0;
  } else if (matched == KIV_RESOURCE_STATE_CREATED || matched == KIV_RESOURCE_STATE_RUNNING) {
    state = matched;
    health = KIV_RESOURCE_HEALTH_OK;
    since = 0;
  } else if (matched == KIV_RESOURCE_STATE_RECOVERY) {
    state = KIV_RESOURCE_STATE_RUNNING;
    health = KIV_RESOURCE_HEALTH_OK;
    if (since == 0) {
      if (debugOn())
        KIV_LOG_DEBUG(kTag, "Controller port [%s] went into recovery mode.",
                      port.getOSInstanceName().c_str());
      since = now;
    } else if (now - since > kRecoveryGraceSeconds) {
      if (debugOn())
        KIV_LOG_DEBUG(kTag, "Controller port [%s] in recovery mode for atleast 60 seconds.",
                      port.getOSInstanceName().c_str());
      state = KIV_RESOURCE_STATE_RECOVERY;
      health = KIV_RESOURCE_HEALTH_WARNING;
    }
  } else {
    state = matched;
    health = KIV_RESOURCE_HEALTH_CRITICAL;
    since = 0;
  }
  port.setState(state);
  port.setHealth(health);
  port.setLastRecoveryTimestamp(since);
  return 0;
}

void kivStorageController::poll() {
  if (removePending.load() || (eventFlags & KIV_EVENT_FLAG_ENABLED) == 0) return;

  if ((eventFlags & KIV_EVENT_FLAG_PORTS_BY_EVENT) == 0) {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    bool changed = false;
    for (unsigned long i = 0; i < getPortListSize(); ++i) {
      // The controller record may hold fewer port records than there are host paths until the next
      // discovery rebuilds them; such a host has nothing to compare yet.
      if (i >= inventory.getControllerPortListSize()) break;
      kivStorageControllerPortInfo current = inventory.getControllerPort(i);
      kivStorageControllerPortInfo previous = i < lastInventory.getControllerPortListSize()
                                                  ? lastInventory.getControllerPort(i)
                                                  : kivStorageControllerPortInfo();
      discoverControllerPortStatus(current);
      if (current.getState() != previous.getState() || current.getHealth() != previous.getHealth()) {
        if (infoOn())
          KIV_LOG_INFO(kTag, "%s: Detected port status change. [%s, %s, %s, %s]", getPort(i).c_str(),
                       kivResourceStateText(current.getState()),
                       kivResourceStateText(previous.getState()),
                       kivResourceHealthText(current.getHealth()),
                       kivResourceHealthText(previous.getHealth()));
        changed = true;
      }
      // Stored whether changed or not: the next poll needs the recovery time the check set.
      inventory.setControllerPort(i, current);
    }
    if (changed) {
      computeControllerStatus();
      if (generateEventOnStatusChange()) SASResourceManager::invalidateInventoryCache();
      lastInventory = inventory;
    }
  }

  if ((eventFlags & KIV_EVENT_FLAG_DISKS_BY_EVENT) == 0) {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    for (size_t i = 0; i < physicalDrivesInventory.size(); ++i) {
      if (i >= lastPhysicalDrivesInventory.size()) lastPhysicalDrivesInventory.push_back(kivDiskInfo());
      discoverPhysicalDiskStatus(physicalDrivesInventory[i]);
      if (generateEventOnStatusChange(&physicalDrivesInventory[i], &lastPhysicalDrivesInventory[i]))
        SASResourceManager::invalidateInventoryCache();
      lastPhysicalDrivesInventory[i] = physicalDrivesInventory[i];
    }
  }
}
