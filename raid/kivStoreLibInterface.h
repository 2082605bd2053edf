#pragma once
// The MegaRAID storage library binding and its inventory cache.
//
// kivStoreLibInterface loads libstorelib.so once (by bare name), binds its one entry point
// ProcessLibCommand, initialises it and sends every storage-library command of the system as one
// 40-byte command block (kivStoreLibLayout.h). Over the per-controller read commands it keeps the
// MegaRAID inventory as plain records: one CTRL_INFO per controller, and per controller id a list
// of PD_INFO (drives) and of LD_INFO (volumes), each cache with a current and a previous copy.
//
// Threads: builds (cacheBuild) run on the storage manager's thread and on the library's event
// thread; they are serialised by cache_lock, held for the whole build. Readers never wait for a
// build longer than the reader wait (about six seconds): they then get the previous copy, which a
// build replaces only at its start and only under prevLock, so a reader that falls back never
// meets a copy being replaced. Every reader gets its own copy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kivStoreLibLayout.h"

// One controller.
struct CTRL_INFO {
  std::string firmwareVersion;  // empty when the controller information failed
  uint32_t controllerId = 0;    // low 24 bits of the library's controller id
  std::string serialNumber;     // empty when it cannot be read
  uint32_t boardID = 0;         // subsystem device id << 16 | subsystem vendor id
  uint32_t chipsetID = 0;       // PCI device id << 16 | PCI vendor id
  std::string interfaceType;    // "SAS/SATA"
  std::string pciLocation;      // "%04x:%02x:%02x.%x"; empty when the controller information failed
};

// One drive.
struct PD_INFO {
  std::string serialNumber;  // white space removed
  std::string model;         // white space removed
  uint64_t capacity = 0;     // bytes
  std::string interfaceType;
  std::string mediaType;  // "SSD" or "HDD"
  std::string revision;   // white space kept
  int32_t slotNumber = 0;
  std::string state;
  int32_t health = 0;     // 1 OK, 2 Warning, 3 Unknown, 4 Critical
  uint32_t deviceId = 0;  // the library's device id
  std::string vendor;     // white space removed
};

// One volume.
struct LD_INFO {
  uint32_t targetId = 0;
  std::string durableName;  // 32 lower-case hexadecimal digits
  std::string raidLevel;
  uint64_t capacity = 0;  // bytes, a whole number of MiB
  std::string state;
  int32_t health = 0;
  std::vector<std::string> memberSerials;  // serial numbers of the member drives, in member order
};

// Storage-library health codes.
enum KIV_SL_HEALTH : uint32_t {
  KIV_SL_HEALTH_OK = 1,
  KIV_SL_HEALTH_WARNING = 2,
  KIV_SL_HEALTH_UNKNOWN = 3,
  KIV_SL_HEALTH_CRITICAL = 4,
};

class kivStoreLibInterface {
 public:
  // The process-wide object, created on first use and never freed.
  static kivStoreLibInterface* getInstance();

  // ---- Binding ----

  // 1 when the library is bound, initialised and usable, 0 when not. The first call loads the
  // library; a failed load is not retried; a library without the entry point is loaded and looked
  // up again at each call. Once bound, later calls return at once: 1, or 0 when the initialise
  // command failed (it is not repeated).
  uint32_t kivStoreInit();
  // Sends one command block to the library: the library's status, or kStatusInitNotDone when no
  // entry point is bound.
  uint32_t ProcessLibCommandCall(_SL_LIB_CMD_PARAM_T* command);
  // The initialise command into gCtrlListMR.
  uint32_t InitializeLibraryMR();
  // gCtrlList := gCtrlListMR (count and ids, at most the list's 64 entries).
  void mergeControllerLists();
  // Refills ctrlIdMap (position -> controller id, low 24 bits) from the controller-list command and
  // returns a copy; empty when the command fails.
  std::map<uint32_t, uint32_t> getCtrlList();
  // The controller-list command into `list`, its count cut to the ids the list holds: the library's
  // status (the list empty when it failed). Touches no member.
  uint32_t readControllerList(KIV_SL_CTRL_LIST& list);

  // Per-controller commands: they address the controller at position ctrlIndex of the controller
  // list read by the last controller build (the list of the binding call before any build).
  uint32_t getCtrlInfoFunc(_MR_CTRL_INFO* reply);
  std::string getControllerSerialNo();
  uint32_t getCtrlSafeID(KIV_MR_SAFE_ID* reply);
  uint32_t GetMFCMFG(_MR_MFC_MFG* reply, uint8_t argument);
  std::string getCtrlPCILoc();
  std::string getCtrlFWVersion();
  uint32_t GetPDListFunc(_MR_PD_LIST* reply, uint32_t size);
  uint32_t PDInfo(_MR_PD_INFO* reply, uint16_t deviceId);
  uint32_t FirePDInfo(_MR_PD_INFO* reply, uint16_t deviceId);
  uint32_t FireLDInfo(_MR_LD_INFO* reply, uint8_t targetId);
  // Block size in bytes of the volume's first member drive: 512 when the drive reports 0, and also
  // when the volume's members cannot be read or it has none.
  uint32_t GetUserDataBlockSizeOfPdInLD(int targetId);
  uint32_t GetEnclListFunc(_MR_ENCL_LIST* reply);

  // Unloading: nothing in the system calls these; the library stays loaded until the process ends.
  uint32_t UnInitializeLibrary();
  void unloadDLL(int libraryType);
  void unloadDLLs();

  // The SIGCHLD handler installed at the first load attempt; it does nothing.
  static void sighdlr(int signalNumber);

  // ---- Inventory cache ----

  // Rebuilds the caches that the category names: "All" or "ALL_EVENT" all three, "PD_EVENT" the
  // drives, "LD_EVENT" the volumes, "CTRL_EVENT" the controllers, anything else nothing (exact,
  // case-sensitive). Nothing at all before the library is initialised.
  void cacheBuild(std::string category);

  // True when cache_lock is now held by the caller, who must then call releaseLock(); false after
  // the reader wait, with a warning.
  bool takeLock();
  void releaseLock();

  // Readers: copies of the current cache, or of the previous one when a build holds the lock past
  // the reader wait.
  std::vector<CTRL_INFO> getControllerCollection();
  // The controller's record; controllerId 0xFFFFFFFF with empty texts and zero ids when not cached.
  CTRL_INFO getControllerInventory(uint32_t controllerId);
  std::vector<PD_INFO> getPDInventoryForCtrl(uint32_t controllerId);
  std::vector<LD_INFO> getLDInventoryForCtrl(uint32_t controllerId);
  // The controllerId of the first record with this serial number, 0xFFFFFFFF when none.
  uint32_t getControllerID(std::string serialNumber);

  // Serial numbers of the volume's member drives found in the current drive cache of the controller
  // at ctrlIndex; empty when the members cannot be read. Called by the volume build.
  std::vector<std::string> getPDInLD(uint8_t targetId);

  // Texts and health codes of the library's states and RAID levels.
  static uint32_t getHealth(uint16_t firmwareState);
  static uint32_t getLDHealth(uint16_t volumeState);
  static std::string getFWStateString(uint16_t firmwareState);
  static std::string getLDStateString(uint16_t volumeState);
  static std::string getRAIDLevelString(uint8_t primary, uint8_t qualifier, uint8_t secondary,
                                        uint8_t spanDepth);

  // How long a reader waits for a running build before it takes the previous copy (six seconds);
  // tests shorten it.
  static void setReaderWait(std::chrono::milliseconds wait);

  // ---- Data ----

  // Event registration in force and the last successful registration's output (the event
  // registration's own object uses them).
  uint32_t registered = 0;
  uint8_t registrationReply[sizeof(_SL_REG_AEN_OUTPUT_T)] = {};
  // Position in the controller list of the controller that the next per-controller command
  // addresses; -1 for none. Moved only by the builds, under cache_lock.
  int32_t ctrlIndex = 0;

  std::map<uint32_t, std::vector<PD_INFO>> pdInfoCache, prevPdInfoCache;
  std::map<uint32_t, std::vector<LD_INFO>> ldInfoCache, prevLdInfoCache;
  std::vector<CTRL_INFO> ctrlInfoCache, prevCtrlInfoCache;
  // Position in the library's controller list -> controller id (low 24 bits); refilled by
  // getCtrlList.
  std::map<uint32_t, uint32_t> ctrlIdMap;
  // The full 32-bit ids of that same list, by position: a controller added after the binding call
  // is addressed by its own id, not by what stands at its position in gCtrlList.
  std::map<uint32_t, uint32_t> ctrlFullIdMap;

  static kivStoreLibInterface* objInstance;
  static std::atomic<KIV_SL_PROCESS_LIB_COMMAND> pfnProcessLibCommandMR;
  static std::atomic<KIV_SL_PROCESS_LIB_COMMAND> pfnProcessLibCommand;
  static std::atomic<uint32_t> libMRPresent;
  static bool doNotRetryLibLoad;
  static std::atomic<uint32_t> initializeMRsuccessful;
  static KIV_SL_CTRL_LIST gCtrlListMR;
  static KIV_SL_CTRL_LIST gCtrlList;

  static std::mutex cache_lock;
  // Guards the previous copies: taken by a build while it replaces them (under cache_lock) and by a
  // reader that falls back to them.
  static std::mutex prevLock;
  static const std::map<uint8_t, std::string> BASIC_RAID_TYPES;
  static const std::map<uint8_t, std::string> HYBRID_RAID_TYPES;

 protected:
  kivStoreLibInterface() = default;
  ~kivStoreLibInterface() = default;
  kivStoreLibInterface(const kivStoreLibInterface&) = delete;
  kivStoreLibInterface& operator=(const kivStoreLibInterface&) = delete;

  // The three builds, called only by cacheBuild under cache_lock.
  void buildControllerInfo();
  void buildPDInfo();
  void buildLDInfo();

  // The full id of the controller at ctrlIndex (see ctrlFullIdMap).
  uint32_t addressedControllerId() const;
  // A zero-filled command block addressed to the controller at ctrlIndex.
  _SL_LIB_CMD_PARAM_T controllerCommand(uint8_t type, uint8_t cmd, void* data, uint32_t size) const;
  uint32_t sendDcmd(uint32_t opcode, uint8_t argument, void* reply, uint32_t length);
};

// The library handle that dlopen returned (null until loaded); the library stays loaded.
extern void* dllInstanceMR;
