// The storage manager object: refresh loop, cache build frame, the JSON copies, readiness and
// running queries, the device poll and the stop request.
#include "SASResourceManager.h"

#include <chrono>
#include <exception>
#include <thread>

#include "IkivStorageController.h"
#include "kivConfig.h"
#include "kivEventType.h"
#include "kivJsonAggregator.h"
#include "kivLogFormat.h"
#include "kivModuleNames.h"
#include "kivServiceTiming.h"
#include "kivStorageControllerFactory.h"
#include "kivStorageModels.h"

namespace {
// Storage test events are class-level: they touch no manager object.
void raiseStorageTestEvent(int id, const std::string& location) {
  SASResourceManager::generateTestEvent(id, location, false);
}
}  // namespace

KIV_REGISTER_RESOURCE_MANAGER(2, SASResourceManager);
KIV_REGISTER_TEST_EVENTS(KIV_EVENT_TYPE_STORAGE, raiseStorageTestEvent);

namespace {

const char* const kTag = "SAS_RM";
// isRunning checks at most this often.
constexpr int kRunningChecks = 3;

std::atomic<long> pollIntervalSeconds{10};
std::atomic<int> runningRetryPauseMs{5000};

using FactoryList = std::vector<IkivStorageControllerFactory*>;
FactoryList& factories() { return kivRegistryManager<IkivStorageControllerFactory*>::_registryList(); }

time_t wallClockSeconds() { return std::time(nullptr); }

}  // namespace

std::mutex SASResourceManager::cache_lock;
std::mutex SASResourceManager::prevInventoryLock;
std::atomic<bool> SASResourceManager::_cacheBuildInProgress{false};
std::atomic<time_t> SASResourceManager::lastRefreshTime{0};
std::atomic<time_t> SASResourceManager::lastPollTime{0};

SASResourceManager* SASResourceManager::getInstance() {
  static SASResourceManager instance;
  return &instance;
}

SASResourceManager::SASResourceManager() = default;
SASResourceManager::~SASResourceManager() = default;

SASResourceManager::Timing SASResourceManager::timing() {
  Timing t;
  t.pollIntervalSeconds = pollIntervalSeconds.load();
  t.runningRetryPauseMs = runningRetryPauseMs.load();
  return t;
}

void SASResourceManager::setTiming(const Timing& t) {
  pollIntervalSeconds.store(t.pollIntervalSeconds > 0 ? t.pollIntervalSeconds : 10);
  runningRetryPauseMs.store(t.runningRetryPauseMs >= 0 ? t.runningRetryPauseMs : 5000);
}

long SASResourceManager::waitStep(int64_t refreshInterval, long pollInterval) {
  long step = compute_gcd(static_cast<long>(refreshInterval), pollInterval);
  if (step < 0) step = -step;
  // A negative step would put every deadline in the past and spin the loop.
  return step > 0 ? step : (pollInterval > 0 ? pollInterval : 1);
}

// ---- Thread entry and loop ----

void SASResourceManager::init() {
  KIV_LOG_DEBUG(kTag, "Entered init");
  startInventory();
}

kivServiceThread& SASResourceManager::service() {
  static kivServiceThread loop(kTag, "Storage resource manager");
  return loop;
}

void SASResourceManager::startInventory() {
  KIV_LOG_DEBUG(kTag, "reached startInventory");
  const int64_t interval =
      kivConfig::getInstance()->getrefreshInterval(kivModuleName(STORAGE_CONTROLLERS));
  const long pollInterval = pollIntervalSeconds.load();
  KIV_LOG_DEBUG(kTag, "SAS refresh interval: %ld", static_cast<long>(interval));
  KIV_LOG_DEBUG(kTag, "SAS poll interval: %ld", pollInterval);
  const long step = waitStep(interval, pollInterval);

  kivServiceThread& loop = service();
  loop.lock();
  for (;;) {
    if (loop.stopRequested()) {
      refreshCache = false;
      loop.unlock();
      processResourceManagerStop();
      return;
    }
    if (refreshCache) {
      refreshCache = false;
      loop.unlock();
      cacheBuild();
      loop.lock();
      continue;
    }
    struct timespec deadline {};
    const kivServiceThread::Wake wake = loop.waitFor(step, &deadline);
    if (wake == kivServiceThread::Wake::ClockFailed) {
      loop.unlock();
      return;
    }
    if (wake == kivServiceThread::Wake::Stop) continue;  // the stop work at the top
    // A wake before the deadline rebuilds only on request; the device poll waits for deadlines.
    const bool timedOut = wake == kivServiceThread::Wake::Deadline;
    const bool rebuild =
        refreshCache || (timedOut && deadline.tv_sec - lastRefreshTime.load() >= interval);
    refreshCache = false;
    const time_t sincePoll = deadline.tv_sec - lastPollTime.load();
    loop.unlock();
    if (rebuild) cacheBuild();
    if (timedOut && sincePoll > pollInterval - 1) pollDevices();
    loop.lock();
  }
}

// ---- Cache build ----

void SASResourceManager::backupInventory() {
  std::lock_guard<std::mutex> lock(prevInventoryLock);
  PrevControllerInventory = ControllerInventory;
  PrevDriveInventory = DriveInventory;
  PrevVolumeInventory = VolumeInventory;
  PrevEnclosureInventory = EnclosureInventory;
}

void SASResourceManager::cacheBuild() {
  KIV_LOG_DEBUG(kTag, "Building storage cache.");
  {
    std::lock_guard<std::mutex> lock(cache_lock);
    _cacheBuildInProgress.store(true);
    backupInventory();
    ControllerList.clear();
    DriveList.clear();
    VolumeList.clear();
    EnclosureList.clear();
    // A fault in one factory or controller must not leave the build flag set for ever (readers
    // would be served the previous copy for the rest of the run) or end the storage thread.
    try {
      getInventory();
    } catch (const std::exception& e) {
      KIV_LOG_ERROR(kTag, "Storage inventory collection failed: %s", e.what());
    }
    createJsonStringUsingJsonCpp();
    _cacheBuildInProgress.store(false);
    lastRefreshTime.store(wallClockSeconds());
  }
  cacheReady.store(true);

  kivServiceThread::Guard held(service());
  if (pushRequested.load() || sendInventoryToZVK) {
    KIV_LOG_DEBUG(kTag, "SASRM requesting cache push");
    kivJsonAggregator::getInstance()->sendInventory(true);
    pushRequested.store(false);
    sendInventoryToZVK = false;
  }
}

// ---- Serving the JSON ----

namespace {
// The list of a kind, or null for a kind without one.
const kivResourceManager::Snapshot* listOfKind(int kind,
                                               const kivResourceManager::Snapshot& controllers,
                                               const kivResourceManager::Snapshot& drives,
                                               const kivResourceManager::Snapshot& volumes,
                                               const kivResourceManager::Snapshot& enclosures) {
  switch (kind) {
    case 0:
    case 1:
      return &controllers;
    case 2:
      return &drives;
    case 3:
      return &volumes;
    case 4:
      return &enclosures;
    default:
      return nullptr;
  }
}
}  // namespace

int SASResourceManager::getInventoryJsonObject(std::vector<Json::Value>&) { return 0; }

void SASResourceManager::fetchPrevInventoryOfType(int kind, Snapshot& out) {
  std::lock_guard<std::mutex> lock(prevInventoryLock);
  const Snapshot* list = listOfKind(kind, PrevControllerInventory, PrevDriveInventory,
                                    PrevVolumeInventory, PrevEnclosureInventory);
  if (list == nullptr) {
    KIV_LOG_DEBUG(kTag, "Unsupported inventory type");
    return;
  }
  out = *list;
}

int SASResourceManager::inventoryOfKind(int kind, Snapshot& out) {
  KIV_LOG_DEBUG(kTag, "reached getInventoryJsonObject2");
  if (_cacheBuildInProgress.load()) {
    KIV_LOG_DEBUG(kTag, "Cache build is in progress. Returning previously saved inventory.");
    fetchPrevInventoryOfType(kind, out);
    return 1;
  }
  std::unique_lock<std::mutex> lock(cache_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    KIV_LOG_DEBUG(kTag, "Cache build is in progress. Returning previously saved inventory. ");
    fetchPrevInventoryOfType(kind, out);
    return 1;
  }
  const Snapshot* list =
      listOfKind(kind, ControllerInventory, DriveInventory, VolumeInventory, EnclosureInventory);
  if (list == nullptr)
    KIV_LOG_DEBUG(kTag, "Unsupported inventory type");
  else
    out = *list;
  return 0;
}

int SASResourceManager::getInventoryJsonObject2(int kind, std::vector<Json::Value>& out) {
  Snapshot list;
  const int result = inventoryOfKind(kind, list);
  // Copied after the locks are released: a published list never changes.
  if (list != nullptr) out = *list;
  if (result == 0) KIV_LOG_DEBUG(kTag, "returning Inventory size: %zu", out.size());
  return result;
}

int SASResourceManager::getInventorySnapshot(int kind, Snapshot& snapshot) {
  Snapshot list;
  // Kind 0 is the single-list getter's, which gives nothing here.
  const int result = kind == 0 ? 0 : inventoryOfKind(kind, list);
  snapshot = list != nullptr ? std::move(list) : emptyList();
  if (result == 0 && kind != 0)
    KIV_LOG_DEBUG(kTag, "returning Inventory size: %zu", snapshot->size());
  return result;
}

// ---- Readiness and running ----

bool SASResourceManager::isInventoryReady(int query) {
  const bool ready = cacheReady.load();
  KIV_LOG_INFO(kTag, "SAS RM cache status %d", ready ? 1 : 0);
  return answerInventoryReady(query);
}

bool SASResourceManager::isRunning() {
  std::unique_lock<std::mutex> lock(cache_lock);
  for (int failed = 0;; ++failed) {
    if ((!_cacheBuildInProgress.load() && !ControllerInventory->empty()) || ControllerList.empty())
      break;
    const bool building = _cacheBuildInProgress.load();
    const size_t controllers = ControllerInventory->size();
    lock.unlock();
    KIV_LOG_WARNING(kTag, "_cacheBuildInProgress = %d,ControllerInventory.size() = %zu,retryCount = %d",
                    building ? 1 : 0, controllers, failed);
    if (!kivtiming::pauseUnlessStopping(runningRetryPauseMs.load())) return false;
    if (failed + 1 >= kRunningChecks) return false;
    lock.lock();
  }
  for (IkivStorageControllerFactory* factory : factories()) {
    kivControllerList controllers;
    factory->getControllers(0xFF, controllers.entries());
    for (IkivStorageController* controller : controllers) {
      if (!controller->isEventsEnabled()) {
        KIV_LOG_INFO(kTag, "LSI Events are disabled.Hence Storage Controllers is"
                           "                                       partially functional.");
        return false;
      }
    }
  }
  return true;
}

// ---- Device poll ----

void SASResourceManager::pollDevices() {
  KIV_LOG_DEBUG(kTag, "Polling devices.");
  for (IkivStorageControllerFactory* factory : factories()) {
    factory->poll();
    // Released however the poll ends: a back-end's poll may throw, and the references would keep
    // the controllers alive after their removal.
    kivControllerList controllers;
    factory->getControllers(0xFF, controllers.entries());
    for (IkivStorageController* controller : controllers) controller->poll();
    lastPollTime.store(wallClockSeconds());
  }
}

// ---- Stop ----

// Only asks: the loop does the stop work on its own thread, and the job manager bounds how long the
// stop waits for that thread (a back-end's call may not return).
void SASResourceManager::stopResourceManagerJob() {
  KIV_LOG_DEBUG(kTag, "Resource manager stop called.");
  service().requestStop();
  KIV_LOG_DEBUG(kTag, "Signalled for stop.");
}

void SASResourceManager::processResourceManagerStop() {
  KIV_LOG_DEBUG(kTag, "Resource manager stop in progress.");
  for (IkivStorageControllerFactory* factory : factories()) factory->shutdownFactory();
  KIV_LOG_DEBUG(kTag, "Resource manager stopped.");
}
