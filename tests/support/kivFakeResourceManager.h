#pragma once
// A resource manager whose readiness, inventory and thread behaviour a test controls, for driving
// the job manager and the aggregator through kivFactory::replaceInstance. It records what was
// called on it (init, stop, end of init, readiness queries) in a journal shared by all fakes.
#include <json/json.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kivResourceManager.h"

namespace kivtest {

class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  bool contains(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_)
      if (e == entry) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeResourceManager : public kivResourceManager {
 public:
  FakeResourceManager(int type, Journal& journal) : type_(type), journal_(journal) {}
  // Virtual here: tests own fakes and their subclasses through pointers of this class.
  virtual ~FakeResourceManager() = default;

  // Inventory elements: kind 0 for getInventoryJsonObject, 1 to 4 for getInventoryJsonObject2.
  void setElements(int kind, std::vector<Json::Value> elements) {
    std::lock_guard<std::mutex> lock(mutex_);
    elements_[kind] = std::move(elements);
  }
  // A completed cache build: ready, and the push request of a manager found late.
  void finishBuild() { completeCacheBuild("FAKE requesting cache push", "FAKE_RM"); }
  bool ready() const { return cacheReady.load(); }
  bool pushWanted() const { return pushRequested.load(); }
  std::vector<int> queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
  }

  void cacheBuild() override { finishBuild(); }
  void stopResourceManagerJob() override {
    journal_.add("stop " + std::to_string(type_));
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cond_.notify_all();
  }
  void init() override {
    journal_.add("init " + std::to_string(type_));
    startInventory();
    journal_.add("end " + std::to_string(type_));
  }
  void startInventory() override {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return stop_; });
  }
  int getInventoryJsonObject(std::vector<Json::Value>& inventory) override {
    std::lock_guard<std::mutex> lock(mutex_);
    inventory = elements_[0];
    return 0;
  }
  int getInventoryJsonObject2(int kind, std::vector<Json::Value>& inventory) override {
    std::lock_guard<std::mutex> lock(mutex_);
    inventory = elements_[kind];
    return 0;
  }
  bool isRunning() override { return cacheReady.load(); }
  bool isInventoryReady(int query) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queries_.push_back(query);
    }
    return answerInventoryReady(query);
  }

 private:
  int type_;
  Journal& journal_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool stop_ = false;
  std::map<int, std::vector<Json::Value>> elements_;
  std::vector<int> queries_;
};

// The base operations with their defaults, for checking that they leave their outputs alone.
class DefaultsOnlyManager final : public FakeResourceManager {
 public:
  using FakeResourceManager::FakeResourceManager;
  int getInventoryJsonObject2(int kind, std::vector<Json::Value>& inventory) override {
    return kivResourceManager::getInventoryJsonObject2(kind, inventory);
  }
};

}  // namespace kivtest
