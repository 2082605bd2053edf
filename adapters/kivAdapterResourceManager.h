#pragma once
// What an adapter resource manager gives the job manager, the aggregator and the request server: a
// refresh loop on the manager's own thread, a current and a previous copy of the inventory elements,
// the readiness handshake and the running check. The Fibre Channel manager is built on it; the
// network manager (NICResourceManager) runs a loop of the same shape over class-wide port lists of
// its own, which the request server's temporary objects share.
//
// The refresh loop waits in steps of 10 seconds on the real-time clock: it builds when the
// configured interval has passed since the end of the last build, and probes the devices once, on
// the wait that ends exactly one step after a build, building at once when the probe finds a
// change. Where the elements come from is each manager's discovery (collectInventory), unless a
// collector is set: tests put one in to give a manager elements of their own.
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "kivResourceManager.h"
#include "kivServiceThread.h"

class kivAdapterResourceManager : public kivResourceManager {
 public:
  // Supplies the inventory elements of one cache build in place of the manager's discovery.
  using Collector = std::vector<Json::Value> (*)();
  void setCollector(Collector collector);

  void cacheBuild() override;
  void stopResourceManagerJob() override;
  void init() override;
  void startInventory() override;
  int getInventoryJsonObject(std::vector<Json::Value>& inventory) override;
  bool isRunning() override;
  bool isInventoryReady(int query) override;
  // Kind 0: the current or the previous copy itself, as getInventoryJsonObject chooses it.
  int getInventorySnapshot(int kind, Snapshot& snapshot) override;

  // The loop's wait step, 10 seconds; tests shorten it. Values below 1 restore 10.
  static void setWaitSeconds(int64_t seconds);
  static int64_t waitSeconds();

  // The refresh interval of a loop: the seconds configured for the resource (CacheRefreshInSeconds),
  // 30 for a value below 1. The network manager's loop takes it from here too.
  static int64_t refreshInterval(const char* resourceName);
  // Where refreshInterval reads the configured value: the configuration unless a test puts in what
  // a configuration could hand over (null restores the configuration).
  using IntervalSource = int64_t (*)(const char* resourceName);
  static void setIntervalSource(IntervalSource source);

  // Moves the end of the last build `seconds` into the past, as if that much time had gone by since
  // (tests of the refresh interval).
  void ageLastBuild(int64_t seconds);

  struct Traits {
    const char* tag;            // module tag of the log lines
    const char* resourceName;   // name of the refresh interval in CacheRefreshInSeconds
    const char* statusFormat;   // "FC cache status %d"
    const char* pushText;       // "FCRM requesting cache push"
    unsigned runningPauseSeconds;  // pause after a failed running check
    // The Fibre Channel manager also counts as running on a host where the last discovery found
    // no device (or none has run yet); the network manager needs at least one port.
    bool runningWithoutDevices;
  };

 protected:
  explicit kivAdapterResourceManager(const Traits& traits);
  // Releases only the object's own members; never stops a thread (construction starts none).
  ~kivAdapterResourceManager() = default;

  // What one build found.
  struct Collected {
    std::vector<Json::Value> elements;  // the new inventory
    size_t discovered = 0;              // devices the discovery counted (some may have no element)
    // False when the build ended early because it found no device: the end time of the last build
    // and a pending push request stay as they were, so the next wait builds again.
    bool complete = true;
    // True when the build could not read the devices (their library did not load, none could be
    // opened): the elements say nothing about them, and the inventory stays as it was.
    bool failed = false;
    // True when a stop cut the build short: nothing of it is kept, and it counts as no build.
    bool stopped = false;
  };
  // The manager's discovery: runs inside cacheBuild while the build lock is held and the previous
  // copy is kept. The default finds nothing.
  virtual Collected collectInventory();
  // True once the loop has been asked to stop: a discovery between slow device calls ends early.
  bool stopRequested() const { return loop_.stopRequested(); }
  // Between builds, on the manager's thread without the build lock: true when the devices changed
  // and a build should follow at once. The default has nothing to probe.
  virtual bool probeForChange();

  // The build lock, for a manager's own readers (tryLockBuild never waits) and for its thread's
  // changes outside a build.
  bool tryLockBuild();
  void lockBuild();
  void unlockBuild();

 private:
  const Traits traits_;
  Collector collector_ = nullptr;

  // Held for a whole build; readers only try it and otherwise take the previous copy.
  std::mutex buildLock_;
  std::mutex previousLock_;
  // The refresh loop's stop request and waits (the loop runs on the job manager's thread).
  kivServiceThread loop_;
  std::atomic<bool> buildInProgress_{false};
  // End of the last complete build, whole seconds since the epoch; 0 before the first.
  std::atomic<time_t> lastRefreshTime_{0};
  size_t discovered_ = 0;  // devices found by the last build
  // Each build publishes a new list; the previous copy shares the list the build replaces.
  Snapshot inventory_ = std::make_shared<const std::vector<Json::Value>>();
  Snapshot previousInventory_ = inventory_;
};
