#pragma once
// The ZVK cannot call into the host: when it wants a fresh inventory it sets a door bell, which this
// service polls over IPMI every IPMIDoorBellMonitorInterval minutes; an answer that asks for the
// inventory ("WriteInventory") requests a push from the aggregator.
#include "kivServiceThread.h"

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

  // The door-bell thread.
  static kivServiceThread& service();

 private:
  kivIPMIDBService() = default;
};
