#pragma once
// Common base of the resource managers (Fibre Channel 0, host 1, storage 2, network 3) and the
// factory that maps a resource type number to its process-wide manager.
#include <json/json.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class kivResourceManager {
 public:
  // A list of inventory elements as a manager publishes it: never changed once published, so a
  // reader may keep it and read it after the manager has published the next one.
  using Snapshot = std::shared_ptr<const std::vector<Json::Value>>;

  // Slot order matters to nobody outside this library, but it is kept as the managers know it.
  virtual void cacheBuild() = 0;
  virtual void stopResourceManagerJob() = 0;
  virtual void init() = 0;
  virtual void startInventory() = 0;
  // The caller passes an empty vector; 0 when the current copy was given, 1 when the previous copy
  // was given because a cache build is running.
  virtual int getInventoryJsonObject(std::vector<Json::Value>& inventory) = 0;
  // Storage inventory by kind (1 controllers, 2 drives, 3 volumes, 4 enclosures).
  virtual int getInventoryJsonObject2(int kind, std::vector<Json::Value>& inventory);
  virtual int getTelemetryJsonObject(Json::Value& telemetry);
  virtual int getFileServiceJsonObject(std::vector<Json::Value>& fileService);
  virtual bool isRunning() = 0;
  // query is the number of the aggregator's readiness query, 0 to 8.
  virtual bool isInventoryReady(int query) = 0;
  // The elements the getters give, without a copy: kind 0 what getInventoryJsonObject gives, 1 to
  // 4 what getInventoryJsonObject2 gives for that kind. Same result values; `snapshot` is never
  // null afterwards. The default copies them through the getter once.
  virtual int getInventorySnapshot(int kind, Snapshot& snapshot);

 protected:
  kivResourceManager() = default;
  // Managers are never deleted through a base pointer, so the destructor is neither virtual nor
  // public.
  ~kivResourceManager() = default;
  kivResourceManager(const kivResourceManager&) = delete;
  kivResourceManager& operator=(const kivResourceManager&) = delete;

  // The readiness answer every manager gives after logging its cache state: a manager still not
  // ready at the last query (8) asks for a push at the end of its next completed build.
  bool answerInventoryReady(int query);
  // What every manager does at the end of a completed cache build: mark the cache ready and, when
  // the aggregator found this manager late, request exactly one push. pushText is the manager's own
  // debug line ("FCRM requesting cache push"), tag its module tag.
  void completeCacheBuild(const char* pushText, const char* tag);

  // True once the first cache build has completed; never set back.
  std::atomic<bool> cacheReady{false};
  // Set by readiness query 8 while not ready; cleared by the next completed build.
  std::atomic<bool> pushRequested{false};
};

// Maps resource types to their process-wide managers. Managers plug themselves in from their own
// unit with one line:
//
//   KIV_REGISTER_RESOURCE_MANAGER(1, HostResourceManager);
//
// which records the class's getInstance for that type while libkiv is loaded. Once every unit has
// registered, the factory's own unit creates the managers (host, storage, network, Fibre Channel),
// so all of them exist before main runs, whatever the configuration enables.
class kivFactory {
 public:
  using Creator = kivResourceManager* (*)();

  // The order in which the system takes the manager types: creation at load, the generic test
  // event's lists, the stop at daemon end.
  static constexpr int kManagerOrder[] = {1, 2, 3, 0};

  // The process-wide manager of a type: 0 Fibre Channel, 1 host, 2 storage, 3 network; null for a
  // type without a manager.
  kivResourceManager* createInstance(int type);

  // Records the creator of a type's manager; false for a type outside 0 to 3 or one that already
  // has a creator. Called from static initialisers through the macro below.
  static bool registerCreator(int type, Creator creator);

  // Puts another manager in a type's place and returns the one it replaces. Only tests use it, to
  // run the job manager and the aggregator against managers whose behaviour they control.
  static kivResourceManager* replaceInstance(int type, kivResourceManager* manager);

  // Creates every registered manager that does not exist yet, in kManagerOrder. Runs once when
  // libkiv is loaded; idempotent.
  static void createAll();

  struct Registration {
    Registration(int type, Creator creator) { registerCreator(type, creator); }
  };
};

// Registration runs before ordinary static initialisers of the library (the lower priority number),
// so the factory's creation pass finds every creator whatever the order of the units.
#define KIV_REGISTER_RESOURCE_MANAGER(type, cls)                                        \
  static const kivFactory::Registration kivResourceManagerRegistration_##cls            \
      __attribute__((init_priority(1000)))(type, []() -> kivResourceManager* {          \
        return cls::getInstance();                                                      \
      })

// Injected test events by event type (kivEventType.h). The part of the system that owns a type
// registers the raiser of its test events from its own unit, beside its factory line:
//
//   KIV_REGISTER_TEST_EVENTS(KIV_EVENT_TYPE_HOST, raiseHostTestEvent);
//
// and the request server's test-event dispatch hands an event-ID request of that type to it. The
// generic test event (708) is the dispatch's own.
class kivTestEventRegistry {
 public:
  // Raises one injected test event with this ID and physical location; the event is delivered
  // through kivEventHandler::generateEvent before the raiser returns.
  using Raiser = void (*)(int id, const std::string& location);

  // False for a type outside the table, a null raiser or a type that already has one. Called from
  // static initialisers through the macro below.
  static bool registerRaiser(int eventType, Raiser raiser);
  // The raiser of a type; null when no part of the system registered one.
  static Raiser raiser(int eventType);

  struct Registration {
    Registration(int eventType, Raiser raiser) { registerRaiser(eventType, raiser); }
  };
};

#define KIV_REGISTER_TEST_EVENTS(eventType, raiser)                                    \
  static const kivTestEventRegistry::Registration kivTestEventRegistration_##eventType \
      __attribute__((init_priority(1000)))(eventType, raiser)

// The raiser of a manager class whose test events are raised on a temporary object of its own (the
// running manager belongs to its thread).
template <class Manager>
void kivRaiseTestEventOnTemporary(int id, const std::string& location) {
  Manager().generateTestEvent(id, location);
}
