// The MegaRAID controller: identity, controller inventory, the event switch and registration, removal,
// and the status-change events of drives and volumes.
#include "kivMegaRAIDController.h"

#include <atomic>
#include <initializer_list>

#include "Logger.h"
#include "PCIeManufacturerResolver.h"
#include "SASResourceManager.h"
#include "kivLogFormat.h"
#include "kivPhysLocInterface.h"
#include "kivStorageModels.h"
#include "kivUtils.h"

namespace {

constexpr const char* TAG = "STOR_MR";

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }
void debugLine(int line, const char* text) {
  if (logger()->getDebugLoglevel() == 1) logger()->debug(text, TAG, line);
}
bool infoOn() { return logger()->getLoglevel() <= 2; }

// The library's own event registration: handleEvent receives every decoded event.
class kivLibraryEventRegistration final : public IkivMegaRAIDEventRegistration {
 public:
  bool registerForEvents() override { return kivSASLSIEvent::getInstance()->RegisterForAEN(&handleEvent); }
  uint32_t unregisterForEvents() override { return kivSASLSIEvent::getInstance()->UnregisterForAEN(); }
  bool namesCurrentControllers() override {
    return kivSASLSIEvent::getInstance()->namesCurrentControllers();
  }
};

kivLibraryEventRegistration gLibraryEventRegistration;
std::atomic<IkivMegaRAIDEventRegistration*> gEventRegistration{&gLibraryEventRegistration};

bool isOneOf(KIV_RESOURCE_STATE state, std::initializer_list<KIV_RESOURCE_STATE> states) {
  for (KIV_RESOURCE_STATE s : states)
    if (state == s) return true;
  return false;
}

}  // namespace

std::mutex kivMegaRAIDController::registrationLock;
std::atomic<int32_t> kivMegaRAIDController::totalLSICtrls{0};
std::atomic<bool> kivMegaRAIDController::isAENRegistered{false};
std::atomic<bool> kivMegaRAIDController::controllersChanged{false};
std::atomic<bool> kivMegaRAIDController::isLSILibLoaded{false};

kivMegaRAIDController::kivMegaRAIDController() {
  familyFlags = KIV_STORAGE_FAMILY_MEGARAID;
  ++totalLSICtrls;
}

// A controller deleted without a removal (nothing in the product does that) stops counting here. No
// lock, and the registration is not withdrawn: the last reference may be dropped on the library's
// event thread, inside a callback that a withdrawal may be waiting for.
kivMegaRAIDController::~kivMegaRAIDController() {
  if (!removePending.load()) lowerControllerCount();
}

int32_t kivMegaRAIDController::lowerControllerCount() {
  int32_t count = totalLSICtrls.load();
  while (count > 0 && !totalLSICtrls.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}

IkivMegaRAIDEventRegistration* kivMegaRAIDController::setEventRegistration(
    IkivMegaRAIDEventRegistration* registration) {
  std::lock_guard<std::mutex> lock(registrationLock);
  return gEventRegistration.exchange(registration != nullptr ? registration : &gLibraryEventRegistration);
}

int32_t kivMegaRAIDController::getTotalControllers() { return totalLSICtrls.load(); }

bool kivMegaRAIDController::getEventRegistered() { return isAENRegistered.load(); }

// ---- Identity ----

std::string kivMegaRAIDController::getDeviceName() { return deviceName; }
void kivMegaRAIDController::setDeviceName(std::string name) { deviceName = std::move(name); }
bool kivMegaRAIDController::getDeviceDetected() { return deviceDetected; }
void kivMegaRAIDController::setDeviceDetected(bool detected) { deviceDetected = detected; }

KIV_RESOURCE_HEALTH kivMegaRAIDController::getHealthEnum(int code) {
  switch (code) {
    case KIV_SL_HEALTH_OK: return KIV_RESOURCE_HEALTH_OK;
    case KIV_SL_HEALTH_WARNING: return KIV_RESOURCE_HEALTH_WARNING;
    case KIV_SL_HEALTH_CRITICAL: return KIV_RESOURCE_HEALTH_CRITICAL;
    default: return KIV_RESOURCE_HEALTH_UNKNOWN;
  }
}

KIV_RESOURCE_STATE kivMegaRAIDController::getStateEnum(const std::string& text) {
  KIV_RESOURCE_STATE state = KIV_RESOURCE_STATE_UNKNOWN;
  kivResourceStateFromText(text, state);  // leaves Unknown for a text of no state
  return state;
}

// ---- Controller inventory ----

int kivMegaRAIDController::discoverInventory(kivStorageControllerInfo& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  kivStoreLibInterface* library = kivStoreLibInterface::getInstance();
  if (isLSILibLoaded.load()) {
    debugLine(__LINE__, "Refreshing LSI cache during claim processing.");
    library->cacheBuild("All");
  } else {
    if (library->kivStoreInit() == 0) {
      KIV_LOG_ERROR(TAG, "Issue occurred in discovering LSI MR inventory.");
      return -1;
    }
    library->cacheBuild("All");
    isLSILibLoaded.store(true);
  }
  fillInventory(library->getControllerInventory(controllerId));
  out = inventory;
  return 0;
}

void kivMegaRAIDController::fillInventory(const CTRL_INFO& record) {
  inventory.setSerialNumber(record.serialNumber);
  inventory.setFirmwareVersion(record.firmwareVersion);
  chipsetID = record.chipsetID;
  boardID = record.boardID;
  inventory.setChipsetID(getChipsetID());
  inventory.setBoardID(getBoardID());
  // No model row for the chipset (a controller whose information could not be read, or one that
  // has left the cache, has chipset 0): an empty model.
  const char* model = getStorageControllerModel(chipsetID, boardID, 0xFF, nullptr);
  inventory.setModel(model != nullptr ? model : "");
  inventory.setProtocol(record.interfaceType);
  inventory.setPartNumber(getHBAPartNumber(chipsetID, boardID, nullptr));

  std::string description = "PCI " + record.pciLocation;
  const std::string geoID = kivUtils().getGeoIDStr(record.pciLocation);
  if (!geoID.empty() && geoID != "NotAvailable") description += " " + geoID;
  inventory.setDescription(description);
  inventory.setPhysicalLocation(
      kivPhysLocFactory::getPhysLocInterface()->getPhysLocForIOSlot(record.pciLocation));

  // The vendor names are keyed by four digits; the id text has no leading zeros ("e11" for Compaq).
  std::string vendor;
  getControllerVendorID(boardID, vendor);
  if (vendor.size() < 4) vendor.insert(0, 4 - vendor.size(), '0');
  std::string manufacturer = inventory.getManufacturer();  // kept when the card's kind is unknown
  PCIeManufacturerResolver().fetchManufacturer(record.pciLocation, vendor, manufacturer);
  inventory.setManufacturer(manufacturer);

  // Only what no event has set yet: a state an event reported stands until the next event.
  if (inventory.getState() == KIV_RESOURCE_STATE_UNKNOWN) inventory.setState(KIV_RESOURCE_STATE_RUNNING);
  if (inventory.getHealth() == KIV_RESOURCE_HEALTH_UNKNOWN) inventory.setHealth(KIV_RESOURCE_HEALTH_OK);
  if (inventory.getEventState() == KIV_RESOURCE_STATE_UNKNOWN)
    inventory.setEventState(inventory.getState());
  if (inventory.getEventHealth() == KIV_RESOURCE_HEALTH_UNKNOWN)
    inventory.setEventHealth(inventory.getHealth());
}

// ---- Events ----

bool kivMegaRAIDController::enableEvents() {
  {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    // Drives and ports are reported by the library's events, so the drive synchronisation raises no
    // drive events for this controller.
    eventFlags |= KIV_EVENT_FLAG_PORTS_BY_EVENT | KIV_EVENT_FLAG_DISKS_BY_EVENT | KIV_EVENT_FLAG_ENABLED;
  }
  // Without the controller lock: registering anew withdraws the registration in force first, which
  // waits for running callbacks, and they take controller locks.
  std::lock_guard<std::mutex> registration(registrationLock);
  if (!isLSILibLoaded.load()) return true;
  if (isAENRegistered.load() && controllersChanged.exchange(false) &&
      !gEventRegistration.load()->namesCurrentControllers()) {
    // The registration names the controllers the library listed when it was made. It is withdrawn
    // first, so that no event of a controller named by both arrives twice.
    debugLine(__LINE__, "LSI MegaRAID controllers changed: registering AEN for the current list.");
    withdrawRegistration();
  }
  if (!isAENRegistered.load()) {
    controllersChanged.store(false);
    isAENRegistered.store(gEventRegistration.load()->registerForEvents());
  }
  return true;
}

void kivMegaRAIDController::markControllersChanged() { controllersChanged.store(true); }

void kivMegaRAIDController::withdrawEventRegistration() {
  std::lock_guard<std::mutex> registration(registrationLock);
  if (!isAENRegistered.load()) return;
  debugLine(__LINE__, "Unregistering AEN for all LSI MegaRAID controllers.");
  withdrawRegistration();
}

void kivMegaRAIDController::withdrawRegistration() {
  gEventRegistration.load()->unregisterForEvents();
  isAENRegistered.store(false);
}

bool kivMegaRAIDController::isEventsEnabled() { return isAENRegistered.load(); }
bool kivMegaRAIDController::disableEvents() { return true; }
void kivMegaRAIDController::poll() {}
void kivMegaRAIDController::processDeviceAddition(IkivStorageController* /*previous*/) {}
int kivMegaRAIDController::discoverPhysicalDiskStatus(kivDiskInfo& /*disk*/) { return 0; }

void kivMegaRAIDController::processDeviceRemoval() {
  bool firstRemoval;
  {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    firstRemoval = !removePending.load();
    disableEvents();
    removePending.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  {
    // Without the controller lock: withdrawing waits for running callbacks, which take it.
    std::lock_guard<std::mutex> registration(registrationLock);
    if (firstRemoval && lowerControllerCount() == 0) {
      if (isAENRegistered.load()) {
        debugLine(__LINE__, "Unregistering AEN for all LSI MegaRAID controllers.");
        withdrawRegistration();
      }
      debugLine(__LINE__, "No more LSI MegaRAID controllers remaining.");
    }
  }
  // The factory list's reference; this may delete the object.
  kivControllerRelease(this);
}

int kivMegaRAIDController::generateEventOnStatusChange(kivDiskInfo* current, kivDiskInfo* previous) {
  if (current == nullptr || previous == nullptr) return 0;
  const KIV_RESOURCE_STATE currentState = current->getState();
  const KIV_RESOURCE_STATE previousState = previous->getState();
  std::string location = current->getPhysicalLocation();
  if (location.empty()) location = previous->getPhysicalLocation();
  std::string slot = current->getSlot();
  if (slot.empty()) slot = previous->getSlot();
  if (currentState == previousState) return 0;

  const bool info = infoOn();
  const std::string serial = info ? getInventory().getSerialNumber() : std::string();
  const std::string pci = info ? getPciLocation() : std::string();
  if (info)
    KIV_LOG_INFO(TAG,
                 "Controller [%s] @ [%s]: Physical Drive @ [%s, %s]: Detected disk status change. "
                 "[CurrState=%s, PrevState=%s, CurrHealth=%s, PrevHealth=%s]",
                 serial.c_str(), pci.c_str(), slot.c_str(), location.c_str(),
                 kivResourceStateText(currentState), kivResourceStateText(previousState),
                 kivResourceHealthText(current->getHealth()),
                 kivResourceHealthText(previous->getHealth()));
  const bool wasDown =
      isOneOf(previousState, {KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_STATE_FAILED});
  const bool isDown = isOneOf(currentState, {KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_STATE_FAILED});
  const std::initializer_list<KIV_RESOURCE_STATE> up = {
      KIV_RESOURCE_STATE_ONLINE, KIV_RESOURCE_STATE_REBUILD, KIV_RESOURCE_STATE_UNCONFIGURED_BAD};
  if (wasDown && isOneOf(currentState, up)) {
    SASResourceManager::generateEvent(540, location, false, *current);
    return 1;
  }
  if (isDown && isOneOf(previousState, up)) {
    SASResourceManager::generateEvent(538, location, true, *current);
    return 1;
  }
  if (info)
    KIV_LOG_INFO(TAG,
                 "Controller [%s] @ [%s]: Physical Drive @ [%s, %s]: Event not generated for status "
                 "change.",
                 serial.c_str(), pci.c_str(), slot.c_str(), location.c_str());
  return 0;
}

int kivMegaRAIDController::generateEventOnStatusChange(kivLogicalDiskInfo* current,
                                                       kivLogicalDiskInfo* previous) {
  if (current == nullptr || previous == nullptr) return 0;
  const KIV_RESOURCE_HEALTH currentHealth = current->getHealth();
  const KIV_RESOURCE_HEALTH previousHealth = previous->getHealth();
  std::string name = current->getDurableName();
  if (name.empty()) name = previous->getDurableName();
  if (currentHealth == previousHealth) return 0;

  const bool info = infoOn();
  const std::string serial = info ? getInventory().getSerialNumber() : std::string();
  const std::string pci = info ? getPciLocation() : std::string();
  if (info)
    KIV_LOG_INFO(TAG,
                 "Controller [%s] @ [%s]: Logical Disk [%s]: Detected status change. [CurrState=%s, "
                 "PrevState=%s, CurrHealth=%s, PrevHealth=%s]",
                 serial.c_str(), pci.c_str(), name.c_str(), kivResourceStateText(current->getState()),
                 kivResourceStateText(previous->getState()), kivResourceHealthText(currentHealth),
                 kivResourceHealthText(previousHealth));
  if (currentHealth == KIV_RESOURCE_HEALTH_OK) {
    SASResourceManager::generateEvent(683, false, *current);
    return 1;
  }
  if (currentHealth == KIV_RESOURCE_HEALTH_CRITICAL) {
    SASResourceManager::generateEvent(681, true, *current);
    return 1;
  }
  if (info)
    KIV_LOG_INFO(TAG, "Controller [%s] @ [%s]: Logical Disk [%s]: Event not generated for status change.",
                 serial.c_str(), pci.c_str(), name.c_str());
  return 0;
}
