// The storage library binding: load, bind, initialise, and the per-controller read commands.
#include "kivStoreLibInterface.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "kivDl.h"
#include "kivLogFormat.h"
#include "kivServiceThread.h"

namespace {

constexpr const char* TAG = "LSI_INTERF";

// The library stays loaded for the life of the process once it is bound: it may run threads of
// its own (its event thread calls into the system). The owner is never destroyed.
kivDl& libraryHandle() {
  static kivDl* handle = new kivDl();
  return *handle;
}

// Serialises the binding call; the bound fast path needs no lock.
std::mutex& bindLock() {
  // Like the library handle it is never destroyed, so a thread still running while the process
  // exits finds a usable mutex.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Zero-filling first means fields a caller does not set, such as the controller or target id,
// reach the library as 0. The command only points to the data, so the buffer must outlive the
// call.
_SL_LIB_CMD_PARAM_T libraryCommand(uint8_t type, uint8_t cmd, void* data, uint32_t size) {
  _SL_LIB_CMD_PARAM_T command;
  std::memset(&command, 0, sizeof command);
  command.cmdType = type;
  command.cmd = cmd;
  command.dataSize = size;
  command.pData = data;
  return command;
}

// Only writes the log; a status without a case goes unlogged here but still reaches the caller of
// InitializeLibraryMR.
void logInitStatus(uint32_t status) {
  switch (status) {
    case kivsl::kStatusOk: KIV_LOG_DEBUG(TAG, "InitializeLibraryMR successful"); break;
    case kivsl::kStatusFailed: KIV_LOG_DEBUG(TAG, "InitializeLibraryMR failed _FAILED"); break;
    case kivsl::kStatusNotPresent: KIV_LOG_DEBUG(TAG, "InitializeLibraryMR failed _NOT_PRESENT"); break;
    case kivsl::kStatusSysfsNotPresent:
      KIV_LOG_DEBUG(TAG, "InitializeLibraryMR failed:LIBSYSFS_NOT_PRESENT");
      break;
    case kivsl::kStatusAccessLevel:
      KIV_LOG_DEBUG(TAG, "User Access level incorrect, administrator privilege required");
      break;
    default: break;
  }
}

}  // namespace

kivStoreLibInterface* kivStoreLibInterface::objInstance = nullptr;
// This pointer holds the bound entry point, and kivStoreInit takes a non-null value to mean
// "already bound". pfnProcessLibCommand is the one ProcessLibCommandCall goes through. Both are
// atomic because they are read without the bind lock.
std::atomic<KIV_SL_PROCESS_LIB_COMMAND> kivStoreLibInterface::pfnProcessLibCommandMR{nullptr};
std::atomic<KIV_SL_PROCESS_LIB_COMMAND> kivStoreLibInterface::pfnProcessLibCommand{nullptr};
std::atomic<uint32_t> kivStoreLibInterface::libMRPresent{0};
// A plain bool is enough: kivStoreInit reads and writes it under the bind lock.
bool kivStoreLibInterface::doNotRetryLibLoad = false;
std::atomic<uint32_t> kivStoreLibInterface::initializeMRsuccessful{0};
// Receives the raw reply of the initialise command. gCtrlList is the copy with a bounded count,
// which addressedControllerId falls back on.
KIV_SL_CTRL_LIST kivStoreLibInterface::gCtrlListMR{};
KIV_SL_CTRL_LIST kivStoreLibInterface::gCtrlList{};
void* dllInstanceMR = nullptr;

kivStoreLibInterface* kivStoreLibInterface::getInstance() {
  // A local static is initialised once even when several threads make the first call. The object
  // is not deleted at exit.
  static kivStoreLibInterface* const instance = (objInstance = new kivStoreLibInterface());
  return instance;
}

// Does nothing on purpose. With a handler instead of SIG_IGN, ended children can still be
// collected with waitpid.
void kivStoreLibInterface::sighdlr(int) {}

uint32_t kivStoreLibInterface::kivStoreInit() {
  // Once bound, the answer is known: the initialise command is not repeated.
  if (pfnProcessLibCommandMR.load() != nullptr) return initializeMRsuccessful.load() != 0 ? 1 : 0;

  std::lock_guard<std::mutex> guard(bindLock());
  // Tested again under the lock, because another thread may have bound the library while this one
  // waited.
  if (pfnProcessLibCommandMR.load() != nullptr) return initializeMRsuccessful.load() != 0 ? 1 : 0;
  // A library that failed to load is not tried again, unlike one that loaded without the entry
  // point.
  if (doNotRetryLibLoad) return 0;

  gCtrlList.count = 0;
  gCtrlList.simulation = 0;
  gCtrlListMR.count = 0;
  gCtrlListMR.simulation = 0;

  kivDl& library = libraryHandle();
  const bool loaded = library.openVendor(kivsl::kLibraryName, TAG);
  dllInstanceMR = loaded ? library.handle() : nullptr;
  if (!loaded) {
    doNotRetryLibLoad = true;
    initializeMRsuccessful = 0;
    KIV_LOG_ERROR(TAG,
                  "Failed to load library for monitoring MegaRAID devices. If you need KIV to "
                  "monitor this class of devices, then kindly remove and install storelib package "
                  "and restart kiv.service.");
    KIV_LOG_DEBUG(TAG, "Error occurred while loading MegaRAID lib dlerror = %s",
                  library.error().c_str());
  } else {
    // Set before the entry point is looked up, so the unload functions also close a library that
    // loaded but could not be bound.
    libMRPresent = 1;
    KIV_LOG_DEBUG(TAG, "Library loaded for MegaRAID SAS Controller.");
    auto entry = library.function<KIV_SL_PROCESS_LIB_COMMAND>(kivsl::kEntryPointName);
    if (entry == nullptr) {
      // The library stays open; the next call loads and looks up again.
      KIV_LOG_DEBUG(TAG, "Unable to get Entry Point function address Exiting.");
      return 0;
    }
    // The pointer stays set even if the initialise command below fails, so later calls return 0
    // without sending that command again.
    pfnProcessLibCommandMR = entry;
    pfnProcessLibCommand = entry;
  }

  std::memset(&gCtrlListMR, 0, sizeof gCtrlListMR);
  // The handler stays for the life of the process, also after a failed load.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &kivStoreLibInterface::sighdlr;
  // SA_RESTART lets interrupted system calls that can be restarted carry on when a child ends,
  // instead of failing with EINTR. The action holds for the whole process and replaces any SIGCHLD
  // handler set before.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);

  // A failed load ends only here, not at the error message, because the signal handler is
  // installed in both cases.
  if (!loaded) return 0;

  KIV_LOG_DEBUG(TAG, "Initializing library for MegaRAID SAS Controller...");
  pfnProcessLibCommand = pfnProcessLibCommandMR.load();
  // The reply to this command fills gCtrlListMR, so it has to come before the merge below.
  if (InitializeLibraryMR() != kivsl::kStatusOk) {
    KIV_LOG_ERROR(TAG, "InitLib failed for MegaRAID SAS Controller!!");
    initializeMRsuccessful = 0;
    return 0;
  }
  // cacheBuild tests this flag and does nothing while it is 0.
  initializeMRsuccessful = 1;
  if (gCtrlListMR.simulation == 1)
    KIV_LOG_WARNING(TAG, "MegaRAID SAS Controller is running under Simulation Mode.");
  mergeControllerLists();
  if (gCtrlList.count == 0) {
    KIV_LOG_WARNING(TAG, "No LSI MR controllers found");
    return 0;
  }
  registered = 0;
  std::memset(registrationReply, 0, sizeof registrationReply);
  return 1;
}

// The entry point must be bound first; otherwise no command is sent and the result is
// kStatusInitNotDone.
uint32_t kivStoreLibInterface::InitializeLibraryMR() {
  std::memset(&gCtrlListMR, 0, sizeof gCtrlListMR);
  _SL_LIB_CMD_PARAM_T command =
      libraryCommand(kivsl::kTypeLibrary, kivsl::kCmdInitLib, &gCtrlListMR, sizeof gCtrlListMR);
  command.initLib = 1;
  uint32_t status = ProcessLibCommandCall(&command);
  logInitStatus(status);
  return status;
}

void kivStoreLibInterface::mergeControllerLists() {
  // Slots past the copied count stay 0 after this, so no id from an earlier initialisation is left
  // behind.
  std::memset(&gCtrlList, 0, sizeof gCtrlList);
  // The count comes from the library: never more ids than the list holds.
  size_t count = gCtrlListMR.count;
  if (count > kivsl::kMaxControllers) {
    KIV_LOG_DEBUG(TAG, "Controller list claims %zu controllers; the list holds %zu.", count,
                  kivsl::kMaxControllers);
    count = kivsl::kMaxControllers;
  }
  gCtrlList.count = static_cast<uint16_t>(count);
  for (size_t i = 0; i < count; ++i) gCtrlList.ctrlId[i] = gCtrlListMR.ctrlId[i];
}

// Turns the position in ctrlIndex into the id the library expects. The list last read by
// getCtrlList comes first, then the one from initialisation, which also serves while the maps are
// empty.
uint32_t kivStoreLibInterface::addressedControllerId() const {
  // A negative index, such as the -1 set by unloadDLL, means no controller is selected; the id is
  // then 0.
  if (ctrlIndex < 0) return 0;
  auto listed = ctrlFullIdMap.find(static_cast<uint32_t>(ctrlIndex));
  if (listed != ctrlFullIdMap.end()) return listed->second;
  if (static_cast<size_t>(ctrlIndex) < kivsl::kMaxControllers) return gCtrlList.ctrlId[ctrlIndex];
  // No such position in any list: an id that names no MegaRAID controller.
  return 0xFFFFFFFFu;
}

// The single way into the library for the commands built here. Before binding and after an unload
// it answers kStatusInitNotDone instead of calling through a null pointer.
uint32_t kivStoreLibInterface::ProcessLibCommandCall(_SL_LIB_CMD_PARAM_T* command) {
  if (ctrlIndex != -1 && kivsl::isMegaRaidId(addressedControllerId()))
    pfnProcessLibCommand = pfnProcessLibCommandMR.load();
  // Loaded once into a local, so the value tested for null is the value called.
  KIV_SL_PROCESS_LIB_COMMAND entry = pfnProcessLibCommand.load();
  if (entry == nullptr) return kivsl::kStatusInitNotDone;
  // The object needs its name: an unnamed temporary would be destroyed before the library call
  // starts.
  const kivVendorCall call("ProcessLibCommand");
  return entry(command);
}

// After success the count is within the array, so callers can index ctrlId with it unchecked.
// After a failure the list is all zero, whatever the library had written into it.
uint32_t kivStoreLibInterface::readControllerList(KIV_SL_CTRL_LIST& list) {
  std::memset(&list, 0, sizeof list);
  _SL_LIB_CMD_PARAM_T command =
      libraryCommand(kivsl::kTypeLibrary, kivsl::kCmdGetCtrlList, &list, sizeof list);
  const uint32_t status = ProcessLibCommandCall(&command);
  if (status != kivsl::kStatusOk) {
    std::memset(&list, 0, sizeof list);
    return status;
  }
  if (list.count > kivsl::kMaxControllers) {
    KIV_LOG_DEBUG(TAG, "Controller list claims %zu controllers; the list holds %zu.",
                  static_cast<size_t>(list.count), kivsl::kMaxControllers);
    list.count = static_cast<uint16_t>(kivsl::kMaxControllers);
  }
  return status;
}

// Both maps are cleared first, so a failed read leaves them empty and the builds that walk
// ctrlIdMap have nothing to do.
std::map<uint32_t, uint32_t> kivStoreLibInterface::getCtrlList() {
  ctrlIdMap.clear();
  ctrlFullIdMap.clear();
  KIV_SL_CTRL_LIST list;
  if (readControllerList(list) != kivsl::kStatusOk) return ctrlIdMap;
  const size_t count = list.count;
  for (uint32_t i = 0; i < count; ++i) {
    // Both maps use the list position as key. The masked number is the key of the caches and the
    // id readers use; the full id in ctrlFullIdMap is the one sent to the library.
    ctrlIdMap[i] = list.ctrlId[i] & kivsl::kControllerNumberMask;
    ctrlFullIdMap[i] = list.ctrlId[i];
  }
  return ctrlIdMap;
}

_SL_LIB_CMD_PARAM_T kivStoreLibInterface::controllerCommand(uint8_t type, uint8_t cmd, void* data,
                                                            uint32_t size) const {
  _SL_LIB_CMD_PARAM_T command = libraryCommand(type, cmd, data, size);
  // The id is fixed when the command is built, so ctrlIndex must be set before this call; changing
  // it afterwards does not redirect the command.
  command.ctrlId = addressedControllerId();
  return command;
}

uint32_t kivStoreLibInterface::getCtrlInfoFunc(_MR_CTRL_INFO* reply) {
  std::memset(reply, 0, sizeof *reply);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeController, kivsl::kCmdCtrlInfo, reply, sizeof *reply);
  return ProcessLibCommandCall(&command);
}

// Two levels of data: the command points to input, and input points to the caller's reply. The
// command therefore carries the size of input, while length is the size of the reply, which must
// have at least that many bytes.
uint32_t kivStoreLibInterface::sendDcmd(uint32_t opcode, uint8_t argument, void* reply,
                                        uint32_t length) {
  std::memset(reply, 0, length);
  KIV_SL_DCMD_INPUT input;
  std::memset(&input, 0, sizeof input);
  input.dataTransferLength = length;
  input.opcode = opcode;
  input.flags = kivsl::kDcmdFlags;
  input.mbox[0] = argument;
  input.pReply = reply;
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypePassThrough, kivsl::kCmdDcmd, &input, sizeof input);
  return ProcessLibCommandCall(&command);
}

uint32_t kivStoreLibInterface::getCtrlSafeID(KIV_MR_SAFE_ID* reply) {
  return sendDcmd(kivsl::kOpcodeSafeId, 0, reply, sizeof *reply);
}

uint32_t kivStoreLibInterface::GetMFCMFG(_MR_MFC_MFG* reply, uint8_t argument) {
  return sendDcmd(kivsl::kOpcodeMfcMfg, argument, reply, sizeof *reply);
}

std::string kivStoreLibInterface::getControllerSerialNo() {
  // An id that is not a MegaRAID one is sent no pass-through command. After that, the safe id
  // command must succeed before the manufacturing data is asked for; only its status is used, not
  // its reply.
  if (!kivsl::isMegaRaidId(addressedControllerId())) return "";
  KIV_MR_SAFE_ID safeId;
  if (getCtrlSafeID(&safeId) != kivsl::kStatusOk) return "";
  _MR_MFC_MFG manufacturing;
  if (GetMFCMFG(&manufacturing, 0) != kivsl::kStatusOk) return "";
  const char* text = manufacturing.serialNumber;
  // The field may fill its whole array without a NUL, so the length is bounded by the array size.
  return std::string(text, strnlen(text, sizeof manufacturing.serialNumber));
}

std::string kivStoreLibInterface::getCtrlPCILoc() {
  KIV_SL_PCI_INFO info;
  std::memset(&info, 0, sizeof info);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeController, kivsl::kCmdCtrlPciInfo, &info, sizeof info);
  if (ProcessLibCommandCall(&command) != kivsl::kStatusOk) return "";
  char text[20];
  // The precisions pad with zeros: segment 0, bus 3, device 0, function 0 give "0000:03:00.0", 12
  // characters and a NUL. Larger values print longer, and snprintf cuts them to the buffer.
  std::snprintf(text, sizeof text, "%.04x:%.02x:%.02x.%.01x", info.segment, info.bus, info.device,
                info.function);
  return text;
}

// Asks the library anew on each call instead of reading the controller cache.
std::string kivStoreLibInterface::getCtrlFWVersion() {
  _MR_CTRL_INFO info;
  if (getCtrlInfoFunc(&info) != kivsl::kStatusOk) return "";
  return std::string(info.firmwareText, strnlen(info.firmwareText, sizeof info.firmwareText));
}

// size must not exceed the reply buffer: that many bytes are cleared and offered to the library.
// The count in the reply is passed on unchecked, so callers must bound it as buildPDInfo does.
uint32_t kivStoreLibInterface::GetPDListFunc(_MR_PD_LIST* reply, uint32_t size) {
  std::memset(reply, 0, size);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeController, kivsl::kCmdCtrlPdList, reply, size);
  uint32_t status = ProcessLibCommandCall(&command);
  if (status == kivsl::kStatusInvalidController)
    KIV_LOG_DEBUG(TAG, "Unable to fetch PD list: Invalid Controller ID");
  else if (status != kivsl::kStatusOk)
    KIV_LOG_DEBUG(TAG, "Unable to fetch PD list");
  return status;
}

uint32_t kivStoreLibInterface::PDInfo(_MR_PD_INFO* reply, uint16_t deviceId) {
  // After a failed read the device type can be 0 too, the value buildPDInfo takes for a disk, so
  // the status must be tested before the fields.
  std::memset(reply, 0, sizeof *reply);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeDrive, kivsl::kCmdPdInfo, reply, sizeof *reply);
  command.pdDeviceId = deviceId;
  return ProcessLibCommandCall(&command);
}

uint32_t kivStoreLibInterface::FirePDInfo(_MR_PD_INFO* reply, uint16_t deviceId) {
  return PDInfo(reply, deviceId);
}

// The target id is meaningful only together with the controller chosen by ctrlIndex.
uint32_t kivStoreLibInterface::FireLDInfo(_MR_LD_INFO* reply, uint8_t targetId) {
  std::memset(reply, 0, sizeof *reply);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeVolume, kivsl::kCmdLdInfo, reply, sizeof *reply);
  command.ldTargetId = targetId;
  return ProcessLibCommandCall(&command);
}

// The first member's block size stands for the whole volume. If that drive reports 4096,
// buildLDInfo counts a volume of 1,000 blocks as 4,096,000 bytes; with no usable answer it counts
// 512 per block.
uint32_t kivStoreLibInterface::GetUserDataBlockSizeOfPdInLD(int targetId) {
  constexpr uint32_t kDefaultBlockSize = 512;
  KIV_SL_LD_MEMBERS members;
  std::memset(&members, 0, sizeof members);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeVolume, kivsl::kCmdLdMembers, &members, sizeof members);
  command.ldTargetId = static_cast<uint8_t>(targetId);
  // Without a member there is no drive to ask: the library's status is no block size, and the
  // zero-filled entry would name whichever drive has device id 0.
  if (ProcessLibCommandCall(&command) != kivsl::kStatusOk || members.count == 0)
    return kDefaultBlockSize;
  _MR_PD_INFO drive;
  PDInfo(&drive, members.deviceId[0]);  // a failed read leaves the zero-filled reply
  return drive.userDataBlockSize != 0 ? drive.userDataBlockSize : kDefaultBlockSize;
}

uint32_t kivStoreLibInterface::GetEnclListFunc(_MR_ENCL_LIST* reply) {
  std::memset(reply, 0, sizeof *reply);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeController, kivsl::kCmdCtrlEnclList, reply, sizeof *reply);
  return ProcessLibCommandCall(&command);
}

// Only sends the exit command. It needs the entry point, so it has to run before forgetLibrary
// clears the pointers.
uint32_t kivStoreLibInterface::UnInitializeLibrary() {
  _SL_LIB_CMD_PARAM_T command = libraryCommand(kivsl::kTypeLibrary, kivsl::kCmdExitLib, nullptr, 0);
  uint32_t status = ProcessLibCommandCall(&command);
  if (status == kivsl::kStatusOk)
    KIV_LOG_DEBUG(TAG, "UnInitializeLibrary successful");
  else
    KIV_LOG_DEBUG(TAG, "UnInitializeLibrary failed");
  return status;
}

namespace {

// After dlclose the entry points point into unmapped memory: they are forgotten with the handle,
// so a later use either binds the library again or fails, instead of jumping there.
void forgetLibrary() {
  // Called with the bind lock held, so no thread can bind the library halfway through.
  // doNotRetryLibLoad is left alone, which lets kivStoreInit load the library again.
  libraryHandle().reset();
  dllInstanceMR = nullptr;
  kivStoreLibInterface::libMRPresent = 0;
  kivStoreLibInterface::pfnProcessLibCommand = nullptr;
  kivStoreLibInterface::pfnProcessLibCommandMR = nullptr;
  kivStoreLibInterface::initializeMRsuccessful = 0;
}

}  // namespace

void kivStoreLibInterface::unloadDLL(int libraryType) {
  // The selection is dropped even when the next line returns without unloading anything.
  ctrlIndex = -1;
  if (libMRPresent.load() == 0 || (libraryType != 0 && libraryType != 255)) return;
  std::lock_guard<std::mutex> guard(bindLock());
  KIV_LOG_DEBUG(TAG, "UnInitializing library for MegaRAID SAS Controller.");
  // If the entry point was never found this is null; the exit command then fails with
  // kStatusInitNotDone, and the library is still closed below.
  pfnProcessLibCommand = pfnProcessLibCommandMR.load();
  if (UnInitializeLibrary() != kivsl::kStatusOk)
    KIV_LOG_DEBUG(TAG, "ExitLib failed for MegaRAID SAS Controller");
  forgetLibrary();
}

void kivStoreLibInterface::unloadDLLs() {
  // forgetLibrary sets this flag to 0, so a repeated call returns here. Unlike unloadDLL, this
  // function leaves ctrlIndex as it is.
  if (libMRPresent.load() == 0) return;
  std::lock_guard<std::mutex> guard(bindLock());
  KIV_LOG_DEBUG(TAG, "UnInitializing library for MegaRAID SAS Controller.");
  pfnProcessLibCommand = pfnProcessLibCommandMR.load();
  if (UnInitializeLibrary() != kivsl::kStatusOk)
    KIV_LOG_ERROR(TAG, "ExitLib failed for MegaRAID SAS Controller!");
  // Runs whatever the exit command returned, so a failed exit is logged but does not keep the
  // library loaded.
  forgetLibrary();
}
