#pragma once
// Owns the inventory document: a push thread waits until every enabled resource manager is ready
// (at most nine readiness queries), pushes the document once, then again at the configured period
// or at once on request (door bell, a manager that became ready late). The document is
// {"HostDataCollection":{...}} with one member per non-empty section, sent compactly as the ZVK
// command "WriteInventory".
#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
  // Collects the managers' published lists into the sections and sends the document when one is
  // not empty.
  void createInventoryJsonString();
  // Writes the document from the collected sections and sends it.
  void sendJsonString();
  bool aggrThreadSleep(long seconds);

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
  using List = std::shared_ptr<const std::vector<Json::Value>>;
  // A section of the document, as the managers published its elements: an array of the elements
  // of every list in turn, or (the host's Oem) the last element of its last list.
  struct Section {
    bool object = false;
    std::vector<List> lists;
  };

  void addSection(const std::string& name, List list, bool object);
  // Drops the lists of the last document: once the managers have published new ones, they would
  // only hold memory until the next push.
  void releaseDocument();

  // By name, in the order jsoncpp keeps an object's members; only sections with elements.
  std::map<std::string, Section> sections;
};

// Section names of the inventory document by resource type (type 1's section is Oem).
extern std::map<int, std::string> kiv_RM_to_string;
