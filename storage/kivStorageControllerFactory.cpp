/*
 * Keeps the two process-wide registries and runs the generic discovery of storage controllers from
 * the SCSI hosts in sysfs. A discovery pass empties the port list of each listed controller, walks
 * the hosts, and either adds a host as a port to a controller already listed or offers it to the
 * registered classes and then to the generic class. Controllers left without a port at the end are
 * removed. The controller list is shared by discovery, lookup, deletion and shutdown under one
 * recursive lock, and each entry owns one reference. Polling is separate: it compares directory
 * times and invalidates the inventory cache when they move.
 */
#include "kivStorageControllerFactory.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivCPtr.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivStorageController.h"
#include "kivStorageModels.h"
#include "kivSysfs.h"

// ---- Registries ----

template <typename T>
std::vector<T>& kivRegistryManager<T>::_registryList() {
  // A function-local static is built on first use, so static objects in other units can register
  // whatever the order of static initialisation.
  static std::vector<T> __registryList;
  return __registryList;
}

namespace {

bool sameEntry(IkivStorageControllerFactory* a, IkivStorageControllerFactory* b) { return a == b; }
bool sameEntry(const _KIV_STORAGE_CONTROLLER_CLASS_METADATA& a,
               const _KIV_STORAGE_CONTROLLER_CLASS_METADATA& b) {
  // The name alone decides: a later record with the same name replaces the earlier one even when
  // its function pointers differ.
  return a.className == b.className;
}

}  // namespace

template <typename T>
kivRegistryManager<T>::kivRegistryManager(T entry) {
  std::vector<T>& list = _registryList();
  for (auto it = list.begin(); it != list.end();) {
    if (sameEntry(*it, entry))
      it = list.erase(it);
    else
      ++it;
  }
  list.push_back(std::move(entry));
}

// The header declares these instantiations extern, so the members are emitted here. A further
// entry type needs its own line here and a sameEntry overload.
template class kivRegistryManager<IkivStorageControllerFactory*>;
template class kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>;

// ---- Generic factory ----

namespace {

const char* const kTag = "STOR_FACT";
constexpr const char* kScsiHostDir = "/sys/class/scsi_host/";

// True only during the first generic discovery pass after load. Read and written under the
// factory lock.
bool firstDiscoveryPass = true;

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }
bool debugOn() { return logger()->getDebugLoglevel() == 1; }

// The level is tested before formatting, but callers' arguments are evaluated even when debug
// output is off.
template <typename... Args>
void debugf(int line, const char* format, Args... args) {
  if (!debugOn()) return;
  kivlog::write(kivlog::Level::Debug, kTag, line, format, args...);
}

void debugLine(int line, const char* text) {
  if (debugOn()) logger()->debug(text, kTag, line);
}

bool readable(const std::string& systemPath) {
  return ::access(kivpath::rooted(systemPath).c_str(), R_OK) == 0;
}

uint16_t readHex16(const std::string& systemPath) {
  return get_sysfs_shex(kivpath::rooted(systemPath).c_str());
}

// The whole-seconds modification and status-change times of a status record.
bool sameTimes(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_ctim.tv_sec == b.st_ctim.tv_sec;
}

// The constructor zeroes both records, so zero times stand for "nothing recorded yet".
bool isInitialRecord(const struct stat& s) { return s.st_mtim.tv_sec == 0 && s.st_ctim.tv_sec == 0; }

// Records a new status of the directory; true when it changed since a status recorded before.
bool statusChanged(const char* systemPath, const char* name, struct stat& recorded) {
  struct stat now;
  int result = ::lstat(kivpath::rooted(systemPath).c_str(), &now);
  // A failed lstat leaves the record alone, so the next successful one is still compared with the
  // last good status.
  if (result != 0) {
    debugf(__LINE__, "lstat(%s) completed with %d (%d).", name, result, errno);
    return false;
  }
  if (sameTimes(now, recorded)) return false;
  // Must be evaluated before the record is overwritten. With recorded times 0/0 and current times
  // 500/500 the result is false and 500/500 is stored; a later 560/560 then gives true. The first
  // poll therefore never reports a change.
  bool changed = !isInitialRecord(recorded);
  recorded = now;
  return changed;
}

}  // namespace

kivStorageControllerFactory::kivStorageControllerFactory() {
  std::memset(&scsiHostStat, 0, sizeof scsiHostStat);
  std::memset(&scsiDeviceStat, 0, sizeof scsiDeviceStat);
}

kivStorageControllerFactory::~kivStorageControllerFactory() = default;

kivStorageControllerFactory* kivStorageControllerFactory::getInstance() {
  static kivStorageControllerFactory instance;
  return &instance;
}

std::vector<std::tuple<uint32_t, uint32_t>>& kivStorageControllerFactory::getSupportedControllerModels() {
  static std::vector<std::tuple<uint32_t, uint32_t>> models;  // serves no model of its own
  return models;
}

IkivStorageController* kivStorageControllerFactory::FindExistingController(uint32_t chipsetID,
                                                                           uint32_t boardID,
                                                                           std::string pciLocation,
                                                                           std::string hostPath) {
  for (IkivStorageController* controller : _controllerList) {
    // The strings are by-value parameters, so the matcher gets writable buffers that belong to
    // this call and not to the caller.
    if (controller->isMatchingController(chipsetID, boardID, &pciLocation[0], &hostPath[0]))
      return controller;
  }
  return nullptr;
}

void kivStorageControllerFactory::getControllers(uint8_t familyMask,
                                                 std::vector<IkivStorageController*>& out) {
  out.clear();
  std::lock_guard<std::recursive_mutex> lock(_controllerLock);
  for (IkivStorageController* controller : _controllerList) {
    // A mask of 0 selects no controller.
    if ((controller->getFamilyFlags() & familyMask) == 0) continue;
    // Still under the lock, so no listed controller can go between the copy and the increment.
    kivControllerAddReference(controller);
    out.push_back(controller);
  }
}

void kivStorageControllerFactory::deleteControllers(uint8_t familyMask) {
  std::lock_guard<std::recursive_mutex> lock(_controllerLock);
  for (auto it = _controllerList.begin(); it != _controllerList.end();) {
    IkivStorageController* controller = *it;
    if ((controller->getFamilyFlags() & familyMask) != 0) {
      // The entry leaves the list before its reference is released, so the list never holds a
      // pointer it no longer has a reference for. Receivers of earlier lists keep their own
      // references.
      it = _controllerList.erase(it);
      kivControllerRelease(controller);
    } else {
      ++it;
    }
  }
}

void kivStorageControllerFactory::shutdownFactory() {
  debugLine(__LINE__, "Initiating shutdown sequence.");
  std::vector<IkivStorageController*> controllers;
  {
    std::lock_guard<std::recursive_mutex> lock(_controllerLock);
    // The swap empties the shared list under the lock; the removals below then run on the local
    // copy without this function holding it.
    controllers.swap(_controllerList);
  }
  for (IkivStorageController* controller : controllers) {
    if (!controller->removePending.load()) {
      controller->disableEvents();
      controller->processDeviceRemoval();  // releases the entry's reference
    } else {
      // Removal has already begun for this controller, so only the list's reference is left to
      // give back.
      kivControllerRelease(controller);
    }
  }
}

void kivStorageControllerFactory::poll() {
  bool changed = statusChanged("/sys/class/scsi_host", "scsi_host", scsiHostStat);
  // The call stands left of the || so that it runs even when the hosts changed. Short-circuiting
  // it would leave the device record stale and report the same change again on the next poll.
  changed = statusChanged("/sys/class/scsi_device", "scsi_device", scsiDeviceStat) || changed;
  if (changed) {
    debugLine(__LINE__, "Detected change in SCSI hosts/devices.");
    SASResourceManager::invalidateInventoryCache();
  }
}

int kivStorageControllerFactory::discoverControllers(std::vector<IkivStorageController*>& out) {
  auto& classes = kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>::_registryList();
  for (const auto& metadata : classes) {
    if (metadata.refreshVendorInterfaceCache != nullptr) metadata.refreshVendorInterfaceCache();
  }

  std::lock_guard<std::recursive_mutex> lock(_controllerLock);
  debugLine(__LINE__, "Searching for storage controllers.");
  for (IkivStorageController* controller : _controllerList) {
    // The port lists are rebuilt by the addPort calls below; one still empty after the host loop
    // marks a controller whose hosts are gone.
    controller->clearPortList();
    controller->setNewDevice(false);
  }
  bool newFound = false;
  bool removedAny = false;

  struct dirent** list = nullptr;
  // alphasort compares names as text, so host10 comes before host2. Hosts are offered, and new
  // controllers listed, in that order.
  const int count = ::scandir(kivpath::rooted(kScsiHostDir).c_str(), &list, file_select, alphasort);
  const kivCArray<struct dirent> listing(count >= 0 ? list : nullptr, count);

  for (int i = 0; i < listing.size(); ++i) {
    const std::string name = listing[i]->d_name;
    std::string host = std::string(kScsiHostDir) + name;
    if (host.size() > 255) host.resize(255);
    debugf(__LINE__, "Processing %s", host.c_str());

    // The PCI function is the host device's parent, or its grandparent behind a port directory.
    std::string ids;
    if (readable(host + "/device/../vendor")) {
      ids = host + "/device/../";
    } else if (readable(host + "/device/../../vendor")) {
      ids = host + "/device/../../";
    } else {
      debugf(__LINE__, "Unable to access PCI card information for %s.", name.c_str());
      continue;
    }
    // Device id in the high half, vendor id in the low: device 0x0012 and vendor 0x3456 give
    // 0x00123456. The cast keeps the shift out of signed arithmetic.
    const uint32_t chipset = (static_cast<uint32_t>(readHex16(ids + "device")) << 16) |
                             readHex16(ids + "vendor");
    const uint32_t board = (static_cast<uint32_t>(readHex16(ids + "subsystem_device")) << 16) |
                           readHex16(ids + "subsystem_vendor");

    if (SASResourceManager::isControllerModelSupported(chipset, board)) {
      debugf(__LINE__,
             "Skipping controller model [0x%08x 0x%08x], since it is handled by another factory "
             "instance.",
             chipset, board);
      continue;
    }

    // The host's link runs through every PCI function above it; the last one is the controller.
    char target[256];
    // readlink adds no terminator, so one byte of the buffer is kept for it. On failure the
    // location stays empty and the host is skipped below.
    ssize_t length = ::readlink(kivpath::rooted(host).c_str(), target, 255);
    std::string location;
    if (length >= 0) {
      target[length] = '\0';
      debugf(__LINE__, "Scsi Link %s -- buffer %s", target, host.c_str());
      for (const char* hit = strstr_pcilocation(target); hit != nullptr;
           hit = strstr_pcilocation(hit + 1)) {
        // The location starts one character after the match and is 12 characters long, as in
        // 0000:03:00.0. For .../0000:00:1c.0/0000:03:00.0/host0 the second match overwrites the
        // first, leaving 0000:03:00.0.
        location.assign(hit + 1, strnlen(hit + 1, 12));
      }
    }
    if (location.empty()) {
      debugf(__LINE__, "Skipping host port [%s 0x%x 0x%x] due to absence of PCI location.",
             name.c_str(), board, chipset);
      continue;
    }

    IkivStorageController* existing = FindExistingController(chipset, board, location, host);
    // Several hosts can belong to one controller, which then gains a port for each. A match whose
    // removal is pending takes no port; the host goes through claiming again.
    if (existing != nullptr && !existing->removePending.load()) {
      debugf(__LINE__, "Found port %s on controller @ %s.", name.c_str(), location.c_str());
      existing->addPort(host);
      continue;
    }

    debugf(__LINE__, "Claim processing for %s [0x%x 0x%x] @ %s", host.c_str(), board, chipset,
           location.c_str());
    kivStorageController* device = nullptr;
    bool claimed = false;
    // Classes are asked in registry order and the first to claim wins; the generic class is asked
    // only when none did. A claim without a device object also ends the search, and the host is
    // skipped.
    for (const auto& metadata : classes) {
      if (metadata.claimDevice == nullptr) continue;
      if (metadata.claimDevice(chipset, board, location, firstDiscoveryPass, &device)) {
        claimed = true;
        break;
      }
    }
    if (!claimed) {
      claimed = kivStorageController::claimDevice(chipset, board, location, firstDiscoveryPass,
                                                  &device);
    }
    if (!claimed || device == nullptr) {
      debugf(__LINE__, "Skipping port %s [0x%X, 0x%X %s] - Claim status: [%d]; Device object: [%p]",
             host.c_str(), chipset, board, location.c_str(), claimed ? 1 : 0,
             static_cast<void*>(device));
      continue;
    }
    debugf(__LINE__, "%s [0x%X, 0x%X %s] managed by device object: [%p]", host.c_str(), chipset,
           board, location.c_str(), static_cast<void*>(device));
    // A device that takes over from a controller pending removal does not count as newly found.
    if (existing == nullptr) newFound = true;
    device->processDeviceAddition(existing);
    // The port must be added before the sweep below, which would otherwise remove the new
    // controller at once. The list entry takes over the creation reference.
    device->addPort(host);
    _controllerList.push_back(device);
  }

  // Controllers whose hosts have all gone.
  for (size_t i = 0; i < _controllerList.size();) {
    IkivStorageController* controller = _controllerList[i];
    if (controller->getPortListSize() == 0 && !controller->removePending.load()) {
      // The extra reference keeps the object alive while processDeviceRemoval gives up the list's
      // one and until the entry is erased.
      kivControllerAddReference(controller);
      controller->processDeviceRemoval();  // releases the list entry's reference
      _controllerList.erase(_controllerList.begin() + static_cast<std::ptrdiff_t>(i));
      kivControllerRelease(controller);
      removedAny = true;
    } else {
      ++i;
    }
  }

  if (removedAny || newFound) SASResourceManager::sendInventorytToZVKOnCacheBuild();

  out = _controllerList;
  // Taken while the lock is still held, so no listed controller can be released before the
  // receiver has its own reference.
  for (IkivStorageController* controller : out) kivControllerAddReference(controller);
  firstDiscoveryPass = false;
  return 0;
}
