#pragma once
// Start and stop of network event monitoring. Link changes are found by the network manager's own
// probe, so monitoring runs no thread of its own: both operations only log their step.
class NICEventMonitor {
 public:
  int startMonitoring();  // 0
  int stopMonitoring();   // 0
};
