// The MegaRAID event analysis: the library's decoded events turned into the records' new status and
// the system's storage events (drives 538, 539, 540; volumes 681, 683; controllers 397, 398; battery
// backup units 1179, 1181, 1182, 1183). Its memory is the event state and event health of the
// records: an event whose target already has the health it would set is dropped, unless the
// configuration forwards every critical or worse event.
#include <string>
#include <vector>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivConfig.h"
#include "kivLogFormat.h"
#include "kivLogicalDiskExtInfo.h"
#include "kivMegaRAIDController.h"
#include "kivMegaRAIDControllerFactory.h"
#include "kivStorageModels.h"

namespace {

// Library events enter at handleEvent on the library's event thread, which filters them by locale
// and class, refreshes every MegaRAID controller's record and hands the event to the one whose
// serial number matches. analyzeAndGenerateEvent then takes the controller lock and passes the
// event to the volume, drive, controller or battery procedure. Each of these compares the event
// with the record's event health, updates the record and only then raises the storage event,
// because the event carries the updated record. The helpers write a status and its event copy
// together, since the next discovery carries the event copy over.
constexpr const char* TAG = "STOR_MR";

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }
// The caller passes its own __LINE__, because a __LINE__ written in here would put this helper's
// line in every message.
void debugLine(int line, const char* text) {
  if (logger()->getDebugLoglevel() == 1) logger()->debug(text, TAG, line);
}
void infoLine(int line, const char* text) {
  if (logger()->getLoglevel() <= 2) logger()->info(text, TAG, line);
}

bool isLocale(const KIV_SAS_EVENT_DETAIL* event, const char* locale) {
  return event->eventLocale == locale;
}

// DEAD is not included: the controller analysis tests for it separately, and the volume and drive
// analyses take no action on it.
bool criticalOrFatal(uint32_t eventClass) {
  return eventClass == KIV_SAS_EVENT_CLASS_CRITICAL || eventClass == KIV_SAS_EVENT_CLASS_FATAL;
}

// A transition sets the state and the event state together, and the health and the event health.
template <typename Record>
void setStatus(Record& record, KIV_RESOURCE_STATE state, KIV_RESOURCE_HEALTH health) {
  record.setState(state);
  // The event copies are what discovery carries over to the rebuilt drive and volume records,
  // while state and health are read again from the library. Without them the next pass would
  // forget what was already reported.
  record.setEventState(state);
  record.setHealth(health);
  record.setEventHealth(health);
}

// Leaves health alone. Whether an event is raised depends on the health, so a drive's state can
// follow the library even when the event itself is dropped.
template <typename Record>
void setState(Record& record, KIV_RESOURCE_STATE state) {
  record.setState(state);
  record.setEventState(state);
}

// Counterpart of setState for a caller that has already set the state, as the drive removal does.
template <typename Record>
void setHealth(Record& record, KIV_RESOURCE_HEALTH health) {
  record.setHealth(health);
  record.setEventHealth(health);
}

// Judges by the event health, that is by what has been reported, and counts an Unknown health as
// not bad, so a first warning gets through.
template <typename Record>
bool isBad(Record& record) {
  const KIV_RESOURCE_HEALTH health = record.getEventHealth();
  return health == KIV_RESOURCE_HEALTH_WARNING || health == KIV_RESOURCE_HEALTH_CRITICAL;
}

// The storage manager rebuilds its cache at once and pushes the whole inventory after that build.
void pushAndInvalidate() {
  // The push is requested first, so that the request is already in place when the rebuild started
  // by the next call completes.
  SASResourceManager::sendInventorytToZVKOnCacheBuild();
  SASResourceManager::invalidateInventoryCache();
}

const char* const kAlreadyCritical = "Ignoring FATAL event as device already in CRITICAL state.";
const char* const kAlreadyBad = "Ignoring WARNING event as device is already in BAD state";

}  // namespace

// ---- Finding the controller ----

void handleEvent(KIV_SAS_EVENT_DETAIL* event) {
  if (event == nullptr) return;
  const std::string& locale = event->eventLocale;
  if (locale != "PD_EVENT" && locale != "CTRL_EVENT" && locale != "LD_EVENT" &&
      locale != "BBU_EVENT" && locale != "ALL_EVENT")
    return;
  KIV_LOG_INFO(TAG, "Locale received: %s, eventClass= %d", locale.c_str(),
               static_cast<int>(event->eventClass));
  // The class constants are compared as an ordered range from INFO to DEAD; anything outside it
  // ends here, before a controller is refreshed.
  if (event->eventClass < KIV_SAS_EVENT_CLASS_INFO || event->eventClass > KIV_SAS_EVENT_CLASS_DEAD) {
    infoLine(__LINE__, "Event received for lesser severity ignoring the FW event.");
    return;
  }
  // ALL_EVENT passes the locale test above so that its arrival is logged, and goes no further than
  // this.
  if (locale == "ALL_EVENT") {
    debugLine(__LINE__, "Received event of other locale ignoring the FW event.");
    return;
  }

  // Released however the analysis ends. The last reference of a controller removed meanwhile
  // deletes it then; that takes no lock.
  kivControllerList controllers;
  // Each listed controller comes with an added reference, so one that the storage manager's thread
  // removes during the loop stays valid until the list is destroyed.
  kivMegaRAIDControllerFactory::getInstance()->getControllers(KIV_STORAGE_FAMILY_MEGARAID,
                                                              controllers.entries());
  KIV_LOG_DEBUG(TAG, "Checking list of controllers size=%zu", controllers.size());
  bool matched = false;
  for (IkivStorageController* entry : controllers) {
    auto* controller = dynamic_cast<kivMegaRAIDController*>(entry);
    if (controller == nullptr) continue;
    // Every controller's record is refreshed first: the event names its controller by serial number.
    kivStorageControllerInfo record;
    // This also rebuilds the library's cache, which analyzeInsertedDrive relies on: it looks up
    // the new drive in that cache. A controller whose refresh fails is skipped and the others are
    // still tried.
    if (controller->discoverInventory(record) < 0) continue;
    if (record.getSerialNumber() != event->controllerSerial) continue;
    matched = true;
    controller->analyzeAndGenerateEvent(event);
  }
  // Relies on FATAL and DEAD ranking above CRITICAL. Less severe events for an unlisted controller
  // are dropped without this warning.
  if (!matched && event->eventClass >= KIV_SAS_EVENT_CLASS_CRITICAL)
    KIV_LOG_WARNING(TAG, "Ignoring CRITICAL/FATAL/DEAD event (%d, %d) received for controller[%s] absent in KIV inventory.",
                    static_cast<int>(event->eventCode), static_cast<int>(event->eventClass),
                    event->controllerSerial.c_str());
}

void kivMegaRAIDController::analyzeAndGenerateEvent(KIV_SAS_EVENT_DETAIL* event) {
  if (event == nullptr) return;
  // The discovery methods replace the drive and volume lists under this same lock, so the
  // references the analyses hold into those lists stay valid until the event is finished. The lock
  // is recursive, so a method called from here may take it again.
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  // Read once, so the whole analysis of one event works with the same setting.
  const bool forwardAll = kivConfig::getInstance()->isForwardAllMegaRAIDCriticalOrHigherEventsEnabled();
  if (isLocale(event, "LD_EVENT"))
    analyzeVolumeEvent(event, forwardAll);
  else if (isLocale(event, "PD_EVENT"))
    analyzeDriveEvent(event, forwardAll);
  else if (isLocale(event, "CTRL_EVENT"))
    analyzeControllerEvent(event, forwardAll);
  else if (isLocale(event, "BBU_EVENT"))
    analyzeBatteryEvent(event);
}

// ---- Volumes ----

void kivMegaRAIDController::raiseVolumeEvent(int eventID, kivLogicalDiskInfo& volume,
                                             const std::string& text) {
  // The text has to be in the volume before the volume is put into the record below, or the event
  // would go out with the text of an earlier one.
  volume.setEventInfoString(text);
  std::vector<kivDiskInfo> drives;
  // A member whose serial number is not in the current drive list is left out: three members with
  // one unknown give two drives in the event.
  getPhyDiskListForLD(volume, drives);
  kivLogicalDiskExtInfo record;
  record.setLogicalDisk(volume);
  record.setPhysicalDisks(drives);
  SASResourceManager::generateEvent(eventID, false, record);
}

// The event health decides what is new. For example, without forwarding, an OK volume that
// receives 250 becomes Warning and raises 681; a following 251 is dropped because the volume is
// already bad; 252 makes it Critical and raises 681 again; 249 then returns it to OK with 683.
void kivMegaRAIDController::analyzeVolumeEvent(KIV_SAS_EVENT_DETAIL* event, bool forwardAll) {
  const uint32_t code = event->eventCode;
  // Handled before the lookup because it needs no listed volume: the inventory is rebuilt and
  // pushed, and no storage event is raised.
  if (code == 138) {
    pushAndInvalidate();
    return;
  }
  // Discovery stores the volume's id as the decimal text of the target id, so the event's number
  // is converted the same way: 5 is compared as "5".
  const std::string target = std::to_string(event->targetId);
  bool matched = false;
  for (kivLogicalDiskInfo& volume : logicalDiskInventory) {
    if (volume.getLogicalDiskID() != target) continue;
    matched = true;
    // Comes before the class switch because consistency-check codes have their own state machine.
    // A true result ends the analysis even if no event was raised.
    if (processConsistencyCheckEvents(volume, event)) return;

    // Taken before any status change, so the tests below compare with the health the volume had
    // when the event arrived.
    const KIV_RESOURCE_HEALTH health = volume.getEventHealth();
    switch (event->eventClass) {
      case KIV_SAS_EVENT_CLASS_INFO:
        if (code == 139) {
          // The mark must be set before the rebuild: it keeps the next discovery from holding the
          // vanished volume in the list as a missing placeholder.
          volume.setDeletedEventReceived(true);
          debugLine(__LINE__, "Invalidate cache as LD has been deleted");
          SASResourceManager::invalidateInventoryCache();
          return;
        }
        if (code == 249 && health != KIV_RESOURCE_HEALTH_OK) {
          setStatus(volume, KIV_RESOURCE_STATE_OPTIMAL, KIV_RESOURCE_HEALTH_OK);
          raiseVolumeEvent(683, volume, getAddEventInfo(event));
        } else {
          KIV_LOG_INFO(TAG, "Ignoring event ID %d  INFO event as device is already in OK state",
                       static_cast<int>(code));
        }
        break;
      case KIV_SAS_EVENT_CLASS_WARNING:
        // A volume that is already Critical is not raised to Warning by this code; only an OK or
        // Unknown one changes.
        if (code == 250 && !isBad(volume)) {
          setStatus(volume, KIV_RESOURCE_STATE_PARTIALLY_DEGRADED, KIV_RESOURCE_HEALTH_WARNING);
          raiseVolumeEvent(681, volume, getAddEventInfo(event));
        } else {
          infoLine(__LINE__, kAlreadyBad);
        }
        break;
      case KIV_SAS_EVENT_CLASS_CRITICAL:
      case KIV_SAS_EVENT_CLASS_FATAL:
        if (code == 251 && !isBad(volume)) {
          setStatus(volume, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING);
          raiseVolumeEvent(681, volume, getAddEventInfo(event));
        } else if (code == 252 && health != KIV_RESOURCE_HEALTH_CRITICAL) {
          // Unlike 251, this code also acts on a volume in Warning, because Offline is a further
          // step down; only a volume already Critical stops it.
          setStatus(volume, KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL);
          raiseVolumeEvent(681, volume, getAddEventInfo(event));
        } else if (!forwardAll) {
          infoLine(__LINE__, kAlreadyCritical);
        } else if (code == 251 || code == 252) {
          raiseVolumeEvent(681, volume, getAddEventInfo(event));  // status as it is
        } else {
          // Reached only when forwarding is on, by critical or fatal codes other than 251 and 252.
          // The volume is marked Failed whatever its health was, and the event is raised each
          // time.
          setStatus(volume, KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
          raiseVolumeEvent(681, volume, getAddEventInfo(event));
        }
        break;
      default:  // DEAD
        break;
    }
  }
  if (!matched && criticalOrFatal(event->eventClass) && (code == 251 || code == 252))
    KIV_LOG_WARNING(TAG, "Ignoring CRITICAL/FATAL event (%d, %d) received for VD[%d] absent in KIV inventory.",
                    static_cast<int>(code), static_cast<int>(event->eventClass),
                    static_cast<int>(event->targetId));
}

// ---- Drives ----

void kivMegaRAIDController::raiseDriveEvent(int eventID, bool service, kivDiskInfo& drive,
                                            KIV_SAS_EVENT_DETAIL* event) {
  // For 540 the text is cleared rather than left alone, so a recovered drive does not carry the
  // text of its earlier failure.
  drive.setEventInfoString(eventID == 540 ? std::string() : getAddEventInfo(event));
  SASResourceManager::generateEvent(eventID, drive.getPhysicalLocation(), service, drive);
}

// The new drive is found by slot, since the list may still hold the previous drive of that slot or
// nothing at all. Its record is built from the library's cache, put into the list and then
// reported. The caller holds the controller lock, as discoverPhysicalDiskAttributes requires.
void kivMegaRAIDController::analyzeInsertedDrive(KIV_SAS_EVENT_DETAIL* event) {
  kivDiskInfo drive;
  const std::vector<PD_INFO> records =
      kivStoreLibInterface::getInstance()->getPDInventoryForCtrl(controllerId);
  // Points into the local vector above, which must stay unchanged and in scope while the pointer
  // is used.
  const PD_INFO* found = nullptr;
  for (const PD_INFO& record : records) {
    if (record.slotNumber == event->driveSlot) {
      found = &record;
      break;
    }
  }
  if (found == nullptr) {
    KIV_LOG_WARNING(TAG, "Unable to fetch inventory of newly inserted drive [Slot %d]; No drive event will be generated.",
                    static_cast<int>(event->driveSlot));
    return;
  }
  discoverPhysicalDiskAttributes(drive, *found);
  infoLine(__LINE__, "KIV has realized that PD has been inserted to existing  location");

  int eventID;
  // Only Critical counts as a failed insertion; a drive with Warning or Unknown health is reported
  // with 540 like a good one.
  if (drive.getHealth() == KIV_RESOURCE_HEALTH_CRITICAL) {
    drive.setEventInfoString(getAddEventInfo(
        event, std::string("Drive is in ") + kivResourceStateText(drive.getState()) + " state"));
    eventID = 538;
  } else {
    debugLine(__LINE__, "Setting the event id 540 to PDEventID");
    drive.setEventInfoString("");
    eventID = 540;
  }

  bool replaced = false;
  for (kivDiskInfo& entry : physicalDrivesInventory) {
    int slot = 0;
    if (string_to_int(entry.getSlot().c_str(), slot) == 0 && slot == event->driveSlot) {
      // Replacing the entry, instead of adding one, keeps a swapped slot from being listed twice.
      // The next discovery then finds the new serial number among the previous drives.
      entry = drive;
      replaced = true;
      break;
    }
  }
  if (!replaced) physicalDrivesInventory.push_back(drive);
  SASResourceManager::generateEvent(eventID, drive.getPhysicalLocation(), false, drive);
  pushAndInvalidate();
}

void kivMegaRAIDController::analyzeDriveEvent(KIV_SAS_EVENT_DETAIL* event, bool forwardAll) {
  debugLine(__LINE__, "Inside SASEventDetail->eventLocale.compare('PD_EVENT') == 0");
  const uint32_t code = event->eventCode;
  const uint32_t eventClass = event->eventClass;
  // Taken out before the matching loop, whatever the event class, because the inserted drive need
  // not be in the list yet.
  if (code == 91) {
    analyzeInsertedDrive(event);
    return;
  }

  bool matched = false;
  for (kivDiskInfo& drive : physicalDrivesInventory) {
    int slot = 0;
    const bool bySerial = drive.getSerialNumber() == event->driveSerial;
    // The serial number or the slot is enough for a match. The slot is stored as text, and a text
    // that does not convert to a number leaves only the serial number to match by.
    if (!bySerial && !(string_to_int(drive.getSlot().c_str(), slot) == 0 && slot == event->driveSlot))
      continue;
    matched = true;
    const KIV_RESOURCE_HEALTH health = drive.getEventHealth();
    const bool warningOrInfo =
        eventClass == KIV_SAS_EVENT_CLASS_WARNING || eventClass == KIV_SAS_EVENT_CLASS_INFO;

    // The branches test class and code together, so the same code can end differently: 87 as
    // WARNING or INFO is a predictive failure with 539, while 87 as CRITICAL falls through to the
    // last branch and becomes a failure with 538.
    if (eventClass == KIV_SAS_EVENT_CLASS_WARNING && code == 96) {
      if (health != KIV_RESOURCE_HEALTH_WARNING) {
        setStatus(drive, KIV_RESOURCE_STATE_PREDICTIVE_FAILURE, KIV_RESOURCE_HEALTH_WARNING);
        raiseDriveEvent(539, true, drive, event);
      } else {
        infoLine(__LINE__, kAlreadyBad);
      }
    } else if (warningOrInfo && code == 87) {
      KIV_LOG_INFO(TAG, "Error reported on PD [%s] @ slot [%d] for controller [%s].",
                   event->driveSerial.c_str(), static_cast<int>(event->driveSlot),
                   event->controllerSerial.c_str());
      if (health != KIV_RESOURCE_HEALTH_WARNING) {
        if (eventClass == KIV_SAS_EVENT_CLASS_WARNING)
          KIV_LOG_INFO(TAG, "Reporting predictive failure event on PD [%s] @ slot [%d] for controller [%s]",
                       event->driveSerial.c_str(), static_cast<int>(event->driveSlot),
                       event->controllerSerial.c_str());
        else
          KIV_LOG_INFO(TAG, "Reporting predictive failure event on PD [%s] @ slot [%d] for controller [%s].",
                       event->driveSerial.c_str(), static_cast<int>(event->driveSlot),
                       event->controllerSerial.c_str());
        setStatus(drive, KIV_RESOURCE_STATE_PREDICTIVE_FAILURE, KIV_RESOURCE_HEALTH_WARNING);
        raiseDriveEvent(539, true, drive, event);
      } else {
        infoLine(__LINE__, kAlreadyBad);
      }
    } else if (warningOrInfo && code == 112) {
      // The state follows the removal even if the drive was already Critical. A Failed drive that
      // is pulled becomes Offline and the inventory is pushed, but no second 538 is raised.
      setState(drive, KIV_RESOURCE_STATE_OFFLINE);
      infoLine(__LINE__, "KIV has realized that PD has been removed");
      if (health != KIV_RESOURCE_HEALTH_CRITICAL) {
        setHealth(drive, KIV_RESOURCE_HEALTH_CRITICAL);
        pushAndInvalidate();
        raiseDriveEvent(538, false, drive, event);
      } else {
        pushAndInvalidate();
      }
    } else if (eventClass == KIV_SAS_EVENT_CLASS_INFO && code == 114) {
      // Only the low 16 bits are used as the state: 0x00010014 gives 0x0014, which is 20, and the
      // drive goes to Rebuild.
      const uint16_t newState = static_cast<uint16_t>(event->newState & 0xFFFF);
      KIV_LOG_INFO(TAG, "KIV has realized that PD status has been changed New status: %d",
                   static_cast<int>(newState));
      switch (newState) {
        // A rebuilding drive counts as healthy here: state 20 on a Critical drive sets its health
        // to OK and raises 540, and when the rebuild ends with state 24 only the state changes to
        // Online, without another event.
        case 0: case 2: case 24: case 32: case 64: case 20:
          setState(drive, newState == 20 ? KIV_RESOURCE_STATE_REBUILD : KIV_RESOURCE_STATE_ONLINE);
          if (health != KIV_RESOURCE_HEALTH_OK) {
            debugLine(__LINE__, "Setting the event id 540 to PDEventID");
            setHealth(drive, KIV_RESOURCE_HEALTH_OK);
            raiseDriveEvent(540, false, drive, event);
          } else {
            infoLine(__LINE__, "Skipping the event as fru is already OK");
          }
          break;
        case 1: case 16: case 17:
          setState(drive, newState == 1    ? KIV_RESOURCE_STATE_UNCONFIGURED_BAD
                          : newState == 16 ? KIV_RESOURCE_STATE_OFFLINE
                                           : KIV_RESOURCE_STATE_FAILED);
          if (health != KIV_RESOURCE_HEALTH_CRITICAL) {
            debugLine(__LINE__, "Setting the event id 538 to PDEventID");
            setStatus(drive, KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
            raiseDriveEvent(538, true, drive, event);
          } else {
            infoLine(__LINE__, "Skipping the event as fru is already BAD state");
          }
          break;
        default:
          // The health is kept, so the next event is still judged against the last one reported.
          // Discovery replaces an Unknown event state with the state the library gives.
          setState(drive, KIV_RESOURCE_STATE_UNKNOWN);
          infoLine(__LINE__, "State variable not recognized by KIV SAS RM. Skipping the event");
          break;
      }
    } else if (criticalOrFatal(eventClass)) {
      debugLine(__LINE__, "Inside LSI_FATAL");
      // With forwarding on, a drive already Critical raises 538 again for each such event;
      // otherwise only the first one does.
      if (health != KIV_RESOURCE_HEALTH_CRITICAL || forwardAll) {
        debugLine(__LINE__, "Setting the event id 538 to PDEventID");
        setStatus(drive, KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
        raiseDriveEvent(538, true, drive, event);
      } else {
        infoLine(__LINE__, kAlreadyCritical);
      }
    }
  }
  if (!matched && (eventClass == KIV_SAS_EVENT_CLASS_WARNING || criticalOrFatal(eventClass)))
    KIV_LOG_INFO(TAG, "Ignoring CRITICAL/FATAL/WARNING event (%d, %d) received for PD [%s] @ slot [%d] absent in KIV inventory.",
                 static_cast<int>(code), static_cast<int>(eventClass), event->driveSerial.c_str(),
                 static_cast<int>(event->driveSlot));
}

// ---- Controllers and their battery backup units ----

void kivMegaRAIDController::raiseControllerEvent(int eventID, bool service, KIV_SAS_EVENT_DETAIL* event) {
  // The controller's own record carries the text and is what the event hands on, so callers must
  // set its status before calling this.
  inventory.setEventInfoString(getAddEventInfo(event));
  SASResourceManager::generateEvent(eventID, inventory.getPhysicalLocation(), service, inventory);
}

// Only the four INFO codes lead back to OK, and only from another health. DEAD counts as a failure
// here, together with CRITICAL and FATAL. INFO events with other codes, and WARNING events, change
// nothing.
void kivMegaRAIDController::analyzeControllerEvent(KIV_SAS_EVENT_DETAIL* event, bool forwardAll) {
  const uint32_t code = event->eventCode;
  const uint32_t eventClass = event->eventClass;
  if (eventClass == KIV_SAS_EVENT_CLASS_INFO &&
      (code == 12 || code == 452 || code == 505 || code == 511)) {
    if (inventory.getEventHealth() != KIV_RESOURCE_HEALTH_OK) {
      setStatus(inventory, KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK);
      raiseControllerEvent(397, false, event);
    } else {
      infoLine(__LINE__, "Dropping the event as Device already in OK state.");
    }
  } else if (criticalOrFatal(eventClass) || eventClass == KIV_SAS_EVENT_CLASS_DEAD) {
    if (inventory.getEventHealth() != KIV_RESOURCE_HEALTH_CRITICAL || forwardAll) {
      setStatus(inventory, KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
      raiseControllerEvent(398, true, event);
    } else {
      infoLine(__LINE__, kAlreadyCritical);
    }
  }
}

// The code alone selects the event; the class is only logged. There is no check against an earlier
// report, so every listed code raises its event each time it arrives.
void kivMegaRAIDController::analyzeBatteryEvent(KIV_SAS_EVENT_DETAIL* event) {
  int eventID = 0;
  bool degrade = true;
  switch (event->eventCode) {
    case 146: case 154: case 200: case 211: case 330: eventID = 1179; break;
    // These codes share 1179 with the group above but leave the controller's status as it is. No
    // battery code sets the controller back to OK.
    case 142: case 253: case 307: case 378: eventID = 1179; degrade = false; break;
    case 150: case 161: eventID = 1181; break;
    case 145: case 431: eventID = 1182; break;
    case 386: eventID = 1183; break;
    default:
      KIV_LOG_DEBUG(TAG, "Ignoring BBU event (%d: %s) class [%d] received for controller [%s].",
                    static_cast<int>(event->eventCode), event->description.c_str(),
                    static_cast<int>(event->eventClass), event->controllerSerial.c_str());
      return;
  }
  // The battery's trouble is recorded as the controller's. A controller already in Warning or
  // Critical keeps its status, so a battery event cannot turn a failed controller into a degraded
  // one.
  if (degrade && !isBad(inventory))
    setStatus(inventory, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING);
  raiseControllerEvent(eventID, false, event);
}
