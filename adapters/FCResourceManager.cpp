#include "FCResourceManager.h"

#include "kivEventType.h"
#include "kivLogFormat.h"
#include "kivModuleNames.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "FC_RM";
const kivAdapterResourceManager::Traits kTraits = {kTag, kivModuleName(FIBRE_CHANNEL_DEVICES),
                                                   "FC cache status %d",
                                                   "FCRM requesting cache push", 3, true};

}  // namespace

KIV_REGISTER_RESOURCE_MANAGER(0, FCResourceManager);
KIV_REGISTER_TEST_EVENTS(KIV_EVENT_TYPE_FC, kivRaiseTestEventOnTemporary<FCResourceManager>);

FCResourceManager* FCResourceManager::getInstance() {
  static FCResourceManager instance;
  return &instance;
}

FCResourceManager::FCResourceManager() : kivAdapterResourceManager(kTraits) {}

FCResourceManager::~FCResourceManager() = default;

void FCResourceManager::init() {
  KIV_LOG_DEBUG(kTag, "Initializing FCRM");
  kivUtils utils;
  // The discovery finds an adapter's VMkernel name by its node name and its PCI address by that
  // name: the hardware map first, as the name map keeps only adapters it knows.
  utils.initFcInfoMap();
  utils.initFcNameMap();
  if (fcDevices.empty()) startInventory();
}

kivAdapterResourceManager::Collected FCResourceManager::collectInventory() {
  KIV_LOG_DEBUG(kTag, "Building FC Cache");
  Collected collected;
  const bool hadDevices = !fcDevices.empty();
  if (hadDevices) prevFcDevices = fcDevices;
  fcDevices.clear();
  // A stop cuts the build short between vendor calls (one call may hang for long): the adapters and
  // the section stay as the last build left them.
  auto cutShort = [&](int index) {
    KIV_LOG_INFO(kTag, "Stop requested: FC cache build ends before FcaEntry %d", index);
    if (hadDevices)
      fcDevices = prevFcDevices;
    else
      fcDevices.clear();
    collected.stopped = true;
    return collected;
  };
  const bool loaded = loadLibrary();
  discoverInstances();
  const int n = NumFcaEntries;
  collected.discovered = n > 0 ? static_cast<size_t>(n) : 0;
  if (n < 1) {
    KIV_LOG_DEBUG(kTag, "No FCA Entries Found! Cache build terminating!!!");
    collected.complete = false;
    // Libraries that loaded and report no adapter: the section is emptied, not left with the
    // adapters of an earlier build. A load that failed tells nothing of the adapters.
    collected.failed = !loaded;
    return collected;
  }
  // Entries of portStateMap change only with a build that ends.
  std::map<int, KIV_RESOURCE_STATE> states;
  for (int i = 0; i < n; ++i) {
    if (stopRequested()) return cutShort(i);
    kivFCDeviceInfo record;
    record.adapterIndex = static_cast<uint32_t>(i);
    if (openAdapter(record) != 0) {
      KIV_LOG_DEBUG(kTag, "openAdapter() for FcaEntry %d Failed!", i);
      continue;
    }
    const int read = getFcHbaData(record);
    if (stopRequested()) {
      closeAdapter(record.hbaHandle);
      return cutShort(i);
    }
    if (read != 0) {
      KIV_LOG_DEBUG(kTag, "getFcHbaData() for FcaEntry %d Failed!", i);
    } else if (record.extraPortCount > 1) {
      NumFcaEntries += static_cast<int>(record.extraPortCount) - 1;
    }
    const kivFCDeviceStatusInfo status = record.getkivFCStatus();
    states[i] = status.getFCDeviceState();
    fcDevices.push_back(record);
    const int eventId =
        compareStatus(record.getkivFCWWNN(), status.getFCDeviceHealth(), status.getFCDeviceState())
            .second;
    if (eventId != 0) raisePortEvent(record, eventId);
    closeAdapter(record.hbaHandle);
  }
  for (const auto& entry : states) portStateMap[entry.first] = entry.second;
  collected.discovered = NumFcaEntries > 0 ? static_cast<size_t>(NumFcaEntries) : 0;
  // Adapters were counted but none could be opened: the section keeps what the last build read.
  collected.failed = fcDevices.empty();
  collected.elements = createJsonStringUsingJsonCpp();
  return collected;
}

bool FCResourceManager::probeForChange() {
  // Nothing to compare until a build has stored adapters.
  if (fcDevices.empty()) return false;
  return waitOnPortState(static_cast<int>(fcDevices.size()));
}

bool FCResourceManager::waitOnPortState(int) {
  KIV_LOG_DEBUG(kTag, "Inside waitOnPortState");
  if (!loadLibrary()) {
    // Port checks pause until a build stores adapters again.
    lockBuild();
    fcDevices.clear();
    unlockBuild();
  }
  discoverInstances();
  int bound = NumFcaEntries;
  for (int i = 0; i < bound; ++i) {
    // The stop ends the check between vendor calls; what it found so far leads to no build.
    if (stopRequested()) return false;
    // A record of its own per adapter: one whose attributes cannot be read is Unknown, not the
    // state of the adapter read before it.
    kivFCDeviceInfo record;
    record.adapterIndex = static_cast<uint32_t>(i);
    if (openAdapter(record) != 0) {
      KIV_LOG_DEBUG(kTag, "openAdapter() for FcaEntry %d Failed!", i);
      continue;
    }
    if (getFcHbaData(record) != 0)
      KIV_LOG_DEBUG(kTag, "getFcHbaData() for FcaEntry %d Failed!", i);
    else if (record.extraPortCount > 1)
      bound += static_cast<int>(record.extraPortCount) - 1;
    const KIV_RESOURCE_STATE state = record.getkivFCStatus().getFCDeviceState();
    closeAdapter(record.hbaHandle);
    if (stopRequested()) return false;
    if (portStateMap.empty()) continue;
    auto it = portStateMap.find(i);
    if (it != portStateMap.end()) {
      if (it->second != state) return true;
      continue;
    }
    portStateMap[i] = KIV_RESOURCE_STATE_UNKNOWN;
    if (state != KIV_RESOURCE_STATE_UNKNOWN) return true;
  }
  return false;
}

std::vector<kivFCDeviceInfo> FCResourceManager::getFCInventory() {
  std::vector<kivFCDeviceInfo> copy;
  if (!tryLockBuild()) return copy;
  copy = fcDevices;
  unlockBuild();
  return copy;
}
