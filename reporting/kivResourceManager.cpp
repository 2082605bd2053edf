#include "kivResourceManager.h"

#include <mutex>

#include "kivJsonAggregator.h"
#include "kivLogFormat.h"

int kivResourceManager::getInventoryJsonObject2(int, std::vector<Json::Value>&) { return 0; }

int kivResourceManager::getTelemetryJsonObject(Json::Value&) { return 0; }

int kivResourceManager::getFileServiceJsonObject(std::vector<Json::Value>&) { return 0; }

int kivResourceManager::getInventorySnapshot(int kind, Snapshot& snapshot) {
  auto elements = std::make_shared<std::vector<Json::Value>>();
  const int result =
      kind == 0 ? getInventoryJsonObject(*elements) : getInventoryJsonObject2(kind, *elements);
  snapshot = std::move(elements);
  return result;
}

bool kivResourceManager::answerInventoryReady(int query) {
  bool ready = cacheReady.load();
  if (query == 8 && !ready) pushRequested.store(true);
  return ready;
}

void kivResourceManager::completeCacheBuild(const char* pushText, const char* tag) {
  cacheReady.store(true);
  // exchange, so a request armed between the test and the clear is not lost: it is served by the
  // next build instead.
  if (pushRequested.exchange(false)) {
    KIV_LOG_DEBUG(tag, "%s", pushText);
    kivJsonAggregator::getInstance()->sendInventory(true);
  }
}

namespace {

constexpr int kManagerTypes = 4;
// Event types are 1 to 5 (kivEventType.h); slot 0 stays empty.
constexpr int kEventTypeSlots = 6;

// Written during loading (registrations, the creation pass) and by tests before any thread of
// theirs runs; only read afterwards. Constant-initialised, so usable from any static initialiser.
kivFactory::Creator creators[kManagerTypes] = {};
kivResourceManager* managers[kManagerTypes] = {};
kivTestEventRegistry::Raiser raisers[kEventTypeSlots] = {};
std::once_flag creationOnce;

// The creation pass, as an ordinary static initialiser of this unit.
[[maybe_unused]] const bool managersCreated = (kivFactory::createAll(), true);

}  // namespace

bool kivFactory::registerCreator(int type, Creator creator) {
  if (type < 0 || type >= kManagerTypes || creator == nullptr || creators[type] != nullptr)
    return false;
  creators[type] = creator;
  return true;
}

void kivFactory::createAll() {
  std::call_once(creationOnce, [] {
    for (int type : kManagerOrder) {
      if (creators[type] != nullptr && managers[type] == nullptr) managers[type] = creators[type]();
    }
  });
}

kivResourceManager* kivFactory::createInstance(int type) {
  if (type < 0 || type >= kManagerTypes) return nullptr;
  createAll();
  return managers[type];
}

kivResourceManager* kivFactory::replaceInstance(int type, kivResourceManager* manager) {
  if (type < 0 || type >= kManagerTypes) return nullptr;
  createAll();
  kivResourceManager* previous = managers[type];
  managers[type] = manager;
  return previous;
}

bool kivTestEventRegistry::registerRaiser(int eventType, Raiser raiser) {
  if (eventType <= 0 || eventType >= kEventTypeSlots || raiser == nullptr ||
      raisers[eventType] != nullptr)
    return false;
  raisers[eventType] = raiser;
  return true;
}

kivTestEventRegistry::Raiser kivTestEventRegistry::raiser(int eventType) {
  if (eventType <= 0 || eventType >= kEventTypeSlots) return nullptr;
  return raisers[eventType];
}
