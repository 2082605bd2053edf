#pragma once
// What the Fibre Channel and the network resource managers share towards the job manager, the
// aggregator and the request server: a refresh loop on the manager's own thread, a current and a
// previous copy of the inventory elements, the readiness handshake and the running check.
//
// Where the elements come from is each manager's discovery. Until the adapters' discovery units
// exist, a manager's elements come from its collector (none by default, so the manager is ready
// with an empty inventory and contributes no section).
#include <json/json.h>
#include <pthread.h>

#include <vector>

#include "kivResourceManager.h"
#include "kivServiceThread.h"

class kivAdapterResourceManager : public kivResourceManager {
 public:
  // Supplies the inventory elements of one cache build.
  using Collector = std::vector<Json::Value> (*)();
  void setCollector(Collector collector);

  void cacheBuild() override;
  void stopResourceManagerJob() override;
  void init() override;
  void startInventory() override;
  int getInventoryJsonObject(std::vector<Json::Value>& inventory) override;
  bool isRunning() override;
  bool isInventoryReady(int query) override;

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
  ~kivAdapterResourceManager();

 private:
  const Traits traits_;
  Collector collector_ = nullptr;

  // Held for a whole build; readers only try it and otherwise take the previous copy.
  pthread_mutex_t buildLock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t previousLock_ = PTHREAD_MUTEX_INITIALIZER;
  // The refresh loop's stop request and waits (the loop runs on the job manager's thread).
  kivServiceThread loop_;
  bool buildInProgress_ = false;
  size_t discovered_ = 0;  // elements found by the last build
  std::vector<Json::Value> inventory_;
  std::vector<Json::Value> previousInventory_;
};
