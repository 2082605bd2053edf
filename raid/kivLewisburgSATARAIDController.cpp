// The Intel chipset SATA RAID controller: its claim and registration, the firmware version from the
// platform listing of mdadm, the port order and cut, drive slots from ATA port numbers and the
// controller event texts. (Drive list reconciliation: kivLewisburgSATARAIDSync.cpp.)
#include "kivLewisburgSATARAIDController.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kivCommand.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivStorageControllerFactory.h"
#include "kivStorageModels.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "STOR_LB";
const char* const kClassName = "kivLewisburgSATARAIDController";

const char* const kJQ = "1590PID09090001";
const char* const kWUTA2 = "1590PID08080102";
const char* const kWUTA1 = "1590PID08080101";

const char* const kVersionMarker = "Version : ";
const char* const kControllerMarker = "Controller : ";
constexpr size_t kMaxPlatformEntries = 10;

enum class Family { JQ, WUTA, Unknown };

Family platformFamily() {
  const std::string family = kivUtils().getPlatformFamily();
  if (family == kJQ) return Family::JQ;
  if (family == kWUTA2 || family == kWUTA1) return Family::WUTA;
  return Family::Unknown;
}

// Logged once per process: the flag is set by the first look that finds the platform unknown,
// whether or not the level lets the warning through.
std::atomic<bool> gUnknownPlatformWarned{false};

// ---- The mdadm platform listing, once per process ----

struct PlatformCache {
  std::string output;  // the listing's marker lines, as the filter passed them on
  bool parsed = false;
  std::vector<kivMdadmPlatformEntry> entries;
};

std::mutex gPlatformMutex;

PlatformCache& platformCache() {
  static PlatformCache cache;
  return cache;
}

bool usableProgram(const std::string& path) {
  return ::access(kivpath::rooted(path).c_str(), R_OK | X_OK) == 0;
}

// The output lines that hold either marker, each with its newline: what the listing says about
// versions and controllers, and nothing else (mdadm also lists disks, whose names it does not
// choose).
std::string markerLines(const std::string& output) {
  return kivUtils::keptLines(output, [](const std::string& line) {
    return line.find(kVersionMarker) != std::string::npos ||
           line.find(kControllerMarker) != std::string::npos;
  });
}

// Runs mdadm when the cache has no answer yet. Called with gPlatformMutex held.
void fillPlatformCache(PlatformCache& cache) {
  std::string program;
  if (usableProgram(kivpath::kMdadm))
    program = kivpath::kMdadm;
  else if (usableProgram(kivpath::kMdadmSbin))
    program = kivpath::kMdadmSbin;
  if (program.empty()) {
    KIV_LOG_DEBUG(kTag, "Unable to find mdadm at standard locations.");
    cache.parsed = true;  // not looked for again
    return;
  }
  // The program and its option as an argument list; the listing is filtered here, not by a shell.
  kivcmd::Options options;
  options.timeoutMs = 60000;
  options.maxOutput = 1024 * 1024;
  const kivcmd::Result result =
      kivcmd::runCommand({kivpath::rooted(program), "--detail-platform"}, options);
  if (!result.started) {
    const std::string command = program + " --detail-platform";
    KIV_LOG_ERROR(kTag, "Could not start %s: %d", command.c_str(), result.error);
    return;  // tried again at the next look-up
  }
  // What it printed is the answer, whatever its exit status: the listing speaks for itself.
  cache.output += markerLines(result.output);
  KIV_LOG_DEBUG(kTag, "mdadm output:\n%s\n", cache.output.c_str());
  cache.entries = parseMdadmDetailPlatform(cache.output, kMaxPlatformEntries);
  cache.parsed = true;
}

}  // namespace

std::vector<kivMdadmPlatformEntry> parseMdadmDetailPlatform(const std::string& output,
                                                            size_t maxEntries) {
  std::vector<kivMdadmPlatformEntry> entries;
  bool pending = false;
  std::string version;
  size_t start = 0;
  while (start < output.size() && entries.size() < maxEntries) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (!pending) {
      const size_t at = line.find(kVersionMarker);
      if (at == std::string::npos) continue;
      version = line.substr(at + std::strlen(kVersionMarker));
      pending = true;
    } else {
      const size_t at = line.find(kControllerMarker);
      if (at == std::string::npos) continue;
      entries.push_back({line.substr(at + std::strlen(kControllerMarker)), version});
      pending = false;
    }
  }
  return entries;
}

const char* getMdadmPlatformFirmwareVersion(const std::string& pciLocation) {
  std::lock_guard<std::mutex> lock(gPlatformMutex);
  PlatformCache& cache = platformCache();
  if (!cache.parsed) fillPlatformCache(cache);
  if (pciLocation.empty()) return nullptr;
  for (const kivMdadmPlatformEntry& entry : cache.entries)
    if (entry.controller.find(pciLocation) != std::string::npos) return entry.version.c_str();
  return nullptr;
}

// ---- Registration ----

namespace {

const _KIV_STORAGE_CONTROLLER_CLASS_METADATA kClassMetadata{
    kClassName, &kivLewisburgSATARAIDController::claimDevice,
    &kivLewisburgSATARAIDController::refreshVendorInterfaceCache};
const kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA> kClassRegistration(kClassMetadata);

}  // namespace

// ---- The class ----

kivLewisburgSATARAIDController::kivLewisburgSATARAIDController() = default;
kivLewisburgSATARAIDController::~kivLewisburgSATARAIDController() = default;

bool kivLewisburgSATARAIDController::claimDevice(unsigned int chipsetID, unsigned int boardID,
                                                 std::string& pciLocation, bool foundOnFirstPass,
                                                 kivStorageController** out) {
  *out = nullptr;
  if (getStorageControllerModel(chipsetID, boardID, KIV_STORAGE_FAMILY_SATA_RAID, nullptr) == nullptr)
    return false;
  auto* controller = new (std::nothrow) kivLewisburgSATARAIDController();
  if (controller == nullptr) {
    KIV_LOG_ERROR(kTag, "Out of memory!");
    return true;  // ours, but no object: the factory skips the port
  }
  controller->isPortListNormalized = false;
  controller->familyFlags = KIV_STORAGE_FAMILY_SATA_RAID;
  controller->chipsetID = chipsetID;
  controller->boardID = boardID;
  controller->pciLocation = pciLocation;
  controller->foundOnFirstDiscoveryPass = foundOnFirstPass;
  KIV_LOG_DEBUG(kTag, "Claimed device [%s 0x%x 0x%x].", pciLocation.c_str(), chipsetID, boardID);
  *out = controller;
  return true;
}

void kivLewisburgSATARAIDController::refreshVendorInterfaceCache() {}

void kivLewisburgSATARAIDController::resetProcessWideState() {
  std::lock_guard<std::mutex> lock(gPlatformMutex);
  platformCache() = PlatformCache();
  gUnknownPlatformWarned.store(false);
}

int kivLewisburgSATARAIDController::discoverInventory(kivStorageControllerInfo& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  isPortListNormalized = false;
  const int result = kivStorageController::discoverInventory(out);
  out.setProtocol("SATA");
  return result;
}

char* kivLewisburgSATARAIDController::discoverFirmwareVersion() {
  const char* version = getMdadmPlatformFirmwareVersion(getPciLocation());
  if (version == nullptr || *version == '\0') return nullptr;
  return ::strdup(version);
}

// ---- Ports ----

namespace {

// The number after the first "/host", or none.
bool hostNumberOf(const std::string& path, int& number) {
  const size_t at = path.find("/host");
  return at != std::string::npos && std::sscanf(path.c_str() + at, "/host%d", &number) == 1;
}

}  // namespace

bool kivLewisburgSATARAIDController::compareHostNumber(const std::string& a, const std::string& b) {
  int na = 0, nb = 0;
  const bool ha = hostNumberOf(a, na);
  const bool hb = hostNumberOf(b, nb);
  // The key (has no number, number): paths without a number are all equivalent and come last.
  if (ha != hb) return ha;
  return ha && na < nb;
}

bool kivLewisburgSATARAIDController::comparePortHostNumber(const kivStorageControllerPortInfo& a,
                                                           const kivStorageControllerPortInfo& b) {
  return compareHostNumber(a.getOSInstanceName(), b.getOSInstanceName());
}

unsigned long kivLewisburgSATARAIDController::getMaxSupportedControllerPorts() {
  switch (platformFamily()) {
    case Family::JQ: return 8;
    case Family::WUTA: return 4;
    case Family::Unknown: break;
  }
  if (!gUnknownPlatformWarned.exchange(true))
    KIV_LOG_WARNING(kTag,
                    "Unable to determine max # supported controller ports due to unrecognized "
                    "server model.");
  return 0;
}

int kivLewisburgSATARAIDController::computeControllerStatus() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  if (!isPortListNormalized) {
    // The factory adds host paths in the order of its directory scan (host10 before host2); the
    // platform's ports are the lowest-numbered hosts.
    std::vector<std::string> paths = getPortVector();
    std::stable_sort(paths.begin(), paths.end(), compareHostNumber);
    std::vector<kivStorageControllerPortInfo> ports = inventory.getControllerPortVector();
    std::stable_sort(ports.begin(), ports.end(), comparePortHostNumber);
    clearPortList();
    inventory.clearControllerPortList();
    size_t keep = std::min(paths.size(), ports.size());
    const unsigned long supported = getMaxSupportedControllerPorts();
    if (supported != 0 && supported < keep) keep = supported;
    for (size_t i = 0; i < keep; ++i) {
      addPort(paths[i]);
      inventory.addControllerPort(ports[i]);
    }
    isPortListNormalized = true;
  }
  return kivStorageController::computeControllerStatus();
}

std::string kivLewisburgSATARAIDController::formatControllerEventInfoString(
    STORAGE_EVENT_INFO_TYPE type) {
  switch (type) {
    case STORAGE_EVENT_INFO_PORTS_ONLINE:
      return "All ports of the Intel SATA RAID controller are now online.";
    case STORAGE_EVENT_INFO_PORTS_OFFLINE: {
      size_t ports = getMaxSupportedControllerPorts();
      if (ports == 0) ports = getInventory().getControllerPortListSize();
      // "At least 0 of 1" says nothing, and "-1 of 0" would print as a huge count: with fewer than
      // two ports the generic texts (one port; none) stand.
      if (ports < 2) return kivStorageController::formatControllerEventInfoString(type);
      char text[512];
      std::snprintf(text, sizeof text,
                    "At least %zu of %zu ports of the Intel SATA RAID controller have gone offline "
                    "or will be removed from the system, or have been in recovery state for >= 60 "
                    "seconds.",
                    ports - 1, ports);
      return text;
    }
    default:
      return "";
  }
}

// ---- Drive slots ----

int kivLewisburgSATARAIDController::getDiskSlotNumberFromATADeviceNumber(kivDiskInfo& disk) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  std::vector<kivStorageControllerPortInfo> ports = inventory.getControllerPortVector();
  if (ports.size() > getPortListSize()) ports.resize(getPortListSize());
  // The lowest ATA port number of the controller's ports is its first port. A port whose number is
  // unknown (-1) numbers nothing and is left out, rather than restarting the search.
  int base = -1;
  for (kivStorageControllerPortInfo& port : ports) {
    const int number = port.getATADeviceNumber();
    if (number >= 0 && (base < 0 || number < base)) base = number;
  }
  const int ata = disk.getATADeviceNumber();
  bool found = false;
  if (base >= 0 && ata >= 0) {
    for (kivStorageControllerPortInfo& port : ports) {
      if (port.getATADeviceNumber() == ata) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    KIV_LOG_DEBUG(kTag, "Unable to determine disk slot # from ATA device numbers. (%s, %s, %s, %d, %d)",
                  disk.getSerialNumber().c_str(), disk.getModel().c_str(),
                  disk.getOSSCSILink().c_str(), ata, base);
    return -1;
  }
  const int offset = ata - base;
  KIV_LOG_DEBUG(kTag, "Disk %s found @ Offset [%d]; (ATA device number: [%d]; ATA device base: [%d])",
                disk.getSerialNumber().c_str(), offset, ata, base);
  switch (platformFamily()) {
    case Family::JQ: return offset + 1;  // bays count from 1
    case Family::WUTA: return offset;
    case Family::Unknown: break;
  }
  return -1;
}

int kivLewisburgSATARAIDController::discoverPhysicalDiskSlotNumber(kivDiskInfo& disk) {
  const int slot = getDiskSlotNumberFromATADeviceNumber(disk);
  if (slot < 0) {
    disk.setSlot("-1");
    return -1;
  }
  disk.setSlot(std::to_string(slot));
  return 0;
}
