// The storage library inventory cache: controller, drive and volume records built from the
// library's replies, with a current and a previous copy of each cache.
#include <algorithm>
#include <cstring>
#include <thread>

#include "kivLogFormat.h"
#include "kivStoreLibInterface.h"

namespace {

constexpr const char* TAG = "LSI_INTERF";
// The layout is the one buildControllerInfo gives chipsetID: PCI device id in the high half,
// vendor id in the low half. Device 0x005D with vendor 0x1000 gives 0x005D1000.
constexpr uint32_t kMegaRaidChipset = 0x005D1000;
// Stands for "no such controller" in the results of getControllerInventory and getControllerID, so
// callers must compare with it before they use the id.
constexpr uint32_t kNotCached = 0xFFFFFFFFu;

// Atomic because setReaderWait may run while readers wait. takeLock loads it once per call, so a
// new value applies from the next read on.
std::atomic<long long> gReaderWaitMs{6000};

// A text field of a reply: up to its first NUL, never past the field.
std::string fieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

bool isWhiteSpace(char c) {
  // The six characters are compared directly, so the result does not depend on the locale and a
  // negative char needs no cast, as it would with isspace.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Every white-space character removed, inside the text as well as at its ends.
std::string withoutWhiteSpace(const char* field, size_t size) {
  // A field holding "AB 12  " comes out as "AB12"; a field without a NUL is read to its full size.
  std::string out;
  size_t length = strnlen(field, size);
  out.reserve(length);
  for (size_t i = 0; i < length; ++i)
    if (!isWhiteSpace(field[i])) out += field[i];
  return out;
}

// Block counts and sizes come from the library: a product that does not fit saturates.
uint64_t bytesOf(uint64_t blocks, uint64_t blockSize) {
  uint64_t bytes;
  // For example, 2^40 blocks of 2^24 bytes make 2^64, one more than 64 bits hold, so the result is
  // UINT64_MAX instead of a wrapped 0.
  if (__builtin_mul_overflow(blocks, blockSize, &bytes)) return UINT64_MAX;
  return bytes;
}

// driveRecord passes the upper four bits of the interface byte: 0x20 >> 4 is 2, which gives "SAS".
// Zero and values above 4 give "Unknown".
std::string interfaceText(uint8_t value) {
  switch (value) {
    case 1: return "Prallel SCSI";
    case 2: return "SAS";
    case 3: return "SATA";
    case 4: return "FC";
    default: return "Unknown";
  }
}

// Two lower-case digits per byte, high half first, so 0x0A becomes "0a". Zero bytes are written
// too, which keeps the text at exactly twice the size of the field.
std::string durableNameText(const uint8_t* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// Turns one drive reply into a cache record. The device id is the one the caller asked for, not
// one read from the reply; getPDInLD later matches volume members against it.
PD_INFO driveRecord(const _MR_PD_INFO& info, uint32_t deviceId) {
  PD_INFO drive;
  drive.serialNumber = withoutWhiteSpace(info.serialNumber, sizeof info.serialNumber);
  drive.model = withoutWhiteSpace(info.productId, sizeof info.productId);
  drive.capacity = bytesOf(info.rawSize, info.userDataBlockSize);
  drive.interfaceType = interfaceText(info.interfaceByte >> 4);
  drive.mediaType = info.mediaType != 0 ? "SSD" : "HDD";
  // The revision keeps its inner and trailing spaces, unlike serial number, model and vendor.
  drive.revision = fieldText(info.productRevision, sizeof info.productRevision);
  drive.slotNumber = info.slotNumber;
  drive.state = kivStoreLibInterface::getFWStateString(info.fwState);
  drive.health = static_cast<int32_t>(kivStoreLibInterface::getHealth(info.fwState));
  drive.deviceId = deviceId;
  drive.vendor = withoutWhiteSpace(info.vendorId, sizeof info.vendorId);
  return drive;
}

}  // namespace

// cache_lock covers the current caches and is held for a whole build, library calls included.
// prevLock covers the previous copies and is held only while one is moved or copied. A build takes
// prevLock while it holds cache_lock, so code that holds prevLock must not wait for cache_lock.
std::mutex kivStoreLibInterface::cache_lock;
std::mutex kivStoreLibInterface::prevLock;
const std::map<uint8_t, std::string> kivStoreLibInterface::BASIC_RAID_TYPES = {
    {0, "RAID0"}, {1, "RAID1"}, {3, "RAID3"}, {5, "RAID5"},
    {6, "RAID6"}, {15, "SingleDisk"}, {17, "PRL11"}};
const std::map<uint8_t, std::string> kivStoreLibInterface::HYBRID_RAID_TYPES = {
    {0, "RAID00"}, {1, "RAID10"}, {5, "RAID50"}, {6, "RAID60"}, {17, "PRL11 with Spanning"}};

// With zero or a negative wait a reader tries the lock once and then turns to the previous copy.
void kivStoreLibInterface::setReaderWait(std::chrono::milliseconds wait) {
  gReaderWaitMs = wait.count();
}

// ---- States and RAID levels ----

uint32_t kivStoreLibInterface::getHealth(uint16_t firmwareState) {
  // A rebuilding drive (20) counts as healthy here, while getFWStateString still names it
  // "Rebuild". Both switches list the same states, so a state added to one belongs in the other
  // too.
  switch (firmwareState) {
    case 0: case 2: case 24: case 32: case 64: case 20: return KIV_SL_HEALTH_OK;
    case 1: case 16: case 17: return KIV_SL_HEALTH_CRITICAL;
    default: return KIV_SL_HEALTH_UNKNOWN;
  }
}

std::string kivStoreLibInterface::getFWStateString(uint16_t firmwareState) {
  switch (firmwareState) {
    case 0: case 2: case 24: case 32: case 64: return "Online";
    case 20: return "Rebuild";
    case 1: return "Unconfigured bad";
    case 16: return "Offline";
    case 17: return "Failed";
    default: return "Unknown";
  }
}

// Both degraded states are warnings; only an offline volume is critical. A value above 3 has
// unknown health here and the text "Undefined" in getLDStateString.
uint32_t kivStoreLibInterface::getLDHealth(uint16_t volumeState) {
  switch (volumeState) {
    case 0: return KIV_SL_HEALTH_CRITICAL;
    case 1: case 2: return KIV_SL_HEALTH_WARNING;
    case 3: return KIV_SL_HEALTH_OK;
    default: return KIV_SL_HEALTH_UNKNOWN;
  }
}

std::string kivStoreLibInterface::getLDStateString(uint16_t volumeState) {
  switch (volumeState) {
    case 0: return "Offline";
    case 1: return "Partially degraded";
    case 2: return "Degraded";
    case 3: return "Optimal";
    default: return "Undefined";
  }
}

std::string kivStoreLibInterface::getRAIDLevelString(uint8_t primary, uint8_t /*qualifier*/,
                                                     uint8_t secondary, uint8_t spanDepth) {
  // The order of the tests decides: an unknown primary level gives an empty text whatever the
  // other values are, and secondary level 3 wins over the span depth. Primary 5 gives "RAID5" at
  // depth 0 or 1 and "RAID50" at depth 2.
  auto basic = BASIC_RAID_TYPES.find(primary);
  if (basic == BASIC_RAID_TYPES.end()) return "";
  if (secondary == 3) return "SRL 3";
  if (spanDepth <= 1) return basic->second;
  // Spanned: RAID00, RAID10, RAID50, RAID60 and spanned PRL11 have a name; spanned RAID3 and
  // single disks have none.
  auto hybrid = HYBRID_RAID_TYPES.find(primary);
  return hybrid != HYBRID_RAID_TYPES.end() ? hybrid->second : "";
}

// ---- Builds ----

void kivStoreLibInterface::cacheBuild(std::string category) {
  KIV_LOG_DEBUG(TAG, "kivStoreLibInterface::cacheBuild()");
  // A build empties the current caches before it asks the library, so without an initialised
  // library it would only throw away the records already there.
  if (initializeMRsuccessful.load() == 0) {
    KIV_LOG_DEBUG(TAG, "MR library was not initialized hence cancelling cache build");
    return;
  }
  {
    // Held until the last chosen build is done, so a reader that gets the lock never sees a
    // half-filled cache. It also keeps two builds from changing ctrlIndex and the id maps under
    // each other.
    std::lock_guard<std::mutex> guard(cache_lock);
    if (category == "All" || category == "ALL_EVENT") {
      // The order matters: the controller build fills ctrlIdMap, which the other two walk, and the
      // volume build takes member serial numbers from the drive cache. An event for drives or
      // volumes alone works with the map left by the last controller build.
      buildControllerInfo();
      buildPDInfo();
      buildLDInfo();
    } else if (category == "PD_EVENT") {
      buildPDInfo();
    } else if (category == "LD_EVENT") {
      buildLDInfo();
    } else if (category == "CTRL_EVENT") {
      buildControllerInfo();
    }
  }
  KIV_LOG_DEBUG(TAG, "kivStoreLibInterface::cacheBuild() complete");
}

void kivStoreLibInterface::buildControllerInfo() {
  // An empty controller build keeps the older previous copy.
  if (!ctrlInfoCache.empty()) {
    std::lock_guard<std::mutex> guard(prevLock);
    prevCtrlInfoCache = std::move(ctrlInfoCache);
  }
  // A moved-from vector is valid but its content is unspecified; clearing it makes the start of
  // the build certain.
  ctrlInfoCache.clear();
  getCtrlList();
  KIV_LOG_DEBUG(TAG, "Total controllers found: %zu", ctrlIdMap.size());
  for (const auto& entry : ctrlIdMap) {
    // ctrlIndex is the position in the library's list, not a controller id. The commands below are
    // addressed through it, so it must be set before the first of them.
    ctrlIndex = static_cast<int32_t>(entry.first);
    CTRL_INFO record;
    record.controllerId = entry.second;
    record.serialNumber = getControllerSerialNo();
    record.interfaceType = "SAS/SATA";
    _MR_CTRL_INFO info;
    if (getCtrlInfoFunc(&info) != kivsl::kStatusOk) {
      // A controller that does not answer stays in the cache with its id, serial number and
      // interface type only.
      ctrlInfoCache.push_back(std::move(record));
      continue;
    }
    record.firmwareVersion = fieldText(info.firmwareText, sizeof info.firmwareText);
    record.chipsetID = static_cast<uint32_t>(info.pciDeviceId) << 16 | info.pciVendorId;
    if (record.chipsetID != kMegaRaidChipset) {
      KIV_LOG_INFO(TAG,
                   "Skipping the controller as vendorID is incorrect.vendorID= \t\t\t\t   "
                   "0x%X,chipsetID= 0x%08X",
                   info.pciVendorId, record.chipsetID);
      // The controller gets no record, but its position stays in ctrlIdMap, so the drive and
      // volume builds still read it.
      continue;
    }
    record.boardID = static_cast<uint32_t>(info.pciSubDeviceId) << 16 | info.pciSubVendorId;
    record.pciLocation = getCtrlPCILoc();
    ctrlInfoCache.push_back(std::move(record));
  }
}

void kivStoreLibInterface::buildPDInfo() {
  {
    // The lock covers just the move, so a reader of the previous copy does not wait for the
    // library calls that follow.
    std::lock_guard<std::mutex> guard(prevLock);
    prevPdInfoCache = std::move(pdInfoCache);
  }
  pdInfoCache.clear();
  _MR_PD_LIST list;
  _MR_PD_INFO info;
  for (const auto& entry : ctrlIdMap) {
    ctrlIndex = static_cast<int32_t>(entry.first);
    std::vector<PD_INFO> drives;
    // If the list cannot be read, the controller still gets an entry, with no drives in it.
    if (GetPDListFunc(&list, sizeof list) == kivsl::kStatusOk) {
      // The count comes from the library: never more entries than the list holds.
      uint32_t count = list.count;
      if (count > kivsl::kMaxDrives) count = kivsl::kMaxDrives;
      KIV_LOG_DEBUG(TAG, "Number of PD found %d", static_cast<int>(count));
      drives.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        uint16_t deviceId = list.addr[i].deviceId;
        // Only direct-access disks are recorded (not enclosures).
        if (PDInfo(&info, deviceId) != kivsl::kStatusOk || info.scsiDevType != 0) continue;
        drives.push_back(driveRecord(info, deviceId));
      }
    }
    // The key is the masked controller number, the same value as controllerId in the controller
    // record, so readers can pass that id straight on.
    pdInfoCache[entry.second] = std::move(drives);
  }
}

void kivStoreLibInterface::buildLDInfo() {
  {
    std::lock_guard<std::mutex> guard(prevLock);
    prevLdInfoCache = std::move(ldInfoCache);
  }
  ldInfoCache.clear();
  KIV_LOG_DEBUG(TAG, "Entering buildLDInfo");
  KIV_SL_LD_LIST list;
  _MR_LD_INFO info;
  for (const auto& entry : ctrlIdMap) {
    ctrlIndex = static_cast<int32_t>(entry.first);
    std::memset(&list, 0, sizeof list);
    _SL_LIB_CMD_PARAM_T command =
        controllerCommand(kivsl::kTypeController, kivsl::kCmdCtrlLdList, &list, sizeof list);
    // A controller whose volumes cannot be read gets no entry; the controllers after it are
    // still read.
    if (ProcessLibCommandCall(&command) != kivsl::kStatusOk) {
      KIV_LOG_ERROR(TAG, "An Error occurred in gathering list of logical drives from storelib library");
      continue;
    }
    uint32_t count = list.count;
    if (count > kivsl::kMaxVolumes) count = kivsl::kMaxVolumes;
    KIV_LOG_DEBUG(TAG, "# of Logical Drives : %d", static_cast<int>(count));
    std::vector<LD_INFO> volumes;
    volumes.reserve(count);
    bool failed = false;
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t targetId = list.ld[j].targetId;
      uint32_t status = FireLDInfo(&info, targetId);
      if (status != kivsl::kStatusOk) {
        KIV_LOG_WARNING(TAG,
                        "CtrlId [%d]: FireLDInfo failed: (rval=[0x%x], targetId=[0x%x], i=[%u], "
                        "LD count=[%u])",
                        static_cast<int>(addressedControllerId()), status, targetId, j, count);
        failed = true;
        // One unreadable volume ends the loop and drops this controller's whole list, so a
        // shortened list is never stored as if it were complete.
        break;
      }
      LD_INFO volume;
      volume.targetId = info.targetId;
      volume.durableName = durableNameText(info.durableName, sizeof info.durableName);
      volume.raidLevel = getRAIDLevelString(info.primaryRaidLevel, info.raidLevelQualifier,
                                            info.secondaryRaidLevel, info.spanDepth);
      // Whole MiB, in 64 bits: a volume of 2 PiB or more keeps its size.
      uint64_t bytes = bytesOf(info.size, GetUserDataBlockSizeOfPdInLD(targetId));
      // The shifts clear the low 20 bits: 1,572,864 bytes (1.5 MiB) become 1,048,576.
      volume.capacity = (bytes >> 20) << 20;
      volume.state = getLDStateString(info.state);
      volume.health = static_cast<int32_t>(getLDHealth(info.state));
      volume.memberSerials = getPDInLD(targetId);
      volumes.push_back(std::move(volume));
    }
    if (!failed) ldInfoCache[entry.second] = std::move(volumes);
  }
}

// Joins the library's member list with the drive cache of the addressed controller. It needs
// ctrlIndex set and the drive cache built, and runs under the cache_lock that the build holds. A
// failed command or missing entry gives an empty list.
std::vector<std::string> kivStoreLibInterface::getPDInLD(uint8_t targetId) {
  std::vector<std::string> serials;
  KIV_SL_LD_MEMBERS members;
  std::memset(&members, 0, sizeof members);
  _SL_LIB_CMD_PARAM_T command =
      controllerCommand(kivsl::kTypeVolume, kivsl::kCmdLdMembers, &members, sizeof members);
  command.ldTargetId = targetId;
  if (ProcessLibCommandCall(&command) != kivsl::kStatusOk) return serials;
  auto position = ctrlIdMap.find(static_cast<uint32_t>(ctrlIndex));
  if (position == ctrlIdMap.end()) return serials;
  auto cached = pdInfoCache.find(position->second);
  if (cached == pdInfoCache.end()) return serials;
  const std::vector<PD_INFO>& drives = cached->second;
  uint32_t count = members.count;
  if (count > kivsl::kMaxMembers) count = kivsl::kMaxMembers;
  for (uint32_t i = 0; i < count; ++i) {
    // A member without a cached drive is passed over, so the result can be shorter than the member
    // count. The order is that of the library's list.
    for (const PD_INFO& drive : drives) {
      if (drive.deviceId == members.deviceId[i]) {
        serials.push_back(drive.serialNumber);
        break;
      }
    }
  }
  return serials;
}

// ---- Readers ----

// A reader tries the lock again at short intervals until the reader wait has passed, so it gets
// the new copy soon after a build ends and the previous one only when the build outlasts the wait.
bool kivStoreLibInterface::takeLock() {
  constexpr auto kRetry = std::chrono::milliseconds(20);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(gReaderWaitMs.load());
  while (!cache_lock.try_lock()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      KIV_LOG_WARNING(TAG, "Failed to acquire lock.");
      return false;
    }
    // The last sleep is cut to the time left: 5,990 ms into a wait of 6,000 ms it lasts 10 ms, and
    // the lock is then tried once more before giving up.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
  }
  return true;
}

// Call it only after takeLock returned true, and on the same thread: unlocking a std::mutex the
// thread does not own is undefined behaviour.
void kivStoreLibInterface::releaseLock() { cache_lock.unlock(); }

std::vector<CTRL_INFO> kivStoreLibInterface::getControllerCollection() {
  if (takeLock()) {
    // The copy is made under the lock and returned by value, so a later build cannot change what
    // the caller holds.
    std::vector<CTRL_INFO> copy = ctrlInfoCache;
    releaseLock();
    return copy;
  }
  // cache_lock is not held here, so waiting for prevLock cannot deadlock with a build that holds
  // both.
  std::lock_guard<std::mutex> guard(prevLock);
  return prevCtrlInfoCache;
}

namespace {

// The first match wins. Without one, the result is a default record whose id is kNotCached.
CTRL_INFO findController(const std::vector<CTRL_INFO>& records, uint32_t controllerId) {
  for (const CTRL_INFO& record : records)
    if (record.controllerId == controllerId) return record;
  CTRL_INFO none;
  none.controllerId = kNotCached;
  return none;
}

template <typename Record>
std::vector<Record> findLists(const std::map<uint32_t, std::vector<Record>>& cache,
                              uint32_t controllerId) {
  // A plain find adds no entry for an unknown id. Callers cannot tell a controller without an
  // entry from one with an empty list.
  auto found = cache.find(controllerId);
  return found != cache.end() ? found->second : std::vector<Record>();
}

}  // namespace

CTRL_INFO kivStoreLibInterface::getControllerInventory(uint32_t controllerId) {
  if (takeLock()) {
    CTRL_INFO record = findController(ctrlInfoCache, controllerId);
    releaseLock();
    return record;
  }
  std::lock_guard<std::mutex> guard(prevLock);
  return findController(prevCtrlInfoCache, controllerId);
}

std::vector<PD_INFO> kivStoreLibInterface::getPDInventoryForCtrl(uint32_t controllerId) {
  if (takeLock()) {
    std::vector<PD_INFO> drives = findLists(pdInfoCache, controllerId);
    releaseLock();
    return drives;
  }
  std::lock_guard<std::mutex> guard(prevLock);
  return findLists(prevPdInfoCache, controllerId);
}

std::vector<LD_INFO> kivStoreLibInterface::getLDInventoryForCtrl(uint32_t controllerId) {
  if (takeLock()) {
    std::vector<LD_INFO> volumes = findLists(ldInfoCache, controllerId);
    releaseLock();
    return volumes;
  }
  std::lock_guard<std::mutex> guard(prevLock);
  return findLists(prevLdInfoCache, controllerId);
}

uint32_t kivStoreLibInterface::getControllerID(std::string serialNumber) {
  // The loop walks a copy, so no lock is held during the comparison.
  for (const CTRL_INFO& record : getControllerCollection())
    if (record.serialNumber == serialNumber) return record.controllerId;
  return kNotCached;
}
