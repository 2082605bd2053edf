// The network manager object: refresh loop, cache build frame, link-state probe, the JSON copies,
// readiness and running queries, and the stop.
#include "NICResourceManager.h"

#include <cctype>
#include <string>

#include "kivAdapterResourceManager.h"
#include "kivCommand.h"
#include "kivEventType.h"
#include "kivLogFormat.h"
#include "kivModuleNames.h"
#include "kivOSInterface.h"
#include "kivServiceTiming.h"

namespace {

const char* const kTag = "NIC_RM";
constexpr int kRunningChecks = 3;

std::atomic<long> waitSeconds{10};
std::atomic<int> runningRetryPauseMs{5000};

// Network test events are raised on a temporary object: the running manager belongs to its thread.
void raiseNicTestEvent(int id, const std::string& location) {
  NICResourceManager().generateTestEvent(id, location);
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

}  // namespace

KIV_REGISTER_RESOURCE_MANAGER(3, NICResourceManager);
KIV_REGISTER_TEST_EVENTS(KIV_EVENT_TYPE_NIC, raiseNicTestEvent);

bool NICResourceManager::refreshCache = true;
bool NICResourceManager::checkNICState = false;
std::atomic<time_t> NICResourceManager::lastRefreshTime{0};
std::atomic<bool> NICResourceManager::_cacheBuildInProgress{false};
std::mutex NICResourceManager::mlock;
std::mutex NICResourceManager::prevInventoryLock;
std::vector<PhyAdapterInventory> NICResourceManager::_NICInfo;
std::vector<PhyAdapterInventory> NICResourceManager::_prevNICInfo;

NICResourceManager* NICResourceManager::getInstance() {
  static NICResourceManager instance;
  return &instance;
}

NICResourceManager::NICResourceManager() = default;
NICResourceManager::~NICResourceManager() = default;

kivServiceThread& NICResourceManager::service() {
  static kivServiceThread loop(kTag, "Network resource manager");
  return loop;
}

NICResourceManager::Timing NICResourceManager::timing() {
  Timing t;
  t.waitSeconds = waitSeconds.load();
  t.runningRetryPauseMs = runningRetryPauseMs.load();
  return t;
}

void NICResourceManager::setTiming(const Timing& t) {
  waitSeconds.store(t.waitSeconds > 0 ? t.waitSeconds : 10);
  runningRetryPauseMs.store(t.runningRetryPauseMs >= 0 ? t.runningRetryPauseMs : 5000);
}

// ---- Thread entry and loop ----

void NICResourceManager::init() {
  KIV_LOG_DEBUG(kTag, "Initializing NICRM");
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mlock);
    empty = _NICInfo.empty();
  }
  if (empty) startInventory();
}

void NICResourceManager::startInventory() {
  KIV_LOG_DEBUG(kTag, "Entry startInventory");
  const time_t last = lastRefreshTime.load();
  if (last != 0) {
    KIV_LOG_DEBUG(kTag, "Attempting to refresh Cache.");
    if (std::time(nullptr) - last < 3) {
      KIV_LOG_DEBUG(kTag, "cache was recently refreshed. skipping the current refresh cycle");
      return;
    }
  }
  // The same interval rule as the Fibre Channel manager's loop.
  const int64_t interval =
      kivAdapterResourceManager::refreshInterval(kivModuleName(ETHERNET_DEVICES));
  const long step = waitSeconds.load();

  kivServiceThread& loop = service();
  loop.lock();
  for (;;) {
    if (!loop.stopRequested() && !refreshCache) {
      struct timespec deadline {};
      const kivServiceThread::Wake wake = loop.waitFor(step, &deadline);
      if (wake == kivServiceThread::Wake::ClockFailed) break;  // logged by the wait
      if (wake == kivServiceThread::Wake::Deadline) {
        // Builds follow the interval from the end of the last build; the probe runs on the one
        // wait that ends exactly one step after it.
        const int64_t since = static_cast<int64_t>(deadline.tv_sec - lastRefreshTime.load());
        if (since >= interval)
          refreshCache = true;
        else if (since == step)
          checkNICState = true;
      }
    }
    if (loop.stopRequested()) break;
    const bool build = refreshCache;
    const bool probe = !build && checkNICState;
    if (build) refreshCache = false;
    if (probe) checkNICState = false;
    loop.unlock();
    if (build) {
      KIV_LOG_DEBUG(kTag, "Refreshing Ethernet cache");
      cacheBuild();
    } else if (probe) {
      KIV_LOG_DEBUG(kTag, "Polling for interface link state change.");
      if (checkLinkState()) cacheBuild();
    }
    loop.lock();
  }
  loop.unlock();
}

// ---- Cache build ----

void NICResourceManager::backupInventory() {
  std::lock_guard<std::mutex> lock(prevInventoryLock);
  prevNICInventory = NICInventory;
  _prevNICInfo = _NICInfo;
}

void NICResourceManager::cacheBuild() {
  KIV_LOG_DEBUG(kTag, "Building NIC Cache");
  const bool wasReady = cacheReady.load();
  {
    std::lock_guard<std::mutex> lock(mlock);
    _cacheBuildInProgress.store(true);
    backupInventory();
    _NICInfo.clear();
    if (getInventory() == 0) {
      // The list as read: ports that left it leave the section too (an empty list empties it).
      createJsonStringUsingJsonCpp();
    } else {
      // The list could not be read: the ports and their JSON stay as the last build found them,
      // so that the next build is compared with what was last known.
      std::lock_guard<std::mutex> previous(prevInventoryLock);
      _NICInfo = _prevNICInfo;
    }
    _cacheBuildInProgress.store(false);
    lastRefreshTime.store(std::time(nullptr));
  }
  if (wasReady) compareStatusAndGenerateEvent();
  completeCacheBuild("NICRM requesting cache push", kTag);
  KIV_LOG_DEBUG(kTag, "Exiting CacheBuild");
}

// ---- Link-state probe ----

bool NICResourceManager::checkLinkState() {
  KIV_LOG_DEBUG(kTag, "Getting list of interfaces");
  kivcmd::Options options;
  options.timeoutMs = 30000;
  const kivcmd::Result result = kivcmd::runCommand({"localcli", "network", "nic", "list"}, options);
  if (!result.ok()) {
    KIV_LOG_ERROR(kTag, "Error occurred in checking link state information : %s",
                  kivcmd::describe(result).c_str());
    return false;
  }
  // The name and the link status (first and fifth column) of every line after the heading and
  // its rule.
  std::vector<std::pair<std::string, std::string>> listed;
  size_t start = 0;
  for (int number = 1; start < result.output.size(); ++number) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    if (number > 2) {
      std::vector<std::string> words = wordsOf(result.output.substr(start, end - start));
      if (words.size() >= 5) listed.emplace_back(words[0], words[4]);
    }
    start = end + 1;
  }
  std::lock_guard<std::mutex> lock(mlock);
  for (const auto& entry : listed) {
    for (const PhyAdapterInventory& port : _NICInfo) {
      if (port.getIntfName() == entry.first && port.getLinkStatus() != entry.second) {
        KIV_LOG_DEBUG(kTag, "Found a status change");
        return true;
      }
    }
  }
  KIV_LOG_DEBUG(kTag, "No status change");
  return false;
}

// ---- Stop, readers and queries ----

void NICResourceManager::stopResourceManagerJob() {
  KIV_LOG_INFO(kTag, "Resource manager stop called.");
  // The saved PCI list goes once no manager thread runs any more (the job manager's stop).
  kivpcilist::requestSavedListRemoval();
  service().requestStop();
  KIV_LOG_INFO(kTag, "Signalled for stop.");
}

int NICResourceManager::getInventoryJsonObject(std::vector<Json::Value>& inventory) {
  Snapshot snapshot;
  const int result = getInventorySnapshot(0, snapshot);
  inventory = *snapshot;
  return result;
}

int NICResourceManager::getInventorySnapshot(int kind, Snapshot& snapshot) {
  if (kind != 0) return kivResourceManager::getInventorySnapshot(kind, snapshot);
  if (!_cacheBuildInProgress.load()) {
    std::unique_lock<std::mutex> lock(mlock, std::try_to_lock);
    if (lock.owns_lock()) {
      snapshot = NICInventory;
      return 0;
    }
  }
  KIV_LOG_DEBUG(kTag, "Cache build is in progress. Returning previous copy of inventory.");
  std::lock_guard<std::mutex> lock(prevInventoryLock);
  snapshot = prevNICInventory;
  return 1;
}

bool NICResourceManager::isRunning() {
  for (int check = 0; check < kRunningChecks; ++check) {
    bool inProgress;
    size_t size;
    {
      std::lock_guard<std::mutex> lock(mlock);
      inProgress = _cacheBuildInProgress.load();
      size = NICInventory->size();
    }
    if (!inProgress && size > 0) return true;
    KIV_LOG_WARNING(kTag, "_cacheBuildInProgress = %d,NICInventory.size() =%zu, retryCount = %d",
                    inProgress ? 1 : 0, size, check);
    if (!kivtiming::pauseUnlessStopping(runningRetryPauseMs.load())) return false;
  }
  return false;
}

bool NICResourceManager::isInventoryReady(int query) {
  KIV_LOG_INFO(kTag, "NIC resource status %d", cacheReady.load() ? 1 : 0);
  return answerInventoryReady(query);
}
