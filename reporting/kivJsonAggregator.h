#pragma once
// Owns the inventory document: a push thread waits until every enabled resource manager is ready
// (at most nine readiness queries), pushes the document once, then again at the configured period
// or at once on request (door bell, a manager that became ready late). The document is
// {"HostDataCollection":{...}} with one member per non-empty section, sent compactly as the ZVK
// command "WriteInventory".
#include <json/json.h>

#include <atomic>
#include <map>
#include <string>

#include "kivServiceThread.h"

class kivJsonAggregator {
 public:
  static kivJsonAggregator* getInstance();

  // false: create the push thread (once, at daemon start-up); true: request a push.
  void sendInventory(bool request);
  void stopkivJsonAggregator();
  // True once the first push attempt has completed (sent, failed or empty).
  bool isInventorySent();

  // Push thread internals (run on the push thread, in an aggregator object of its own).
  bool checkIfInventoryReady();
  void initializeCachePush();
  void createInventoryJsonString();
  void sendJsonString();
  bool aggrThreadSleep(long seconds);

  // The last document this object built (empty object before the first build, and on the push
  // thread's object once the push has ended: that object frees each document once it is sent).
  const Json::Value& document() const { return jsonDocument; }

  // Seam for tests: how a document reaches the ZVK. Default: the IPMI transport's named command,
  // 0 success and 1 failure. Null restores the default.
  using Sender = int (*)(const std::string& command, const std::string& payload);
  static void setSender(Sender sender);

  // The push thread; its mutex guards pushInventory.
  static kivServiceThread& service();

  static bool pushInventory;
  static std::atomic<bool> firstInventoryPushComplete;

  kivJsonAggregator();

 private:
  // Drops the last document's tree; until the next push it would only hold memory.
  void releaseDocument();

  Json::Value sections;
  Json::Value jsonDocument;
};

// Section names of the inventory document by resource type (type 1's section is Oem).
extern std::map<int, std::string> kiv_RM_to_string;
