#include "kivIPMIDBService.h"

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

}  // namespace

kivIPMIDBService* kivIPMIDBService::getInstance() {
  static kivIPMIDBService instance;
  return &instance;
}

kivServiceThread& kivIPMIDBService::service() {
  static kivServiceThread thread(kTag, "Door-bell thread");
  return thread;
}

void kivIPMIDBService::setProbe(Probe p) { probe.store(p != nullptr ? p : pollThroughTransport); }

void kivIPMIDBService::startkivIPMIDBService() {
  if (service().started()) return;
  int result = service().start([this] { startMonitoring(); });
  if (result != 0) KIV_LOG_ERROR(kTag, "Error: Unable to create thread: %d", result);
}

void kivIPMIDBService::stopkivIPMIDBService() {
  KIV_LOG_DEBUG(kTag, "Stopping kivIPMIDBService");
  service().requestStop();
  KIV_LOG_DEBUG(kTag, "Signaled for stop.");
  service().join();
}

void kivIPMIDBService::startMonitoring() {
  const long interval =
      kivtiming::minutesToSeconds(kivConfig::getInstance()->getDoorBellSleepInterval());
  kivServiceThread& thread = service();
  for (;;) {
    kivServiceThread::Wake wake;
    {
      kivServiceThread::Guard held(thread);
      wake = thread.waitFor(interval);
    }
    if (wake == kivServiceThread::Wake::ClockFailed) return;
    KIV_LOG_DEBUG(kTag, "DB service thread up.");
    if (wake == kivServiceThread::Wake::Stop) return;
    // The poll runs without the lock, so a stop never waits for the lock behind a transfer.
    if (probe.load()()) kivJsonAggregator::getInstance()->sendInventory(true);
  }
}
