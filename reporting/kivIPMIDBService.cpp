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

void kivIPMIDBService::setProbe(Probe p) { probe.store(p != nullptr ? p : pollThroughTransport); }

void kivIPMIDBService::startkivIPMIDBService() {
  service().startOnce([this] { startMonitoring(); });
}

void kivIPMIDBService::stopkivIPMIDBService() {
  KIV_LOG_DEBUG(kTag, "Stopping kivIPMIDBService");
  service().stop();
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

kivServiceThread& kivIPMIDBService::service() {
  static kivServiceThread thread(kTag, "Door-bell thread");
  return thread;
}
