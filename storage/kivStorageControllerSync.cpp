// Drive and volume list synchronisation after a discovery, and the drive status-change event rule.
//
// The previous lists hold what the last discovery left (placeholders included); the current lists
// were just refilled. Vanished drives stay as Offline/Critical placeholders (a drive whose node
// could not be opened keeps its rating), vanished volumes as placeholders until a volume-deleted
// event arrived for them.
#include <cstdio>
#include <string>
#include <vector>

#include "SASResourceManager.h"
#include "kivLogFormat.h"
#include "kivStorageController.h"

namespace {

const char* const kTag = "STOR_CTLR";
const char* const kNoLocation = "FFFFFFFFFFFFFFFF";

bool usableLocation(const std::string& location) {
  return !location.empty() && location != kNoLocation;
}

// An empty slot text counts as usable: some controllers number no bays at all.
bool usableSlot(const std::string& slot) { return slot != "-1"; }

bool identifiable(kivDiskInfo& drive) {
  return usableLocation(drive.getPhysicalLocation()) || usableSlot(drive.getSlot());
}

// Whether `decider` and `other` are records of one drive, `decider`'s texts deciding usability.
//
// Drives that have neither a location nor a slot text (the slot text is empty) are told apart by
// their serial numbers as well: by the texts alone every such drive would be the first such drive.
bool sameDrive(kivDiskInfo& decider, kivDiskInfo& other) {
  const std::string location = decider.getPhysicalLocation();
  if (usableLocation(location) && location == other.getPhysicalLocation()) return true;
  const std::string slot = decider.getSlot();
  if (!usableSlot(slot) || slot != other.getSlot()) return false;
  if (!slot.empty()) return true;
  return decider.getSerialNumber() == other.getSerialNumber();
}

}  // namespace

bool kivStorageController::generateEventOnStatusChange(kivDiskInfo* current, kivDiskInfo* previous) {
  if (current == nullptr || previous == nullptr) return false;
  const KIV_RESOURCE_STATE currentState = current->getState();
  const KIV_RESOURCE_STATE previousState = previous->getState();
  const KIV_RESOURCE_HEALTH currentHealth = current->getHealth();
  const KIV_RESOURCE_HEALTH previousHealth = previous->getHealth();
  const std::string previousLocation = previous->getPhysicalLocation();
  const std::string currentLocation = current->getPhysicalLocation();
  std::string link = previous->getOSSCSILink();
  if (link.empty()) link = current->getOSSCSILink();

  // Health alone never raises an event.
  if (currentState == previousState) return false;

  std::string location;
  if (usableLocation(previousLocation)) location = previousLocation;
  if (usableLocation(currentLocation)) location = currentLocation;
  if (location.empty()) {
    KIV_LOG_DEBUG(kTag,
                  "%s: Invalid physical location detected. [OldLoc=%s, NewLoc=%s, CurrState=%s, "
                  "PrevState=%s, CurrHealth=%s, PrevHealth=%s]",
                  link.c_str(), previousLocation.c_str(), currentLocation.c_str(),
                  kivResourceStateText(currentState), kivResourceStateText(previousState),
                  kivResourceHealthText(currentHealth), kivResourceHealthText(previousHealth));
    return false;
  }
  KIV_LOG_INFO(kTag,
               "%s: %s - Detected disk status change. [CurrState=%s, PrevState=%s, CurrHealth=%s, "
               "PrevHealth=%s]",
               link.c_str(), previousLocation.c_str(), kivResourceStateText(currentState),
               kivResourceStateText(previousState), kivResourceHealthText(currentHealth),
               kivResourceHealthText(previousHealth));

  int eventID = 0;
  bool service = true;
  switch (currentState) {
    case KIV_RESOURCE_STATE_RUNNING:
      current->setEventInfoString("");
      eventID = 540;
      service = false;
      break;
    case KIV_RESOURCE_STATE_PREDICTIVE_FAILURE:
      eventID = 539;
      break;
    case KIV_RESOURCE_STATE_FAILED:
      eventID = 538;
      break;
    case KIV_RESOURCE_STATE_OFFLINE:
      if (previousState == KIV_RESOURCE_STATE_RUNNING ||
          previousState == KIV_RESOURCE_STATE_PREDICTIVE_FAILURE)
        eventID = 538;
      break;
    default:
      break;
  }
  if (eventID == 0) {
    KIV_LOG_INFO(kTag, "%s: Event not generated for disk status change.", link.c_str());
    return false;
  }
  SASResourceManager::generateEvent(eventID, location, service, *current);
  return true;
}

kivDiskInfo kivStorageController::newDiskBaseline(const char* tag, const kivDiskInfo& disk) const {
  kivDiskInfo before = disk;
  KIV_LOG_DEBUG(tag,
                "%s - %s: Detected new disk at previously-empty location in current discovery "
                "cycle.",
                before.getOSSCSILink().c_str(), before.getPhysicalLocation().c_str());
  before.setState(KIV_RESOURCE_STATE_OFFLINE);
  before.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
  return before;
}

void kivStorageController::synchronizePhysicalDrivesInventory() {
  KIV_LOG_DEBUG(kTag, "Inside synchronizePhysicalDrivesInventory");
  const bool eventsAllowed = driveEventsWanted();
  std::vector<kivDiskInfo>& previousList = lastPhysicalDrivesInventory;
  std::vector<kivDiskInfo>& currentList = physicalDrivesInventory;
  // Records of the current list already accounted for: paired with a previous record, or a
  // placeholder appended here. Each previous record pairs with one current record at most.
  std::vector<bool> known(currentList.size(), false);

  for (size_t i = 0; i < previousList.size(); ++i) {
    KIV_LOG_DEBUG(kTag, "Inside first for loop");
    kivDiskInfo& previous = previousList[i];
    if (!identifiable(previous)) {
      KIV_LOG_DEBUG(kTag, "Skipping prev disk @ index %zu due to invalid location info. [%s, %s]", i,
                    previous.getPhysicalLocation().c_str(), previous.getSlot().c_str());
      continue;
    }
    size_t match = currentList.size();
    for (size_t j = 0; j < currentList.size(); ++j) {
      KIV_LOG_DEBUG(kTag,
                    "Walking the latest inventory and finding this pd discovered in previous cycle");
      if (!known[j] && sameDrive(previous, currentList[j])) {
        match = j;
        break;
      }
    }

    if (match < currentList.size()) {
      known[match] = true;
      kivDiskInfo& current = currentList[match];
      const std::string currentSerial = current.getSerialNumber();
      const std::string previousSerial = previous.getSerialNumber();
      const bool sameSerial = currentSerial == previousSerial;
      if (sameSerial) {
        current.setIfTempPageSupported(previous.getIfTempPageSupported());
        current.setIfSSDWearPageSupported(previous.getIfSSDWearPageSupported());
      } else {
        KIV_LOG_DEBUG(kTag, "Push inventory with new disk details to ZVK");
        SASResourceManager::sendInventorytToZVKOnCacheBuild();
      }
      discoverPhysicalDiskStatus(current);
      if (eventsAllowed) {
        if (!sameSerial) {
          // The drive that left is reported with its last known state against Offline.
          kivDiskInfo replaced = previous;
          char text[512];
          std::snprintf(text, sizeof text,
                        "Detected change in disk serial number (Current serial number: %s; Last "
                        "known serial number: %s).",
                        currentSerial.c_str(), previousSerial.c_str());
          std::string info = text;
          if (info.size() > 255) info.resize(255);
          replaced.setEventInfoString(info);
          previous.setState(KIV_RESOURCE_STATE_OFFLINE);
          previous.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
          generateEventOnStatusChange(&replaced, &previous);
        }
        current.setEventInfoString("");
        generateEventOnStatusChange(&current, &previous);
      }
      continue;
    }

    KIV_LOG_DEBUG(kTag, "Inside no entry in new drives inventory");
    kivDiskInfo placeholder = previous;
    KIV_LOG_DEBUG(kTag, "%s - %s: Disk detected as offline in the current discovery cycle.",
                  placeholder.getOSSCSILink().c_str(), placeholder.getPhysicalLocation().c_str());
    const bool justMissing = !placeholder.getDeviceMissing();
    if (justMissing) {
      KIV_LOG_DEBUG(kTag, "Inside disk just went missing.");
      placeholder.setDeviceMissing(true);
    }
    // The discovery skips a drive whose node cannot be opened as it skips a vanished one. Its
    // placeholder keeps the rating the health check gave it, which the next check gives again:
    // made Offline here, the drive would change state at every check after a rebuild, each time
    // with a drive event and another rebuild.
    if (!ratedForUnopenableNode(previous)) placeholder.setState(KIV_RESOURCE_STATE_OFFLINE);
    placeholder.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
    currentList.push_back(placeholder);
    known.push_back(true);
    if (justMissing) SASResourceManager::sendInventorytToZVKOnCacheBuild();
    if (eventsAllowed) generateEventOnStatusChange(&currentList.back(), &previous);
  }

  KIV_LOG_DEBUG(kTag, "Before Second for loop");
  for (size_t j = 0; j < currentList.size(); ++j) {
    KIV_LOG_DEBUG(kTag, "Inside Second for loop");
    kivDiskInfo& current = currentList[j];
    if (!identifiable(current)) {
      KIV_LOG_DEBUG(kTag, "Skipping disk @ index %zu due to invalid location info. [%s, %s]", j,
                    current.getPhysicalLocation().c_str(), current.getSlot().c_str());
      continue;
    }
    if (known[j]) continue;
    KIV_LOG_DEBUG(kTag, "Inside this is a new PD at a previously-empty slot");
    discoverPhysicalDiskStatus(current);
    SASResourceManager::sendInventorytToZVKOnCacheBuild();
    if (eventsAllowed) {
      kivDiskInfo before = newDiskBaseline(kTag, current);
      if (current.getState() != KIV_RESOURCE_STATE_RUNNING)
        generateEventOnStatusChange(&current, &before);
    }
  }

  KIV_LOG_DEBUG(kTag, "Inside synchronizePhysicalDrivesInventory last part of code");
  lastPhysicalDrivesInventory = physicalDrivesInventory;
}

void kivStorageController::synchronizeLogicalDiskInventory() {
  const std::string serial = inventory.getSerialNumber();
  const char* sn = serial.c_str();
  KIV_LOG_DEBUG(kTag, "Controller [SN %s]: Inside synchronizeLogicalDiskInventory", sn);
  for (kivLogicalDiskInfo& previous : lastLogicalDiskInventory) {
    const std::string name = previous.getDurableName();
    if (name.empty()) {
      KIV_LOG_DEBUG(kTag,
                    "Controller [SN %s]: Found a logical disk with empty durable name. "
                    "[LogicalDiskID = %s]",
                    sn, previous.getLogicalDiskID().c_str());
      continue;
    }
    KIV_LOG_DEBUG(kTag, "Controller [SN %s]: Looking for LD [%s] in latest inventory.", sn,
                  name.c_str());
    bool found = false;
    for (kivLogicalDiskInfo& current : logicalDiskInventory) {
      if (current.getDurableName() == name) {
        found = true;
        break;
      }
    }
    if (found) {
      KIV_LOG_DEBUG(kTag, "Controller [SN %s]: Found LD [%s] in latest inventory.", sn, name.c_str());
      continue;
    }
    if (previous.getDeletedEventReceived()) {
      KIV_LOG_DEBUG(kTag,
                    "Controller [SN %s]: Omitting LD [%s] that has received deleted-event. "
                    "(Device %s)",
                    sn, name.c_str(), previous.getDeviceMissing() ? "missing" : "not missing");
      continue;
    }
    if (!previous.getDeviceMissing()) {
      KIV_LOG_DEBUG(kTag, "Controller [SN %s]: Added placeholder for LD [%s] in latest inventory.",
                    sn, name.c_str());
      previous.setDeviceMissing(true);
    } else {
      KIV_LOG_DEBUG(kTag, "Controller [SN %s]: Re-added missing LD [%s] to latest inventory.", sn,
                    name.c_str());
    }
    logicalDiskInventory.push_back(previous);
  }
}
