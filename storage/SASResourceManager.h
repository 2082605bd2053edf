#pragma once
// The storage resource manager (resource type 2, StorageControllers). On the job manager's storage
// thread it rebuilds the storage inventory (controllers, drives, volumes, enclosures) from every
// factory of the factory registry at the configured interval, polls the controllers, and keeps the
// inventory as JSON in a current and a previous copy; readers are answered from the previous copy
// while a build runs. Its static entry points let controllers and back-ends ask for a rebuild or a
// push after the next build, raise storage events and ask whether a controller model is served.
//
// Lock order: cache_lock (held for a whole build), a factory's lock, a controller's lock; the
// loop's mutex (service()) may be taken under all three, and under it a build's push request takes
// the aggregator's mutex.
#include <json/json.h>
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "kivResourceManager.h"
#include "kivServiceThread.h"
#include "kivStorageInventory.h"

class SASResourceManager final : public kivResourceManager {
 public:
  // The process-wide manager, created on first use (when libkiv is loaded).
  static SASResourceManager* getInstance();

  // Separate objects (the test-event dispatch may make one) share the class-wide loop state below
  // but have lists of their own; the destructor touches no static member.
  SASResourceManager();
  ~SASResourceManager();

  void cacheBuild() override;
  void stopResourceManagerJob() override;
  void init() override;
  void startInventory() override;
  // Appends nothing: the storage inventory is served by kind through getInventoryJsonObject2.
  int getInventoryJsonObject(std::vector<Json::Value>& inventory) override;
  // Kind 0 or 1 controllers, 2 drives, 3 volumes, 4 enclosures: `inventory` becomes a copy of that
  // list. 0 for the current copy, 1 for the previous copy (a build runs); another kind leaves the
  // vector as it was.
  int getInventoryJsonObject2(int kind, std::vector<Json::Value>& inventory) override;
  bool isRunning() override;
  bool isInventoryReady(int query) override;
  // Kinds 1 to 4: the list itself that getInventoryJsonObject2 would copy; kind 0 (the single-list
  // getter's) and any other kind an empty list.
  int getInventorySnapshot(int kind, Snapshot& snapshot) override;

  // Rebuild the storage cache now: sets refreshCache and wakes the refresh loop.
  static void invalidateInventoryCache();
  // Push the whole inventory after the next cache build; does not wake the loop.
  static void sendInventorytToZVKOnCacheBuild();
  // True when a registered factory lists the chipset with board 0 (any board) or with this board.
  static bool isControllerModelSupported(unsigned int chipsetID, unsigned int boardID);

  // Storage events (module "SASHBA"). First form: about a device with its location; second form:
  // without location and part number (volume and consistency-check events).
  static void generateEvent(int eventID, std::string physicalLocation, bool serviceEvent,
                            kivInventoryBase& item);
  static void generateEvent(int eventID, bool serviceEvent, kivInventoryBase& item);
  // An injected storage event built from a made-up record (source "KIV-CLI"). IDs outside the
  // storage set raise nothing.
  static void generateTestEvent(int eventID, std::string physicalLocation, bool serviceEvent);

  // The wait step of the refresh loop: the greatest common divisor of the refresh interval and the
  // poll interval, never below one second (a zero or negative interval waits one poll interval).
  static long waitStep(int64_t refreshInterval, long pollInterval);

  // Fixed waits of the manager. The defaults are the production values; tests shorten them.
  struct Timing {
    long pollIntervalSeconds = 10;  // device poll period
    int runningRetryPauseMs = 5000;  // pause after a failed isRunning check
  };
  static Timing timing();
  static void setTiming(const Timing& timing);

  // Class-wide loop state. The loop's stop request and waits (it runs on the job manager's
  // storage thread); its mutex guards the stop flag, refreshCache, sendInventoryToZVK and the push
  // decision.
  static kivServiceThread& service();
  static bool refreshCache;          // rebuild at the next turn of the loop (true at load)
  static bool sendInventoryToZVK;    // push after the next build
  static std::mutex cache_lock;          // held for the whole of a cache build
  static std::mutex prevInventoryLock;   // guards the four previous lists
  static std::atomic<bool> _cacheBuildInProgress;
  static std::atomic<time_t> lastRefreshTime;  // wall-clock seconds at the end of the last build
  static std::atomic<time_t> lastPollTime;     // wall-clock seconds of the last device poll

 private:
  static Snapshot emptyList() { return std::make_shared<const std::vector<Json::Value>>(); }

  void backupInventory();
  // The list of a kind (0 or 1 controllers, 2 drives, 3 volumes, 4 enclosures), current or
  // previous as a running build decides; `out` stays as it was for another kind.
  int inventoryOfKind(int kind, Snapshot& out);
  void fetchPrevInventoryOfType(int kind, Snapshot& out);
  void pollDevices();
  void processResourceManagerStop();
  int getInventory();
  void collateAndFinalizeStorageEnclosures();
  kivStorageEnclosureInfo* findMatchingStorageEnclosure(
      std::vector<kivStorageEnclosureInfo>& collated, kivStorageEnclosureInfo& candidate);
  void createJsonStringUsingJsonCpp();

  std::vector<kivStorageControllerInfo> ControllerList;
  std::vector<kivDiskInfo> DriveList;
  std::vector<kivLogicalDiskInfo> VolumeList;
  std::vector<kivStorageEnclosureInfo> EnclosureList;
  // Each build publishes new lists under cache_lock; the previous copies share the lists a build
  // replaces. Never null.
  Snapshot ControllerInventory = emptyList();
  Snapshot PrevControllerInventory = ControllerInventory;
  Snapshot DriveInventory = ControllerInventory;
  Snapshot PrevDriveInventory = ControllerInventory;
  Snapshot VolumeInventory = ControllerInventory;
  Snapshot PrevVolumeInventory = ControllerInventory;
  Snapshot EnclosureInventory = ControllerInventory;
  Snapshot PrevEnclosureInventory = ControllerInventory;
};
