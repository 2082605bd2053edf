// The generic controller's port status, its controller event and periodic poll.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "Logger.h"
#include "kivCPtr.h"
#include "SASResourceManager.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivStorageController.h"
#include "kivSysfs.h"

namespace {

const char* const kTag = "STOR_CTLR";

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }
// Asked before each debug message, so the message's string arguments are not built while debug
// logging is off.
bool debugOn() { return logger()->getDebugLoglevel() == 1; }
bool infoOn() { return logger()->getLoglevel() <= 2; }

// A port in recovery is reported healthy for its first minute.
constexpr int64_t kRecoveryGraceSeconds = 59;

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

// Null selects systemClock(). Atomic, because the pointer may be replaced while another thread is
// reading the time.
std::atomic<kivStorageController::WallClock> gWallClock{nullptr};

// An empty text and sixteen F digits both mean that no location is known.
bool usableLocation(const std::string& location) {
  return !location.empty() && location != "FFFFFFFFFFFFFFFF";
}

}  // namespace

void kivStorageController::setWallClock(WallClock clock) { gWallClock.store(clock); }

// The pointer is loaded once into a local, so the null test and the call see the same value even
// if setWallClock() stores null in between.
int64_t kivStorageController::wallClockNow() {
  WallClock clock = gWallClock.load();
  return clock != nullptr ? clock() : systemClock();
}

// Rates a port from the text of its sysfs state file. The result is in the caller's record, not in
// the return value, which is 0 on every path. poll() passes a copy and has to store it back.
int kivStorageController::discoverControllerPortStatus(kivStorageControllerPortInfo& port) {
  std::string path = port.getOSInstanceName() + "/state";
  if (path.size() > 255) path.resize(255);
  kivCPtr<char> text(get_sysfs_str(kivpath::rooted(path).c_str()));
  // With no text to judge, the port is rated Offline/Critical at once. The recovery timestamp
  // keeps its value on this path.
  if (!text) {
    port.setState(KIV_RESOURCE_STATE_OFFLINE);
    port.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
    return 0;
  }
  int64_t since = port.getLastRecoveryTimestamp();
  const int64_t now = wallClockNow();

  KIV_RESOURCE_STATE matched = KIV_RESOURCE_STATE_UNKNOWN;
  KIV_RESOURCE_STATE state;
  KIV_RESOURCE_HEALTH health;
  // A text that matches no known state rates as Unknown/Critical, and the recovery timer is
  // cleared as for any readable state other than recovery.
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
    // Zero means that recovery is seen for the first time, so the clock starts now and the port
    // still counts as Running/OK. With a start of 1000, a poll at 1059 gives 59, which is not
    // above the limit, and stays Running/OK; a poll at 1060 gives Recovery/Warning. The start is
    // kept while recovery lasts, otherwise the minute would never run out.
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
    // The remaining known states are passed on as they are, but rated Critical. Clearing the timer
    // gives a later recovery its full grace period.
    state = matched;
    health = KIV_RESOURCE_HEALTH_CRITICAL;
    since = 0;
  }
  port.setState(state);
  port.setHealth(health);
  port.setLastRecoveryTimestamp(since);
  return 0;
}

// Compares the controller's health in lastInventory with that in inventory and returns true only
// when an event was sent. It must run before lastInventory is overwritten with the new record, or
// the two healths are equal and the change is lost.
bool kivStorageController::generateEventOnStatusChange() {
  // poll() already holds this lock when it calls here, which works because the mutex is recursive.
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  const KIV_RESOURCE_STATE previousState = lastInventory.getState();
  const KIV_RESOURCE_STATE currentState = inventory.getState();
  const KIV_RESOURCE_HEALTH previousHealth = lastInventory.getHealth();
  const KIV_RESOURCE_HEALTH currentHealth = inventory.getHealth();
  const std::string location = lastInventory.getPhysicalLocation();

  // No event without a place to report it at, across a move, or from the state before the first
  // rating.
  if (currentHealth == previousHealth) return false;
  if (!usableLocation(location) || location != inventory.getPhysicalLocation()) return false;
  if (previousState == KIV_RESOURCE_STATE_UNKNOWN) return false;

  if (infoOn())
    KIV_LOG_INFO(kTag,
                 "%s: Detected controller status change. [CurrState=%s, PrevState=%s, "
                 "CurrHealth=%s, PrevHealth=%s]",
                 location.c_str(), kivResourceStateText(currentState),
                 kivResourceStateText(previousState), kivResourceHealthText(currentHealth),
                 kivResourceHealthText(previousHealth));

  // A change through Warning reports only when the opposite event was the last one sent, so an
  // episode that wavers between Warning and Critical (or OK) is reported once.
  int eventID = 0;
  // OK to Critical sends 398 and sets lastCtlrEvent to 1. Critical to Warning sends nothing, and
  // Warning back to Critical is silent because the last event was already 1. Warning to OK then
  // sends 397 and sets it to 0. Direct changes between OK and Critical report whatever was sent
  // last.
  if (currentHealth == KIV_RESOURCE_HEALTH_OK &&
      (previousHealth == KIV_RESOURCE_HEALTH_CRITICAL ||
       (previousHealth == KIV_RESOURCE_HEALTH_WARNING && lastCtlrEvent != 0))) {
    lastCtlrEvent = 0;
    eventID = 397;
  } else if (currentHealth == KIV_RESOURCE_HEALTH_CRITICAL &&
             (previousHealth == KIV_RESOURCE_HEALTH_OK ||
              (previousHealth == KIV_RESOURCE_HEALTH_WARNING && lastCtlrEvent != 1))) {
    lastCtlrEvent = 1;
    eventID = 398;
  }
  // Every change to Warning ends here, since both branches above need a current health of OK or
  // Critical.
  if (eventID == 0) {
    if (infoOn())
      KIV_LOG_INFO(kTag,
                   "%s: Event not generated for controller status change. [CurrState=%s, "
                   "PrevState=%s, CurrHealth=%s, PrevHealth=%s]",
                   location.c_str(), kivResourceStateText(currentState),
                   kivResourceStateText(previousState), kivResourceHealthText(currentHealth),
                   kivResourceHealthText(previousHealth));
    return false;
  }
  SASResourceManager::generateEvent(eventID, location, eventID == 398, inventory);
  return true;
}

// Each half takes ctlrLock for itself, so the lock is free for a moment between the ports and the
// drives. A set BY_EVENT flag skips the half it belongs to.
void kivStorageController::poll() {
  if (removePending.load() || (eventFlags & KIV_EVENT_FLAG_ENABLED) == 0) return;

  if ((eventFlags & KIV_EVENT_FLAG_PORTS_BY_EVENT) == 0) {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    bool changed = false;
    for (unsigned long i = 0; i < getPortListSize(); ++i) {
      // The controller record may hold fewer port records than there are host paths until the next
      // discovery rebuilds them; such a host has nothing to compare yet.
      if (i >= inventory.getControllerPortListSize()) break;
      // A copy: the new rating reaches inventory only through setControllerPort() below.
      kivStorageControllerPortInfo current = inventory.getControllerPort(i);
      // A port without a previous record is compared with a default one, whose health is Unknown.
      // The check never rates a port's health Unknown, so the first rating counts as a change.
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
      // The order matters: the controller's status is recomputed first, the event rule then
      // compares it with the old record, and only after that does the new record become the old
      // one.
      computeControllerStatus();
      if (generateEventOnStatusChange()) SASResourceManager::invalidateInventoryCache();
      lastInventory = inventory;
    }
  }

  if ((eventFlags & KIV_EVENT_FLAG_DISKS_BY_EVENT) == 0) {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    // The two lists are compared by index, so entry i must be the same drive in both.
    // synchronizePhysicalDrivesInventory() ensures this by ending with a copy of the whole current
    // list.
    for (size_t i = 0; i < physicalDrivesInventory.size(); ++i) {
      if (i >= lastPhysicalDrivesInventory.size()) lastPhysicalDrivesInventory.push_back(kivDiskInfo());
      discoverPhysicalDiskStatus(physicalDrivesInventory[i]);
      if (generateEventOnStatusChange(&physicalDrivesInventory[i], &lastPhysicalDrivesInventory[i]))
        SASResourceManager::invalidateInventoryCache();
      // Copied after the event rule, which needs the old state and may clear the current record's
      // event text.
      lastPhysicalDrivesInventory[i] = physicalDrivesInventory[i];
    }
  }
}
