#include "kivIPMIDBService.h"

#include <cerrno>
#include <ctime>
#include <exception>

#include "IPMIUtils.h"
#include "kivConfig.h"
#include "kivJsonAggregator.h"
#include "kivLogFormat.h"
#include "kivServiceTiming.h"

namespace {

constexpr const char* kTag = "IPMI_DB";

bool pollThroughTransport() {
  // A fresh channel per poll: the device is opened for the exchange and closed right after it.
  ipmi::IPMIUtils channel;
  return channel.checkIPMIDBRequest();
}

std::atomic<kivIPMIDBService::Probe> probe{pollThroughTransport};
bool threadCreated = false;

}  // namespace

std::atomic<bool> kivIPMIDBService::stopMoni{false};
bool kivIPMIDBService::checkIPMIDevice = false;
pthread_mutex_t kivIPMIDBService::cmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t kivIPMIDBService::cond = PTHREAD_COND_INITIALIZER;
pthread_t kivIPMIDBService::thread;

kivIPMIDBService* kivIPMIDBService::getInstance() {
  static kivIPMIDBService instance;
  return &instance;
}

void kivIPMIDBService::setProbe(Probe p) { probe.store(p != nullptr ? p : pollThroughTransport); }

void kivIPMIDBService::startkivIPMIDBService() {
  if (threadCreated) return;
  int result = pthread_create(&thread, nullptr, startIPMIDBMonitor, this);
  if (result != 0) {
    KIV_LOG_ERROR(kTag, "Error: Unable to create thread: %d", result);
    return;
  }
  threadCreated = true;
}

void kivIPMIDBService::stopkivIPMIDBService() {
  KIV_LOG_DEBUG(kTag, "Stopping kivIPMIDBService");
  pthread_mutex_lock(&cmutex);
  stopMoni.store(true);
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&cmutex);
  KIV_LOG_DEBUG(kTag, "Signaled for stop.");
  if (!threadCreated) return;
  int result = pthread_join(thread, nullptr);
  if (result != 0) KIV_LOG_ERROR(kTag, "Error: Unable to join thread: %d", result);
  threadCreated = false;
}

void kivIPMIDBService::startMonitoring() {
  const long interval =
      kivtiming::minutesToSeconds(kivConfig::getInstance()->getDoorBellSleepInterval());
  pthread_mutex_lock(&cmutex);
  for (;;) {
    if (!stopMoni.load() && !checkIPMIDevice) {
      struct timespec deadline;
      if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        KIV_LOG_ERROR(kTag, "Failed to get current time! (error no: %d)", errno);
        pthread_mutex_unlock(&cmutex);
        return;
      }
      kivtiming::addSeconds(deadline, interval);
      pthread_cond_timedwait(&cond, &cmutex, &deadline);
      KIV_LOG_DEBUG(kTag, "DB service thread up.");
      if (!stopMoni.load()) checkIPMIDevice = true;
    }
    pthread_mutex_unlock(&cmutex);
    if (stopMoni.load()) return;
    if (checkIPMIDevice) {
      checkIPMIDevice = false;
      // The poll runs without the lock, so a stop never waits for the lock behind a transfer.
      if (probe.load()()) kivJsonAggregator::getInstance()->sendInventory(true);
    }
    pthread_mutex_lock(&cmutex);
  }
}

void* startIPMIDBMonitor(void* arg) {
  try {
    static_cast<kivIPMIDBService*>(arg)->startMonitoring();
  } catch (const std::exception& e) {
    KIV_LOG_ERROR(kTag, "Door-bell thread ended by an exception: %s", e.what());
  } catch (...) {
    KIV_LOG_ERROR(kTag, "Door-bell thread ended by an exception");
  }
  return nullptr;
}
