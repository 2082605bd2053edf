#include "kivAdapterResourceManager.h"

#include <unistd.h>

#include "kivConfig.h"
#include "kivLogFormat.h"
#include "kivServiceTiming.h"

kivAdapterResourceManager::kivAdapterResourceManager(const Traits& traits)
    : traits_(traits), loop_(traits.tag, traits.resourceName) {}

kivAdapterResourceManager::~kivAdapterResourceManager() {
  pthread_mutex_destroy(&previousLock_);
  pthread_mutex_destroy(&buildLock_);
}

void kivAdapterResourceManager::setCollector(Collector collector) { collector_ = collector; }

void kivAdapterResourceManager::init() { startInventory(); }

void kivAdapterResourceManager::startInventory() {
  long interval = static_cast<long>(kivConfig::getInstance()->getrefreshInterval(traits_.resourceName));
  if (interval < 1) interval = 30;
  bool build = true;  // the first turn builds at once
  loop_.lock();
  for (;;) {
    if (loop_.stopRequested()) break;
    if (!build) {
      const kivServiceThread::Wake wake = loop_.waitFor(interval);
      if (wake == kivServiceThread::Wake::ClockFailed) break;
      // Only the deadline leads to a build; a signal is a stop (or spurious) and is re-checked.
      if (wake == kivServiceThread::Wake::Deadline) build = true;
      continue;
    }
    build = false;
    loop_.unlock();
    cacheBuild();
    loop_.lock();
  }
  loop_.unlock();
}

void kivAdapterResourceManager::cacheBuild() {
  pthread_mutex_lock(&buildLock_);
  buildInProgress_ = true;
  pthread_mutex_lock(&previousLock_);
  previousInventory_ = inventory_;
  pthread_mutex_unlock(&previousLock_);
  std::vector<Json::Value> elements;
  if (collector_ != nullptr) elements = collector_();
  discovered_ = elements.size();
  inventory_ = std::move(elements);
  buildInProgress_ = false;
  pthread_mutex_unlock(&buildLock_);
  // The push request is made after the build lock is released.
  completeCacheBuild(traits_.pushText, traits_.tag);
}

void kivAdapterResourceManager::stopResourceManagerJob() {
  KIV_LOG_INFO(traits_.tag, "Resource manager stop called.");
  loop_.requestStop();
  KIV_LOG_INFO(traits_.tag, "Signalled for stop.");
}

int kivAdapterResourceManager::getInventoryJsonObject(std::vector<Json::Value>& inventory) {
  if (pthread_mutex_trylock(&buildLock_) == 0) {
    if (!buildInProgress_) {
      inventory = inventory_;
      pthread_mutex_unlock(&buildLock_);
      return 0;
    }
    pthread_mutex_unlock(&buildLock_);
  }
  KIV_LOG_DEBUG(traits_.tag, "Cache build is in progress. Returning previous copy of inventory.");
  pthread_mutex_lock(&previousLock_);
  inventory = previousInventory_;
  pthread_mutex_unlock(&previousLock_);
  return 1;
}

bool kivAdapterResourceManager::isRunning() {
  for (int check = 0; check < 3; ++check) {
    pthread_mutex_lock(&buildLock_);
    bool inProgress = buildInProgress_;
    size_t size = inventory_.size();
    bool noDevices = discovered_ == 0;
    pthread_mutex_unlock(&buildLock_);
    if (!inProgress && (size > 0 || (traits_.runningWithoutDevices && noDevices))) return true;
    KIV_LOG_WARNING(traits_.tag, "_cacheBuildInProgress = %d,inventory size =%zu,retryCount = %d",
                    inProgress ? 1 : 0, size, check);
    if (!kivtiming::pauseUnlessStopping(static_cast<long>(traits_.runningPauseSeconds) * 1000L))
      return false;
  }
  return false;
}

bool kivAdapterResourceManager::isInventoryReady(int query) {
  KIV_LOG_INFO(traits_.tag, traits_.statusFormat, cacheReady.load() ? 1 : 0);
  return answerInventoryReady(query);
}
