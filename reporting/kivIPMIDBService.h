#pragma once
// The ZVK cannot call into the host: when it wants a fresh inventory it sets a door bell, which this
// service polls over IPMI every IPMIDoorBellMonitorInterval minutes; an answer that asks for the
// inventory ("WriteInventory") requests a push from the aggregator.
#include <pthread.h>

#include <atomic>

class kivIPMIDBService {
 public:
  static kivIPMIDBService* getInstance();

  void startkivIPMIDBService();
  void stopkivIPMIDBService();
  // The door-bell thread's loop.
  void startMonitoring();

  // Seam for tests: one door-bell poll, true when the ZVK asks for the inventory. Default: a fresh
  // IPMI channel's checkIPMIDBRequest. Null restores the default.
  using Probe = bool (*)();
  static void setProbe(Probe probe);

  // Read by the door-bell thread outside cmutex, so it is atomic; written under cmutex.
  static std::atomic<bool> stopMoni;
  static bool checkIPMIDevice;
  static pthread_mutex_t cmutex;
  static pthread_cond_t cond;
  static pthread_t thread;

 private:
  kivIPMIDBService() = default;
};

extern "C" void* startIPMIDBMonitor(void* arg);
