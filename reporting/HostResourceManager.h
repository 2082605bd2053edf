#pragma once
// The resource manager of resource type 1 (HostOSInfo): host name, OS name, version, description and
// type, total and free memory, IPv4 addresses and collection information, kept as one JSON element
// (the inventory document's Oem section). Its thread first tells the ZVK whether the host booted
// since the daemon last ran (boot events 359/360 then 356), then rebuilds the element every minute.
#include <json/json.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kivHostInventory.h"
#include "kivResourceManager.h"
#include "kivServiceThread.h"

class HostResourceManager final : public kivResourceManager {
 public:
  // The process-wide manager (the factory's), created on first use, destroyed at process exit.
  static HostResourceManager* getInstance();

  // Separate objects serve the request server's host test events only; they share the class-wide
  // members and start nothing.
  HostResourceManager();
  ~HostResourceManager();

  void cacheBuild() override;
  void stopResourceManagerJob() override;
  // Boot detection, then the refresh loop; returns when the loop has ended.
  void init() override;
  void startInventory() override;
  int getInventoryJsonObject(std::vector<Json::Value>& inventory) override;
  bool isRunning() override;
  bool isInventoryReady(int query) override;

  // Build steps.
  void populateHostInfo();
  // {total GiB, free GiB} from one esxtop sample; empty when the sample could not be taken.
  std::vector<double> getTotalPhysicalMemory();
  void populateCollectionInfo();
  void createJsonStringUsingJsonCpp();
  void backupInventory();

  // No caller in the system; kept for the record's owners.
  std::vector<kivHostOSInfo> getHostInventory();
  std::vector<std::string> getIPAddress();

  // Boot detection and host test events.
  // The value after the whole word `key` in the start/stop record; 0 when there is none.
  int64_t readStartupValue(std::string key);
  void genOSBootLogic();
  void generateTestEvent(int eventId);

  // The parser behind getTotalPhysicalMemory: total and free MBytes of esxtop's batch CSV (header
  // row, then one data row after a line feed that follows a comma), 0 for a missing column or value.
  static void parseEsxtopMemory(const std::string& csv, long& totalMBytes, long& freeMBytes);
  // The events of the boot decision for a boot time and the recorded last start and stop: none,
  // {359, 356} (orderly shutdown before the boot) or {360, 356} (disorderly).
  static std::vector<int> bootEventsFor(int64_t bootTime, int64_t lastStart, int64_t lastStop);

  // The fixed pauses of the manager, in seconds: the boot pause (20), the refresh period (60) and the
  // pause after a failed running check (3). Tests shorten them; the daemon never changes them.
  struct Timing {
    unsigned bootPause = 20;
    unsigned refreshPeriod = 60;
    unsigned runningPause = 3;
  };
  static void setTiming(const Timing& timing);
  static Timing timing();

  // The refresh loop's stop request and waits (the loop runs on the job manager's host thread).
  static kivServiceThread& service();

  static bool refreshCache;
  static std::atomic<int64_t> lastRefreshTime;
  static std::atomic<bool> _cacheBuildInProgress;
  static bool getTotalPhysicalMemoryFailureLogged;
  static pthread_mutex_t mlock;
  static pthread_mutex_t prevInventoryLock;

 private:
  std::vector<kivHostOSInfo> hostOSInfoList;
  std::vector<Json::Value> HostInventory;
  std::vector<Json::Value> prevHostInventory;
  Json::Value hostInventoryElement;
  kivCollectionInfo collectionInfo;
};
