// The generic controller: members, accessors, list getters, the event switch and the life-cycle
// hooks a factory calls (claim, removal, replacement).
#include "kivStorageController.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Logger.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivStorageModels.h"
#include "kivSysfs.h"

namespace {

const char* const kTag = "STOR_CTLR";

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }
bool debugOn() { return logger()->getDebugLoglevel() == 1; }
bool infoOn() { return logger()->getLoglevel() <= 2; }

// A sysfs attribute of a SCSI host: host path + suffix, cut to 255 characters as the attribute
// buffers of this unit are, with the scratch root in front.
std::string hostAttributePath(const std::string& hostPath, const char* suffix) {
  // The limit applies before the root is added: a host path of 250 characters plus the 13 of
  // "/board_tracer" makes 263 and is cut to 255, and the root then comes on top.
  std::string path = hostPath.substr(0, 255) + suffix;
  if (path.size() > 255) path.resize(255);
  return kivpath::rooted(path);
}

}  // namespace

kivStorageController::kivStorageController() = default;

// No lock: the last holder is the only one left.
kivStorageController::~kivStorageController() = default;

// ---- Claim and identity ----

bool kivStorageController::claimDevice(unsigned int chipsetID, unsigned int boardID,
                                       std::string& pciLocation, bool foundOnFirstPass,
                                       kivStorageController** out) {
  *out = nullptr;
  // The result has three forms: false when the model table does not know the device, true with an
  // object, and true with a null `out` when memory ran out. Callers must therefore test the
  // pointer even after true.
  uint8_t family = 0;
  if (getStorageControllerModel(chipsetID, boardID, 0xFF, &family) == nullptr) return false;
  // The nothrow form gives null on exhaustion, so the claim can be answered instead of ending in
  // an exception.
  kivStorageController* controller = new (std::nothrow) kivStorageController();
  if (controller == nullptr) {
    logger()->error("Out of memory!", kTag, __LINE__);
    return true;  // ours, but no object
  }
  controller->chipsetID = chipsetID;
  controller->boardID = boardID;
  controller->familyFlags = family;
  controller->pciLocation = pciLocation;
  // Remembered for enableEvents, which does not report controllers found on the first pass as
  // hot-added.
  controller->foundOnFirstDiscoveryPass = foundOnFirstPass;
  if (debugOn())
    KIV_LOG_DEBUG(kTag, "Claimed device [%s 0x%x 0x%x].", pciLocation.c_str(), chipsetID, boardID);
  *out = controller;
  return true;
}

// The location is needed besides the two IDs because two identical cards share both. A null
// location matches nothing, and the SCSI host path plays no part in the generic comparison.
bool kivStorageController::isMatchingController(unsigned int chipset, unsigned int board,
                                                char* location, char* /*scsiHostPath*/) {
  if (location == nullptr) return false;
  return getChipsetID() == chipset && getBoardID() == board &&
         getPciLocation() == std::string(location);
}

unsigned int kivStorageController::getChipsetID() { return chipsetID; }
unsigned int kivStorageController::getBoardID() { return boardID; }
std::string kivStorageController::getPciLocation() { return pciLocation; }
unsigned char kivStorageController::getFamilyFlags() { return familyFlags; }
bool kivStorageController::getNewDevice() { return newDevice; }
void kivStorageController::setNewDevice(bool value) { newDevice = value; }
bool kivStorageController::getFoundOnFirstDiscoveryPass() { return foundOnFirstDiscoveryPass; }
// 0 means no fixed port count; computeControllerStatus then goes by the number of port records.
unsigned long kivStorageController::getMaxSupportedControllerPorts() { return 0; }

// ---- Port list (not locked: the factory fills it under its own lock) ----
// An index past the end reads "" and changes nothing, rather than touching memory past the list.

std::vector<std::string> kivStorageController::getPortVector() { return portList; }
std::string kivStorageController::getPort(unsigned long index) {
  return index < portList.size() ? portList[index] : std::string();
}
void kivStorageController::setPort(unsigned long index, std::string& path) {
  if (index < portList.size()) portList[index] = path;
}
void kivStorageController::addPort(std::string& path) { portList.push_back(path); }
void kivStorageController::clearPortList() { portList.clear(); }
unsigned long kivStorageController::getPortListSize() { return portList.size(); }
// Later ports move down by one, so a loop that deletes while walking the list must not advance
// after a deletion.
void kivStorageController::deletePort(unsigned long index) {
  if (index < portList.size()) portList.erase(portList.begin() + static_cast<std::ptrdiff_t>(index));
}

// ---- Current records, copied under the lock ----

void kivStorageController::getInventory(kivStorageControllerInfo& out) {
  // The caller gets a copy taken at one moment. Later status changes do not reach it, and it can
  // be used without the lock.
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  out = inventory;
}

// The lock is recursive, so methods that already hold it, such as computeControllerStatus, can
// call this getter without blocking themselves.
kivStorageControllerInfo kivStorageController::getInventory() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return inventory;
}

void kivStorageController::getPhysicalDrivesInventory(std::vector<kivDiskInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  out = physicalDrivesInventory;
}

std::vector<kivDiskInfo> kivStorageController::getPhysicalDrivesInventory() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return physicalDrivesInventory;
}

void kivStorageController::getLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  out = logicalDiskInventory;
}

std::vector<kivLogicalDiskInfo> kivStorageController::getLogicalDiskInventory() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return logicalDiskInventory;
}

void kivStorageController::getStorageEnclosureInventory(std::vector<kivStorageEnclosureInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  out = storageEnclosureInventory;
}

std::vector<kivStorageEnclosureInfo> kivStorageController::getStorageEnclosureInventory() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return storageEnclosureInventory;
}

// ---- Discovery defaults ----

// The generic controller sees no volumes and no enclosures; the list is left as it was.
int kivStorageController::discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& /*out*/) {
  // 0 counts as success with nothing to add, so the resource manager goes on to the next step and
  // to enabling events. A negative value would end this controller's turn.
  return 0;
}

int kivStorageController::discoverStorageEnclosureInventory(
    std::vector<kivStorageEnclosureInfo>& /*out*/) {
  return 0;
}

// -1 says that no slot is known. The default validation below accepts every disk, leaving any
// filtering to a derived class.
int kivStorageController::discoverPhysicalDiskSlotNumber(kivDiskInfo& /*disk*/) { return -1; }
bool kivStorageController::validatePhysicalDisk(kivDiskInfo& /*disk*/) { return true; }

// ---- Per-port facts ----

int kivStorageController::getHostNumberForControllerPort(unsigned long index) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  // An index past the end yields an empty path, which then fails the search below, so no separate
  // range check is needed.
  const std::string path = getPort(index);
  const size_t at = path.find("/host");
  if (at == std::string::npos) return -1;
  int number = -1;
  // A path containing "/host12/" gives 12. If no digits follow "/host" the conversion fails and
  // the result is -1.
  if (std::sscanf(path.c_str() + at, "/host%d", &number) != 1) return -1;
  return number;
}

// Reads the ATA number from the target of the port's symbolic link, not from the port path itself.
// A link that cannot be read and a target without an ATA part both give -1.
int kivStorageController::getATADeviceNumberForControllerPort(unsigned long index) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  const std::string path = getPort(index).substr(0, 255);
  char target[256];
  // readlink adds no terminating zero. Asking for one byte less than the buffer holds leaves room
  // for the one set below, even when the target fills it.
  ssize_t length = ::readlink(kivpath::rooted(path).c_str(), target, sizeof target - 1);
  if (length < 0) {
    if (debugOn())
      KIV_LOG_DEBUG(kTag, "Unable to determine ATA port number for %s. readlink failed! (%d)",
                    path.c_str(), errno);
    return -1;
  }
  target[length] = '\0';
  int number = -1;
  // A target containing "/ata3/host2/" gives 3.
  const char* ata = std::strstr(target, "/ata");
  if (ata == nullptr || std::sscanf(ata, "/ata%d", &number) != 1) {
    if (debugOn())
      KIV_LOG_DEBUG(kTag, "No ATA device number found for %s (%s).", path.c_str(), target);
    return -1;
  }
  return number;
}

// The first host path's attribute; null for a controller without host paths.
static char* readFirstHostAttribute(kivStorageController& controller, const char* suffix,
                                    const char* what, int line) {
  // Checked here because getPort would return an empty path, and the suffix alone would then be
  // read as a file name.
  if (controller.getPortListSize() == 0) return nullptr;
  const std::string path = hostAttributePath(controller.getPort(0), suffix);
  char* text = get_sysfs_str(path.c_str());
  // The text may be null and is then passed on without logging. The pointer goes to the caller as
  // received, neither copied nor freed here.
  if (text != nullptr && infoOn())
    kivlog::write(kivlog::Level::Info, kTag, line, "%s: SCSI HOST HBA %s: %s", path.c_str(), what,
                  text);
  return text;
}

char* kivStorageController::discoverFirmwareVersion() {
  return readFirstHostAttribute(*this, "/firmware_revision", "Firmware", __LINE__);
}

// The serial number is the text of the first host's board_tracer attribute. The line number is
// passed along so that the log names this call and not the shared helper.
char* kivStorageController::discoverSerialNumber() {
  return readFirstHostAttribute(*this, "/board_tracer", "Board Tracer", __LINE__);
}

// ---- Volume device names ----

void kivStorageController::populateDeviceNameMap() {}

// Uses find, not the index operator, so that asking for an unknown key adds no empty entry to the
// map. It takes no lock of its own.
std::string kivStorageController::getLogicalDeviceName(std::string key) {
  auto it = deviceNameMap.find(key);
  return it == deviceNameMap.end() ? std::string() : it->second;
}

// ---- Event switch ----

bool kivStorageController::isEventsEnabled() { return true; }

bool kivStorageController::disableEvents() {
  // A call that finds removal pending leaves the switch alone and returns false.
  if (removePending.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  // Clears only the enabled bit; other bits in the flags keep their values.
  eventFlags &= ~static_cast<uint32_t>(KIV_EVENT_FLAG_ENABLED);
  return true;
}

bool kivStorageController::enableEvents() {
  if (removePending.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  eventFlags |= KIV_EVENT_FLAG_ENABLED;
  // Controllers that are not new, or that were there on the first pass, are done here, so a daemon
  // start does not report all the hardware as added.
  if (!getNewDevice() || getFoundOnFirstDiscoveryPass()) return true;
  // Added while the daemon runs: report it and its drives against Offline/Critical, so that a
  // healthy hot-added controller reports its return to OK.
  lastInventory.setState(KIV_RESOURCE_STATE_OFFLINE);
  lastInventory.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
  generateEventOnStatusChange();
  // After the report the real state becomes the basis for the next comparison; otherwise the
  // artificial Offline state would be compared again.
  lastInventory = inventory;
  for (size_t i = 0; i < physicalDrivesInventory.size(); ++i) {
    // A position without a previous record gets one, so both lists stay equally long.
    if (i >= lastPhysicalDrivesInventory.size()) lastPhysicalDrivesInventory.push_back(kivDiskInfo());
    lastPhysicalDrivesInventory[i].setState(KIV_RESOURCE_STATE_OFFLINE);
    lastPhysicalDrivesInventory[i].setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
    generateEventOnStatusChange(&physicalDrivesInventory[i], &lastPhysicalDrivesInventory[i]);
    lastPhysicalDrivesInventory[i] = physicalDrivesInventory[i];
  }
  return true;
}

// ---- Life cycle ----

void kivStorageController::processDeviceRemoval() {
  // Marks ports, controller and drives as gone while the object still has its records, so that the
  // last events carry full data, and then gives up one reference. A caller without a reference of
  // its own must not use the object afterwards.
  if (debugOn())
    KIV_LOG_DEBUG(kTag, "Controller @ [%s] removal processing started.", pciLocation.c_str());
  {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    // Set before any record changes, so that calls to enableEvents or disableEvents made from now
    // on are refused.
    removePending.store(true);
    for (uint64_t i = 0; i < inventory.getControllerPortListSize(); ++i) {
      // The port is a copy, so the changed state has to be written back with setControllerPort.
      kivStorageControllerPortInfo port = inventory.getControllerPort(i);
      port.setState(KIV_RESOURCE_STATE_OFFLINE);
      port.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
      inventory.setControllerPort(i, port);
    }
    // Derives the controller state from the ports just changed: with four port records, all
    // offline, it yields Offline and Critical.
    computeControllerStatus();
    if (controllerEventsWanted()) generateEventOnStatusChange();
    // Updated whether or not an event was wanted, so that the same change is not reported again
    // later.
    lastInventory = inventory;
    for (size_t i = 0; i < physicalDrivesInventory.size(); ++i) {
      kivDiskInfo& drive = physicalDrivesInventory[i];
      // A drive already marked missing keeps its record and raises no event here.
      if (drive.getDeviceMissing()) continue;
      drive.setEventInfoString("Unable to determine the transport protocol of the disk drive.");
      drive.setState(KIV_RESOURCE_STATE_OFFLINE);
      drive.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
      if (i >= lastPhysicalDrivesInventory.size()) lastPhysicalDrivesInventory.push_back(kivDiskInfo());
      if (driveEventsWanted()) generateEventOnStatusChange(&drive, &lastPhysicalDrivesInventory[i]);
      lastPhysicalDrivesInventory[i] = drive;
    }
  }
  // The factory's reference, after the lock is released: this may delete the object.
  kivControllerRelease(this);
}

// Takes over the records of the object this one replaces, including the previous ones, so that
// status changes are measured against the device's history and not against empty records. The port
// list, device names, new-device mark and pending removal are not taken over.
void kivStorageController::processDeviceAddition(IkivStorageController* previous) {
  if (previous == nullptr || previous == this) return;
  auto* old = dynamic_cast<kivStorageController*>(previous);
  if (old == nullptr) return;  // another implementation: nothing of ours to take over
  // This object's lock comes first and the replaced one's second. Other code that takes both must
  // keep this order, or two threads could block each other.
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  std::lock_guard<std::recursive_mutex> oldLock(old->ctlrLock);
  inventory = old->inventory;
  physicalDrivesInventory = old->physicalDrivesInventory;
  lastInventory = old->lastInventory;
  lastPhysicalDrivesInventory = old->lastPhysicalDrivesInventory;
  eventFlags = old->eventFlags;
}

// ---- Status ----

std::string kivStorageController::formatControllerEventInfoString(STORAGE_EVENT_INFO_TYPE type) {
  const size_t ports = getInventory().getControllerPortListSize();
  switch (type) {
    case STORAGE_EVENT_INFO_PORTS_ONLINE:
      return "The storage controller port(s) are now online.";
    case STORAGE_EVENT_INFO_PORTS_OFFLINE: {
      // Without port records there is no number to name, so the text is empty.
      if (ports == 0) return "";
      if (ports == 1)
        return "The storage controller port has gone offline or will be removed from the system, "
               "or has been in recovery state for >= 60 seconds.";
      char text[512];
      // computeControllerStatus picks this text once all ports but one, or all of them, are
      // affected, hence "at least": with four ports it reads "At least 3 of 4 ports".
      std::snprintf(text, sizeof text,
                    "At least %zu of %zu ports of the storage controller have gone offline or will "
                    "be removed from the system, or have been in recovery state for >= 60 seconds.",
                    ports - 1, ports);
      return text;
    }
    default:
      return "";
  }
}

// Counts the port states and turns the counts into one state, health and event text for the
// controller. Only the record is changed: no event is raised here, so callers compare and report
// afterwards. The return value is always 0.
int kivStorageController::computeControllerStatus() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  // A fixed port count from a derived class comes first. With 8 supported ports and 6 records, the
  // two without a record count as offline.
  unsigned long n = getMaxSupportedControllerPorts();
  if (n == 0) n = getInventory().getControllerPortListSize();
  inventory.setState(KIV_RESOURCE_STATE_UNKNOWN);
  inventory.setHealth(KIV_RESOURCE_HEALTH_UNKNOWN);

  KIV_RESOURCE_STATE state = KIV_RESOURCE_STATE_UNKNOWN;
  KIV_RESOURCE_HEALTH health = KIV_RESOURCE_HEALTH_UNKNOWN;
  int textType = 0;  // 0: the empty text
  // Sets the three results together, so that a branch cannot change the state and leave the health
  // or text of another.
  auto set = [&](KIV_RESOURCE_STATE s, KIV_RESOURCE_HEALTH h, int t) {
    state = s;
    health = h;
    textType = t;
  };

  // With no ports to judge by, the controller counts as running.
  if (n == 0) {
    set(KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, STORAGE_EVENT_INFO_PORTS_ONLINE);
  } else {
    unsigned long running = 0, recovering = 0, offline = 0, other = 0;
    // One copy serves the whole loop; calling the getter inside it would copy the full record for
    // every port.
    kivStorageControllerInfo record = getInventory();
    for (unsigned long i = 0; i < n; ++i) {
      if (i >= record.getControllerPortListSize()) {
        ++offline;  // a position without a port record
        continue;
      }
      // Created counts as running. Each port falls into exactly one of the four counters, so they
      // add up to n.
      switch (record.getControllerPort(i).getState()) {
        case KIV_RESOURCE_STATE_RUNNING:
        case KIV_RESOURCE_STATE_CREATED: ++running; break;
        case KIV_RESOURCE_STATE_RECOVERY: ++recovering; break;
        case KIV_RESOURCE_STATE_OFFLINE: ++offline; break;
        default: ++other; break;
      }
    }
    const unsigned long bad = other + offline;
    bool decided = false;
    if (running == n) {
      set(KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, STORAGE_EVENT_INFO_PORTS_ONLINE);
      decided = true;
    } else if (running == 0 || recovering == 0) {
      // Without bad ports this holds only when all ports are recovering, since all running was
      // handled above. Everything else that gets here has bad ports and is settled further down.
      if (recovering >= n - 1 && bad == 0) {
        set(KIV_RESOURCE_STATE_RECOVERING, KIV_RESOURCE_HEALTH_CRITICAL, STORAGE_EVENT_INFO_PORTS_OFFLINE);
        decided = true;
      }
    } else if (bad == 0) {
      // A mix of running and recovering ports without bad ones. Of four ports, three recovering
      // gives Critical with the offline text, while two recovering gives Warning with no text.
      if (recovering >= n - 1)
        set(KIV_RESOURCE_STATE_RECOVERING, KIV_RESOURCE_HEALTH_CRITICAL, STORAGE_EVENT_INFO_PORTS_OFFLINE);
      else
        set(KIV_RESOURCE_STATE_RECOVERING, KIV_RESOURCE_HEALTH_WARNING, STORAGE_EVENT_INFO_NONE);
      decided = true;
    }
    if (!decided) {
      // Bad ports now decide, and recovering ones no longer count. Of eight ports, 1 to 6 bad give
      // Degraded with Warning, 7 give Degraded with Critical, and 8 give Offline or Failed. With
      // two ports, a single bad one is already Critical, and n is at least 1 here, so n - 1 cannot
      // wrap around.
      if (bad > 0 && bad < n - 1) {
        set(KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING, STORAGE_EVENT_INFO_NONE);
      } else if (bad == n - 1) {
        set(KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_CRITICAL, STORAGE_EVENT_INFO_PORTS_OFFLINE);
      } else if (other == n || bad == n) {
        // All ports Other counts as failed, all Offline as offline, a mix of the two as failed.
        set(offline == n ? KIV_RESOURCE_STATE_OFFLINE : KIV_RESOURCE_STATE_FAILED,
            KIV_RESOURCE_HEALTH_CRITICAL, STORAGE_EVENT_INFO_PORTS_OFFLINE);
      }
    }
  }
  inventory.setState(state);
  inventory.setHealth(health);
  // Written on every run, so that an old offline text does not survive once the ports are well
  // again. The formatter takes the lock a second time, which the recursive mutex allows.
  inventory.setEventInfoString(
      textType == 0 ? std::string()
                    : formatControllerEventInfoString(static_cast<STORAGE_EVENT_INFO_TYPE>(textType)));
  return 0;
}
