#include "NICEventMonitor.h"

#include "NICResourceManager.h"
#include "kivLogFormat.h"
#include "kivModuleNames.h"

namespace {
const char* const kTag = "NIC_EVENT";
}  // namespace

// A network manager object of this unit, made when libkiv loads and destroyed at exit. The manager
// in use is NICResourceManager::getInstance(); this one runs nothing.
NICResourceManager nicMgr;

int NICEventMonitor::startMonitoring() {
  KIV_LOG_DEBUG(kTag, "Creating a producer thread");
  return 0;
}

int NICEventMonitor::stopMonitoring() {
  KIV_LOG_DEBUG(kTag, "Stopping event monitoring for Ethernet");
  KIV_LOG_DEBUG(kTag, "Signalled for stop");
  return 0;
}
