// The storage library's event registration and the decoding of its events.
#include "kivSASLSIEvent.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "kivLogFormat.h"
#include "kivServiceThread.h"

namespace {

constexpr const char* TAG = "LSI_EVENT_INTERF";
constexpr const char* kNotAvailable = "NotAvailable";
constexpr uint32_t kNotCached = 0xFFFFFFFFu;
constexpr int kUnregisterAttempts = 3;
constexpr auto kUnregisterPause = std::chrono::milliseconds(100);

// The library's status texts of a failed registration; null for a status without one.
const char* statusText(uint32_t status) {
  switch (status) {
    case kivsl::kStatusInitNotDone: return "Init not done";
    case kivsl::kStatusWmiInitFailed: return "WMI Init failed";
    case kivsl::kStatusWmiRegistrationFailed: return "WMI Registration failed";
    case kivsl::kStatusComInitFailed: return "COM Init failed";
    case kivsl::kStatusInvalidEventMask: return "Invalid Event Mask";
    case kivsl::kStatusCommandTimeout: return "Command Timeout";
    case kivsl::kStatusInvalidController: return "Invalid controller";
    case kivsl::kStatusMemoryAllocationFailed: return "Memory Allocation failed";
    default: return nullptr;
  }
}

// Locale by the locale bit mask, compared as a whole value; null for a mask of several bits.
const char* localeOfMask(uint16_t mask) {
  switch (mask) {
    case 0x0001: return "LD_EVENT";
    case 0x0002: return "PD_EVENT";
    case 0x0004: return "ENCLOSURE_EVENT";
    case 0x0008: return "BBU_EVENT";
    case 0x0010: return "SAS_EVENT";
    case 0x0020: return "CTRL_EVENT";
    case 0x0040: return "CONFIG_CHNG_EVENT";
    case 0x0080: return "CLUSTER_EVENT";
    case 0xFFFF: return "ALL_EVENT";
    default: return nullptr;
  }
}

// Locale of a mask of several bits, by the event code; empty for a code of no row.
const char* localeOfCode(uint32_t code) {
  switch (code) {
    case 79: case 138: case 139:
      return "LD_EVENT";
    case 118: case 132: case 133: case 134: case 135: case 136: case 137: case 244: case 245:
    case 262: case 288: case 289: case 298: case 333: case 334: case 392: case 393: case 543:
    case 544:
      return "PD_EVENT";
    case 11: case 323: case 324: case 325: case 326:
      return "CTRL_EVENT";
    case 2:
      return "BBU_EVENT";
    case 231: case 232:
      return "CONFIG_CHNG_EVENT";
    default:
      return "";
  }
}

uint32_t decodeClass(int8_t megaRaidClass) {
  switch (megaRaidClass) {
    case -2: return KIV_SAS_EVENT_CLASS_DEBUG;
    case -1: return KIV_SAS_EVENT_CLASS_PROGRESS;
    case 0: return KIV_SAS_EVENT_CLASS_INFO;
    case 1: return KIV_SAS_EVENT_CLASS_WARNING;
    case 2: return KIV_SAS_EVENT_CLASS_CRITICAL;
    case 3: return KIV_SAS_EVENT_CLASS_FATAL;
    case 4: return KIV_SAS_EVENT_CLASS_DEAD;
    default: return KIV_SAS_EVENT_CLASS_OTHER;
  }
}

uint16_t u16At(const uint8_t* args, size_t offset) {
  uint16_t value;
  std::memcpy(&value, args + offset, sizeof value);
  return value;
}

uint32_t u32At(const uint8_t* args, size_t offset) {
  uint32_t value;
  std::memcpy(&value, args + offset, sizeof value);
  return value;
}

// Where a drive event's argument bytes hold the device id and the slot, by argument type.
struct DriveArguments {
  bool known;
  size_t device, slot;
  bool newState;
};

DriveArguments driveArguments(uint8_t argType) {
  switch (argType) {
    case 1: case 10: case 11: case 14: case 22: case 23: case 28: case 33: case 34: case 44:
    case 45: case 48: case 49: case 51: case 53: case 57:
      return {true, 0, 3, false};
    case 15: case 35:
      return {true, 0, 3, true};
    case 12: case 13:
      return {true, 8, 11, false};
    case 26:
      return {true, 16, 19, false};
    case 29:
      return {true, 0, 5, false};
    default:
      return {false, 0, 0, false};
  }
}

// Where a volume event's argument bytes hold the target id, by argument type.
struct VolumeArguments {
  bool known;
  size_t target;
  bool newState;
};

VolumeArguments volumeArguments(uint8_t argType) {
  switch (argType) {
    case 2: case 3: case 5: case 7: case 21: case 39: case 40: case 41: case 43: case 47: case 49:
    case 55:
      return {true, 0, false};
    case 8:
      return {true, 0, true};
    case 4: case 9:
      return {true, 8, false};
    case 13:
      return {true, 12, false};
    case 6:
      return {true, 16, false};
    default:
      return {false, 0, false};
  }
}

// Holds one callback's reference on the remove lock until the callback returns, however it does.
class CallbackWindow {
 public:
  CallbackWindow() : entered_(kivSASLSIEvent::epRemoveLock.enter()) {}
  ~CallbackWindow() {
    if (entered_) kivSASLSIEvent::epRemoveLock.leave();
  }
  CallbackWindow(const CallbackWindow&) = delete;
  CallbackWindow& operator=(const CallbackWindow&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// Steps 3 to 9 of an event: false when its locale is not forwarded.
bool decode(const _SL_EVENT_DETAIL_T& event, KIV_SAS_EVENT_DETAIL& out) {
  kivStoreLibInterface* library = kivStoreLibInterface::getInstance();
  out.controllerId = event.ctrlId;
  const CTRL_INFO controller = library->getControllerInventory(out.controllerId);
  out.controllerSerial = controller.controllerId == kNotCached ? kNotAvailable : controller.serialNumber;

  const KIV_MR_EVT_DETAIL& detail = event.evtDetail;
  out.eventCode = detail.code;
  const char* locale = localeOfMask(detail.locale);
  out.eventLocale = locale != nullptr ? locale : localeOfCode(detail.code);
  if (out.eventLocale != "PD_EVENT" && out.eventLocale != "CTRL_EVENT" &&
      out.eventLocale != "LD_EVENT" && out.eventLocale != "BBU_EVENT")
    return false;
  out.eventClass = decodeClass(detail.eventClass);

  if (out.eventLocale == "CTRL_EVENT") {
    out.driveSerial = kNotAvailable;
  } else if (out.eventLocale == "PD_EVENT") {
    out.driveSerial = kNotAvailable;
    const DriveArguments where = driveArguments(detail.argType);
    int32_t deviceId = -1;
    if (where.known) {
      deviceId = u16At(detail.args, where.device);
      out.driveSlot = detail.args[where.slot];
      if (where.newState) out.newState = u32At(detail.args, 8);
    } else {
      KIV_LOG_INFO(TAG, "Ignoring LSI MegaRAID PD-locale event argument type: [%d]; Event code: [0x%x]",
                   detail.argType, detail.code);
      out.driveSlot = -1;
    }
    // The cache as it stood before this event: an inserted drive is not in it yet.
    for (const PD_INFO& drive : library->getPDInventoryForCtrl(out.controllerId)) {
      if (static_cast<int64_t>(drive.deviceId) == deviceId) {
        out.driveSerial = drive.serialNumber;
        break;
      }
    }
  } else if (out.eventLocale == "LD_EVENT") {
    out.driveSerial = kNotAvailable;
    const VolumeArguments where = volumeArguments(detail.argType);
    if (where.known) {
      out.targetId = u16At(detail.args, where.target);
      if (where.newState) out.newState = u32At(detail.args, 8);
    } else {
      KIV_LOG_INFO(TAG, "Ignoring LSI MegaRAID LD-locale event argument type: [%d]; Event code: [0x%x]",
                   detail.argType, detail.code);
      out.targetId = -1;
    }
  }
  out.description.assign(detail.description, strnlen(detail.description, sizeof detail.description));
  return true;
}

}  // namespace

// ---- Remove lock ----

bool kivRemoveLockEx::enter() {
  count.fetch_add(1);
  if (!removing.load()) return true;
  leave();
  return false;
}

void kivRemoveLockEx::leave() {
  if (count.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> guard(mutex);
    condition.notify_all();
  }
}

void kivRemoveLockEx::removeAndWait() {
  if (removing.exchange(true)) return;
  leave();  // the owner's reference
  std::unique_lock<std::mutex> lock(mutex);
  // Re-checked under the mutex: a callback that ends between the decrement and the wait signals
  // under the same mutex, so its wake-up is not missed.
  condition.wait(lock, [this] { return count.load() <= 0; });
}

void kivRemoveLockEx::rearm() {
  if (!removing.load()) return;
  // The owner's reference first, so that a callback let in below never brings the count to 0.
  count.fetch_add(1);
  removing.store(false);
}

// ---- Registration ----

std::atomic<KIV_SAS_EVENT_HANDLER> kivSASLSIEvent::_kivSASFunc{nullptr};
kivRemoveLockEx kivSASLSIEvent::epRemoveLock;

namespace {
kivSASLSIEvent* evtInstance = nullptr;
// The controller list the registration in force was made from (count and ids).
KIV_SL_CTRL_LIST gRegisteredList{};

bool sameControllers(const KIV_SL_CTRL_LIST& a, const KIV_SL_CTRL_LIST& b) {
  return a.count == b.count && std::equal(a.ctrlId, a.ctrlId + a.count, b.ctrlId);
}
}  // namespace

kivSASLSIEvent* kivSASLSIEvent::getInstance() {
  if (evtInstance == nullptr) evtInstance = new kivSASLSIEvent();
  return evtInstance;
}

uint32_t kivSASLSIEvent::uniqueId() const {
  uint32_t id;
  std::memcpy(&id, registrationReply + offsetof(_SL_REG_AEN_OUTPUT_T, uniqueId), sizeof id);
  return id;
}

bool kivSASLSIEvent::namesCurrentControllers() {
  KIV_SL_CTRL_LIST current;
  if (readControllerList(current) != kivsl::kStatusOk) return true;
  return sameControllers(current, gRegisteredList);
}

uint32_t kivSASLSIEvent::IssueEventSequenceInfo(_MR_EVT_LOG_INFO* info, uint32_t controllerId) {
  std::memset(info, 0, sizeof *info);
  _SL_LIB_CMD_PARAM_T command;
  std::memset(&command, 0, sizeof command);
  command.cmdType = kivsl::kTypeEventLog;
  command.cmd = kivsl::kCmdEventLogInfo;
  command.ctrlId = controllerId;
  command.dataSize = sizeof *info;
  command.pData = info;
  const uint32_t status = ProcessLibCommandCall(&command);
  if (status == kivsl::kStatusInvalidController)
    KIV_LOG_DEBUG(TAG, "Invalid controller");
  else if (status != kivsl::kStatusOk)
    KIV_LOG_DEBUG(TAG, "GetEventSequenceInfo : ProcessLibCommandCall failed");
  return status;
}

uint32_t kivSASLSIEvent::RegisterAENCall(_SL_REG_AEN_INPUT_T* input, _SL_REG_AEN_OUTPUT_T* output) {
  _SL_LIB_CMD_PARAM_T command;
  std::memset(&command, 0, sizeof command);
  command.cmdType = kivsl::kTypeLibrary;
  command.cmd = kivsl::kCmdRegisterAen;
  command.cmdParam.pointer = input;
  command.dataSize = sizeof *output;
  command.pData = output;
  const uint32_t status = ProcessLibCommandCall(&command);
  if (status == kivsl::kStatusOk) {
    KIV_LOG_DEBUG(TAG, "RegisterAENCall successful");
  } else if (const char* text = statusText(status)) {
    KIV_LOG_ERROR(TAG, "RegisterAENCall failed %s", text);
  } else {
    KIV_LOG_ERROR(TAG, "RegisterAENCall failed  (rval:%u)", status);
  }
  return status;
}

bool kivSASLSIEvent::RegisterForAEN(KIV_SAS_EVENT_HANDLER handler) {
  if (kivStoreInit() == 0) return false;
  _kivSASFunc.store(handler);

  if (registered == 1) {
    // A registration is in force already. When its withdrawal failed earlier (callbacks are being
    // dropped), it is withdrawn now, so the library does not deliver every event twice.
    if (!epRemoveLock.isRemoving()) return true;
    if (UnregisterForAEN() != kivsl::kStatusOk) return false;
  }

  _SL_REG_AEN_INPUT_T input;
  _SL_REG_AEN_OUTPUT_T output;
  std::memset(&input, 0, sizeof input);
  std::memset(&output, 0, sizeof output);

  // The library's list as it stands now, not the one of the binding call: a controller that
  // appeared since then is registered too. The binding's list serves when the command fails.
  KIV_SL_CTRL_LIST controllers;
  if (readControllerList(controllers) != kivsl::kStatusOk) {
    KIV_LOG_DEBUG(TAG, "Controller list unavailable; registering the controllers listed at initialisation.");
    controllers = gCtrlList;
  }
  const uint32_t total =
      std::min<uint32_t>(controllers.count, static_cast<uint32_t>(kivsl::kMaxControllers));
  if (total == 0) {
    KIV_LOG_WARNING(TAG, "Unable to register for AEN: No controllers could be selected. (Total: [%u]; Selected: [%u])",
                    0u, 0u);
    return false;
  }
  uint32_t selected = 0;
  for (uint32_t i = 0; i < total; ++i) {
    KIV_SL_AEN_ENTRY& entry = input.entry[selected];
    entry.ctrlId = controllers.ctrlId[i];
    entry.localeMask = 0xFFFF;
    entry.reserved6 = 0;
    entry.eventClass = 0;
    _MR_EVT_LOG_INFO info;
    const uint32_t status = IssueEventSequenceInfo(&info, entry.ctrlId);
    if (status != kivsl::kStatusOk) {
      KIV_LOG_WARNING(TAG,
                      "Failed to determine event sequence info.                             "
                      "Skipping AEN registration for this controller. (ID: [%u]; rval = [0x%x])",
                      entry.ctrlId, status);
      std::memset(&entry, 0, sizeof entry);  // the next controller takes this entry
      continue;
    }
    entry.seqNum = info.newestSeqNum;
    ++selected;
  }
  if (selected == 0) {
    KIV_LOG_WARNING(TAG, "Unable to register for AEN: No controllers could be selected. (Total: [%u]; Selected: [%u])",
                    total, 0u);
    return false;
  }
  input.count = selected;
  input.callback = &AENCallBack;

  // After an earlier withdrawal the remove lock still turns every callback away: it lets them in
  // again before the library can deliver the first event of this registration.
  epRemoveLock.rearm();
  const uint32_t status = RegisterAENCall(&input, &output);
  if (status != kivsl::kStatusOk) {
    const char* text = statusText(status);
    KIV_LOG_DEBUG(TAG, "%s", text != nullptr ? text : "RegisterAEN command failed");
    return false;
  }
  registered = 1;
  std::memcpy(registrationReply, &output, sizeof registrationReply);
  gRegisteredList.count = static_cast<uint16_t>(total);
  std::copy(controllers.ctrlId, controllers.ctrlId + total, gRegisteredList.ctrlId);
  KIV_LOG_DEBUG(TAG, "AEN Registration successful for [%u] LSI MR controllers. (Unique ID: [0x%x])",
                selected, uniqueId());
  return true;
}

uint32_t kivSASLSIEvent::UnregisterForAEN() {
  if (registered != 1) return 0;
  // The library is told first. A sound library waits for the callback it is running and calls none
  // after this returns, so every event it has handed over is delivered in full. Closing the remove
  // lock first would turn away, acknowledged and lost, the events it delivers until then.
  const uint32_t id = uniqueId();
  uint32_t status = kivsl::kStatusOk;
  for (int attempt = 1; attempt <= kUnregisterAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kUnregisterPause);
    _SL_LIB_CMD_PARAM_T command;
    std::memset(&command, 0, sizeof command);
    command.cmdType = kivsl::kTypeLibrary;
    command.cmd = kivsl::kCmdUnregisterAen;
    command.cmdParam.uniqueId = id;
    // Straight to the MegaRAID library's entry point, which becomes the active one.
    KIV_SL_PROCESS_LIB_COMMAND entry = pfnProcessLibCommandMR.load();
    pfnProcessLibCommand = entry;
    const kivVendorCall call("ProcessLibCommand");
    status = entry != nullptr ? entry(&command) : kivsl::kStatusInitNotDone;
    if (status == kivsl::kStatusOk) break;
    KIV_LOG_WARNING(TAG,
                    "Failed to unregister AEN for LSI MR controllers on attempt #%d. (Unique ID: "
                    "[0x%x]; rval: [0x%x])",
                    attempt, id, status);
  }
  if (status != kivsl::kStatusOk)
    KIV_LOG_WARNING(TAG,
                    "AEN registration of LSI MR controllers stays in force; its events are dropped "
                    "from now on. (Unique ID: [0x%x])",
                    id);
  // For a library that does not wait for its running callbacks, and after a failed withdrawal: no
  // callback runs inside this unit or the registrant's function once this returns.
  epRemoveLock.removeAndWait();
  if (status != kivsl::kStatusOk) return status;
  registered = 0;
  return 0;
}

// ---- Events ----

uint32_t AENCallBack(_SL_EVENT_DETAIL_T* event) {
  if (event == nullptr) return 0;
  const uint32_t status = event->status;
  const CallbackWindow window;
  if (!window.entered() || status != 0) return status;
  // Nothing may leave this function: the library's thread runs C code.
  try {
    KIV_SAS_EVENT_DETAIL record;
    if (!decode(*event, record)) return status;
    KIV_LOG_INFO(TAG, "[Msg # 0x%04x] %s", record.eventCode, record.description.c_str());
    kivStoreLibInterface::getInstance()->cacheBuild(record.eventLocale);
    if (KIV_SAS_EVENT_HANDLER handler = kivSASLSIEvent::_kivSASFunc.load()) handler(&record);
  } catch (const std::exception& e) {
    KIV_LOG_ERROR(TAG, "Storage library event 0x%x could not be handled: %s", event->evtDetail.code,
                  e.what());
  } catch (...) {
    KIV_LOG_ERROR(TAG, "Storage library event 0x%x could not be handled", event->evtDetail.code);
  }
  return status;
}
