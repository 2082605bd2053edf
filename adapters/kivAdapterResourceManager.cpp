/*
 * Runs periodic inventory builds on the thread that calls startInventory and serves the results to
 * readers on other threads. The loop decides at the end of each wait whether to build, probe or
 * wait again, and cacheBuild does the work under the build lock. A build first saves the current
 * list as the previous one, then collects, then swaps in a new immutable list. Readers take the
 * current list if the lock is free and the previous one otherwise, so they do not wait for slow
 * devices. The wait step and the interval source are shared by all managers in the process.
 */
#include "kivAdapterResourceManager.h"

#include <unistd.h>

#include "kivConfig.h"
#include "kivLogFormat.h"
#include "kivServiceTiming.h"

namespace {

constexpr int64_t kWaitSeconds = 10;
constexpr int64_t kFallbackInterval = 30;
std::atomic<int64_t> waitStep{kWaitSeconds};
std::atomic<kivAdapterResourceManager::IntervalSource> intervalSource{nullptr};

}  // namespace

void kivAdapterResourceManager::setWaitSeconds(int64_t seconds) {
  waitStep.store(seconds < 1 ? kWaitSeconds : seconds);
}

int64_t kivAdapterResourceManager::waitSeconds() { return waitStep.load(); }

void kivAdapterResourceManager::setIntervalSource(IntervalSource source) {
  intervalSource.store(source);
}

int64_t kivAdapterResourceManager::refreshInterval(const char* resourceName) {
  const IntervalSource source = intervalSource.load();
  const int64_t configured = source != nullptr
                                 ? source(resourceName)
                                 : kivConfig::getInstance()->getrefreshInterval(resourceName);
  return configured < 1 ? kFallbackInterval : configured;
}

void kivAdapterResourceManager::ageLastBuild(int64_t seconds) {
  lastRefreshTime_.fetch_sub(static_cast<time_t>(seconds));
}

kivAdapterResourceManager::kivAdapterResourceManager(const Traits& traits)
    : traits_(traits), loop_(traits.tag, traits.resourceName) {}

void kivAdapterResourceManager::setCollector(Collector collector) { collector_ = collector; }

void kivAdapterResourceManager::init() { startInventory(); }

// Does not return until a stop is requested or the clock fails, except when the last complete
// build ended under 3 seconds ago: then it returns without entering the loop.
void kivAdapterResourceManager::startInventory() {
  KIV_LOG_DEBUG(traits_.tag, "Entry startInventory");
  const time_t last = lastRefreshTime_.load();
  if (last != 0 && ::time(nullptr) - last < 3) {
    KIV_LOG_DEBUG(traits_.tag, "Cache was recently refreshed. skipping the current refresh cycle");
    return;
  }
  // Interval and step are read once, so later changes to either do not reach a loop that is
  // already running.
  const int64_t interval = refreshInterval(traits_.resourceName);
  const int64_t step = waitSeconds();
  bool refresh = true;  // the first turn builds at once
  bool probe = false;
  loop_.lock();
  for (;;) {
    if (!loop_.stopRequested() && !refresh) {
      timespec deadline{};
      const kivServiceThread::Wake wake = loop_.waitFor(step, &deadline);
      // Leaves with the loop lock held; the unlock after the loop releases it.
      if (wake == kivServiceThread::Wake::ClockFailed) break;
      // Only the deadline moves the loop on; a signal (a stop, or spurious) changes nothing.
      if (wake == kivServiceThread::Wake::Deadline) {
        // With interval 30, step 10 and a build that ended at 100, the wait ending at 110 probes,
        // the one at 120 does nothing and the one at 130 builds. Using the deadline instead of the
        // current time keeps a late wake-up from missing the exact match. If the interval is no
        // longer than the step, the build is chosen and no probe happens.
        const int64_t sinceBuild = static_cast<int64_t>(deadline.tv_sec) - lastRefreshTime_.load();
        if (sinceBuild >= interval)
          refresh = true;
        else if (sinceBuild == step)
          probe = true;
      }
    }
    loop_.unlock();
    // Tested after the wait and before any work, so a stop that arrives during a wait does not
    // start another build.
    if (loop_.stopRequested()) return;
    if (refresh) {
      refresh = false;
      cacheBuild();
    } else if (probe) {
      probe = false;
      if (probeForChange()) cacheBuild();
    }
    loop_.lock();
  }
  loop_.unlock();
}

// The default result counts as complete, so a manager without its own discovery publishes an empty
// list.
kivAdapterResourceManager::Collected kivAdapterResourceManager::collectInventory() {
  return Collected();
}

bool kivAdapterResourceManager::probeForChange() { return false; }

bool kivAdapterResourceManager::tryLockBuild() { return buildLock_.try_lock(); }

// The lock is not recursive: calling this from collectInventory, or calling cacheBuild while
// holding it, would block the thread on itself.
void kivAdapterResourceManager::lockBuild() { buildLock_.lock(); }

void kivAdapterResourceManager::unlockBuild() { buildLock_.unlock(); }

void kivAdapterResourceManager::cacheBuild() {
  // Declared outside the locked block because the choice between push and plain readiness is made
  // after the lock is gone.
  Collected collected;
  {
    std::lock_guard<std::mutex> build(buildLock_);
    // Cleared however the collection ends, an exception included, before the lock is released:
    // a flag left set would send every reader to the previous copy for good.
    struct InProgress {
      std::atomic<bool>& flag;
      ~InProgress() { flag = false; }
    } inProgress{buildInProgress_};
    buildInProgress_ = true;
    {
      // Held just long enough to copy a pointer, so readers can fetch the previous list throughout
      // a long collection.
      std::lock_guard<std::mutex> previous(previousLock_);
      previousInventory_ = inventory_;
    }
    if (collector_ != nullptr) {
      collected.elements = collector_();
      collected.discovered = collected.elements.size();
    } else {
      collected = collectInventory();
    }
    // A build that the stop cut short leaves everything as the last build left it.
    if (collected.stopped) return;
    discovered_ = collected.discovered;
    if (!collected.failed)
      inventory_ = std::make_shared<const std::vector<Json::Value>>(std::move(collected.elements));
    // The end of the build is recorded, not its start, so a slow build does not shorten the pause
    // that follows. An incomplete build leaves the time alone.
    if (collected.complete) lastRefreshTime_ = ::time(nullptr);
  }
  // The push request is made after the build lock is released; a build that found nothing leaves
  // a pending request for a build that does.
  if (collected.complete)
    completeCacheBuild(traits_.pushText, traits_.tag);
  else
    cacheReady.store(true);
}

void kivAdapterResourceManager::stopResourceManagerJob() {
  KIV_LOG_INFO(traits_.tag, "Resource manager stop called.");
  // Only asks for the stop and does not wait for the loop. A build under way goes on until its
  // discovery checks stopRequested or finishes.
  loop_.requestStop();
  KIV_LOG_INFO(traits_.tag, "Signalled for stop.");
}

int kivAdapterResourceManager::getInventoryJsonObject(std::vector<Json::Value>& inventory) {
  Snapshot snapshot;
  const int result = getInventorySnapshot(0, snapshot);
  // Copies every element. The pointer is never null here, as both lists start out empty and are
  // replaced only by other lists.
  inventory = *snapshot;
  return result;
}

int kivAdapterResourceManager::getInventorySnapshot(int kind, Snapshot& snapshot) {
  if (kind != 0) return kivResourceManager::getInventorySnapshot(kind, snapshot);
  if (!buildInProgress_) {
    // The flag alone is not enough: the lock may be taken just before the flag is set, or through
    // lockBuild outside a build. The result is 0 for the current list and 1 for the previous one.
    std::unique_lock<std::mutex> build(buildLock_, std::try_to_lock);
    if (build.owns_lock()) {
      snapshot = inventory_;
      return 0;
    }
  }
  KIV_LOG_DEBUG(traits_.tag, "Cache build is in progress. Returning previous copy of inventory.");
  std::lock_guard<std::mutex> previous(previousLock_);
  snapshot = previousInventory_;
  return 1;
}

bool kivAdapterResourceManager::isRunning() {
  for (int check = 0; check < 3; ++check) {
    bool inProgress;
    size_t size;
    bool noDevices;
    {
      // Waits for the lock, unlike the snapshot readers, so a call during a build lasts at least
      // until that build ends.
      std::lock_guard<std::mutex> build(buildLock_);
      inProgress = buildInProgress_;
      size = inventory_->size();
      noDevices = discovered_ == 0;
    }
    // Two devices found but no element built gives size 0 and discovered_ 2, which is not running
    // under either trait setting.
    if (!inProgress && (size > 0 || (traits_.runningWithoutDevices && noDevices))) return true;
    KIV_LOG_WARNING(traits_.tag, "_cacheBuildInProgress = %d,inventory size =%zu,retryCount = %d",
                    inProgress ? 1 : 0, size, check);
    if (!kivtiming::pauseUnlessStopping(static_cast<long>(traits_.runningPauseSeconds) * 1000L))
      return false;
  }
  return false;
}

bool kivAdapterResourceManager::isInventoryReady(int query) {
  // The format text comes from the traits and must take exactly one int.
  KIV_LOG_INFO(traits_.tag, traits_.statusFormat, cacheReady.load() ? 1 : 0);
  return answerInventoryReady(query);
}
