#pragma once
// The network resource manager (resource type 3, EthernetDevices). On the job manager's network
// thread it rebuilds the list of the host's physical network ports from "localcli network nic list"
// (one record per row, NICPhysicalAdapter's discovery) at the configured interval, probes the
// ports' link status once, ten seconds after each build, and rebuilds at once when one changed; it
// raises event 680 when a port's health has returned to "OK" since the build before, and keeps the
// ports' inventory JSON in a current and a previous copy, readers getting the previous copy while a
// build runs.
//
// The port lists, the locks and the loop state are class-wide: the request server's temporary
// objects (test events) and the one the event monitor keeps share them with the process-wide
// manager. Constructing an object touches none of them, so objects may be made while libkiv loads.
//
// Lock order: mlock (a whole build, the probe's comparison, the event comparison with its
// deliveries), then prevInventoryLock. The loop's mutex (service()) is never held with mlock.
#include <json/json.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "PhyAdapterInventory.h"
#include "kivResourceManager.h"
#include "kivServiceThread.h"

class NICResourceManager final : public kivResourceManager {
 public:
  // The process-wide manager, created on first use (when libkiv is loaded) and destroyed at exit.
  static NICResourceManager* getInstance();

  // A separate object with empty JSON lists of its own: starts no thread, reads nothing.
  NICResourceManager();
  ~NICResourceManager();

  void cacheBuild() override;
  void stopResourceManagerJob() override;
  void init() override;
  void startInventory() override;
  // 0 with the current copy, 1 with the previous copy (a build or a comparison holds mlock).
  int getInventoryJsonObject(std::vector<Json::Value>& inventory) override;
  bool isRunning() override;
  bool isInventoryReady(int query) override;
  // Kind 0: the current or the previous copy itself, as getInventoryJsonObject chooses it.
  int getInventorySnapshot(int kind, Snapshot& snapshot) override;

  // The previous lists become the current ones: the JSON list shared, the port records copied.
  void backupInventory();
  // Lists the ports' link status once; true when a port that the last build found has another
  // link status now.
  bool checkLinkState();

  // ---- Port list and JSON ----
  // One row of ten columns per adapter line of "localcli network nic list": 0, or -1 when the
  // command failed, printed no heading or a row of fewer than ten columns (rows before it stay).
  int getInterfaceDetails(std::vector<std::vector<std::string>>& rows);
  // Refills _NICInfo from the adapter list: 0 when the list was read (also when it lists no port),
  // -1 when it could not be read (then _NICInfo is left empty).
  int getInventory();
  // The port object of the inventory and of the event data (no Status).
  void populateInventory(Json::Value& out, PhyAdapterInventory& record);
  // NICInventory becomes a new list of one element per port of _NICInfo: the port object with its
  // Status.
  void createJsonStringUsingJsonCpp();

  // ---- Events ----
  // Raises 680 for every port whose health changed to "OK" between _prevNICInfo and _NICInfo.
  void compareStatusAndGenerateEvent();
  void generateEvent(int eventID, std::string physicalLocation, bool serviceEvent,
                     PhyAdapterInventory record);
  // {"Data": port object, "Type": "EthernetDevice", "EventInfo": description}; null for a record
  // without a device name.
  Json::Value getVariableData(PhyAdapterInventory& record, int eventID);
  std::string getDescription(int eventID);
  // One injected network event (source "KIV-CLI") built from a sample port; touches no list.
  void generateTestEvent(int eventID, std::string physicalLocation);
  // (state, health) of the port of that name in _NICInfo; empty when there is none.
  static std::vector<std::string> getHealthOfIntf(const char* interfaceName);
  // Sets the port's state and health and rebuilds the process-wide manager's JSON.
  static void updateStateAndHealth(const char* interfaceName, std::string state,
                                   std::string health);

  // Fixed waits of the manager; the defaults are the production values, tests shorten them.
  struct Timing {
    long waitSeconds = 10;           // the refresh loop's timed wait, and the probe's distance
    int runningRetryPauseMs = 5000;  // pause after a failed isRunning check
  };
  static Timing timing();
  static void setTiming(const Timing& timing);

  // ---- Class-wide state ----
  // The refresh loop's stop request and waits (the loop runs on the job manager's network thread);
  // its mutex guards refreshCache and checkNICState.
  static kivServiceThread& service();
  static bool refreshCache;   // a build is due (true at load: the loop builds at once)
  static bool checkNICState;  // a link-state probe is due
  static std::atomic<time_t> lastRefreshTime;  // wall-clock seconds at the end of the last build
  static std::atomic<bool> _cacheBuildInProgress;
  static std::mutex mlock;              // a build, _NICInfo and NICInventory
  static std::mutex prevInventoryLock;  // _prevNICInfo and prevNICInventory
  // The ports of the last build and of the build before, in the order of the adapter list.
  static std::vector<PhyAdapterInventory> _NICInfo;
  static std::vector<PhyAdapterInventory> _prevNICInfo;

 private:
  // Published whole under mlock; the previous copy shares the list a build replaces.
  Snapshot NICInventory = std::make_shared<const std::vector<Json::Value>>();
  Snapshot prevNICInventory = NICInventory;
};
