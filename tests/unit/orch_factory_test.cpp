// Resource-manager base and factory: the type mapping, the base defaults, the late-readiness
// handshake, and the Fibre Channel and network managers' side of it (threads, copies, readiness).
#include <gtest/gtest.h>
#include <json/json.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FCResourceManager.h"
#include "NICResourceManager.h"
#include "kivFakeResourceManager.h"
#include "kivJsonAggregator.h"
#include "kivResourceManager.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"

namespace {

// Checks that resource types resolve to shared manager objects, that the base class answers
// harmlessly by default, and that a manager finishing late asks for one inventory push. The
// base-class tests drive fake managers directly and read the aggregator's static pending flag,
// which they clear before checking it. The Fibre Channel test runs a real init() loop on its own
// thread and steers it through a collector that shares a mutex, a condition variable, a build
// counter and a hold flag with the test. The configuration set up here supplies the one-second
// refresh those timings rely on and the log file that the last test reads back.
kivtest::ScratchRoot*& root = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& scratch) {
      return "{\"EnableResources\":[\"All\"],\"LoggingLevel\":\"Info\","
             "\"CacheRefreshInSeconds\":{\"FibreChannelDevices\":1,\"EthernetDevices\":1},"
             "\"KIVLogLocation\":\"" + scratch.path("/log/kiv.log") + "\"}";
    },
    // The adapter managers' loops wake every second, so their 1-second interval builds each time.
    kivtest::EnvironmentSteps().withSetUp(
        [](kivtest::ScratchRoot&) { kivAdapterResourceManager::setWaitSeconds(1); }));

TEST(Factory, MapsTypesToTheirProcessWideManagers) {
  kivFactory factory;
  // The cast gives both sides the base pointer type, as the factory returns its managers through
  // the base class.
  EXPECT_EQ(static_cast<kivResourceManager*>(FCResourceManager::getInstance()),
            factory.createInstance(0));
  EXPECT_EQ(static_cast<kivResourceManager*>(NICResourceManager::getInstance()),
            factory.createInstance(3));
  // A second, temporary factory must give the same pointer, so the instances do not belong to one
  // factory object.
  for (int type : {0, 1, 2, 3}) EXPECT_EQ(factory.createInstance(type), kivFactory().createInstance(type));
  for (int type : {4, 5, 6, 100, -1}) EXPECT_EQ(nullptr, factory.createInstance(type)) << type;
}

TEST(Factory, RegistrationRefusesTypesWithoutAManagerAndSecondCreators) {
  auto creator = []() -> kivResourceManager* { return nullptr; };
  EXPECT_FALSE(kivFactory::registerCreator(4, creator));
  EXPECT_FALSE(kivFactory::registerCreator(-1, creator));
  // Type 0 already has the Fibre Channel manager's creator.
  EXPECT_FALSE(kivFactory::registerCreator(0, creator));
}

TEST(ResourceManagerBase, DefaultsLeaveTheirOutputsAlone) {
  kivtest::Journal journal;
  kivtest::DefaultsOnlyManager manager(2, journal);
  kivResourceManager& base = manager;
  // The seeded element would expose a default that clears the vector or appends to it.
  std::vector<Json::Value> v = {Json::Value("kept")};
  EXPECT_EQ(0, base.getInventoryJsonObject2(1, v));
  EXPECT_EQ(1u, v.size());
  Json::Value telemetry("kept");
  EXPECT_EQ(0, base.getTelemetryJsonObject(telemetry));
  EXPECT_EQ(Json::Value("kept"), telemetry);
  EXPECT_EQ(0, base.getFileServiceJsonObject(v));
  EXPECT_EQ(1u, v.size());
}

TEST(ResourceManagerBase, OnlyTheLastQueryOfAManagerNotReadyArmsThePush) {
  struct Case {
    bool ready;
    int query;
    bool answer;
    bool armed;
  };
  // Query 8 is the last one: unready, it answers false and arms the push, while 0 and 7 only
  // answer false. A ready manager answers true and arms nothing, even at 8.
  const Case cases[] = {{false, 0, false, false}, {false, 7, false, false}, {false, 8, false, true},
                        {true, 8, true, false},   {true, 0, true, false}};
  for (const Case& c : cases) {
    kivtest::Journal journal;
    kivtest::FakeResourceManager m(1, journal);
    if (c.ready) {
      kivJsonAggregator::pushInventory = false;
      m.finishBuild();
    }
    EXPECT_EQ(c.answer, m.isInventoryReady(c.query)) << c.ready << " " << c.query;
    EXPECT_EQ(c.armed, m.pushWanted()) << c.ready << " " << c.query;
  }
}

TEST(ResourceManagerBase, LateManagerRequestsOnePushAtItsFirstBuildOnly) {
  kivtest::Journal journal;
  kivtest::FakeResourceManager m(1, journal);
  // This query arms the push; the first finishBuild() below then uses it up.
  EXPECT_FALSE(m.isInventoryReady(8));
  // No push thread runs here: the request shows as the aggregator's pending flag.
  kivJsonAggregator::pushInventory = false;
  m.finishBuild();
  EXPECT_TRUE(kivJsonAggregator::pushInventory);
  EXPECT_FALSE(m.pushWanted());
  // Cleared again so that a second request would be visible; otherwise the flag would still be
  // true from the first build.
  kivJsonAggregator::pushInventory = false;
  m.finishBuild();
  EXPECT_FALSE(kivJsonAggregator::pushInventory);
}

// ---- Fibre Channel and network managers ----

std::mutex collectorMutex;
std::condition_variable collectorCond;
int builds = 0;
bool holdBuilds = false;  // while true, a build waits inside its collection

// Numbers each build and announces it before possibly blocking. The wait releases the mutex only
// while holdBuilds is true, so an unheld build keeps the lock until it returns, and the test
// cannot see its count earlier.
std::vector<Json::Value> collect() {
  std::unique_lock<std::mutex> lock(collectorMutex);
  int n = ++builds;
  collectorCond.notify_all();
  collectorCond.wait(lock, [] { return !holdBuilds; });
  Json::Value element(Json::objectValue);
  element["Build"] = n;
  return {element};
}

void resetCollector() {
  std::lock_guard<std::mutex> lock(collectorMutex);
  builds = 0;
  holdBuilds = false;
}

// Follows one manager through an unbuilt state, a first build, a second build held midway, and a
// stop. The element's Build number tells which build a reader's copy came from.
template <typename Manager>
void checkManager() {
  resetCollector();
  Manager manager;  // a separate object: starts nothing, reads nothing
  std::vector<Json::Value> v;
  EXPECT_EQ(0, manager.getInventoryJsonObject(v));
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(manager.isInventoryReady(0));
  manager.setCollector(collect);

  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr,
                              [](void* m) -> void* {
                                static_cast<Manager*>(m)->init();
                                return nullptr;
                              },
                              &manager));
  // The first build comes at once; the refresh interval (1 s) brings the next.
  {
    std::unique_lock<std::mutex> lock(collectorMutex);
    EXPECT_TRUE(collectorCond.wait_for(lock, std::chrono::seconds(1), [] { return builds >= 1; }));
    // Set under the lock after build 1 was seen, so build 1 has already left the collector and
    // only build 2 can be held. The next wait gives up the lock, letting build 2 start and count
    // itself.
    holdBuilds = true;
    EXPECT_TRUE(collectorCond.wait_for(lock, std::chrono::seconds(3), [] { return builds >= 2; }));
  }
  EXPECT_TRUE(manager.isInventoryReady(0));
  // During the second build readers get the previous copy, marked 1.
  v.clear();
  EXPECT_EQ(1, manager.getInventoryJsonObject(v));
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(1, v[0]["Build"].asInt());
  {
    // Changing the flag under the mutex keeps the waiting build from missing the wake-up.
    std::lock_guard<std::mutex> lock(collectorMutex);
    holdBuilds = false;
    collectorCond.notify_all();
  }
  // The stop may arrive while build 2 is still finishing; its result must be kept all the same, as
  // the final read expects Build 2 with return value 0.
  manager.stopResourceManagerJob();
  auto stopped = std::chrono::steady_clock::now();
  pthread_join(thread, nullptr);
  // The limit is below the loop's one-second wait, so a stop that merely let that wait run out
  // could fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(500));
  v.clear();
  EXPECT_EQ(0, manager.getInventoryJsonObject(v));
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(2, v[0]["Build"].asInt());
  EXPECT_TRUE(manager.isRunning());
}

// The network manager's loop, copies and stop over its real discovery are tested in
// adapters_nic_manager_test.
TEST(AdapterManagers, FibreChannelRunsBuildsServesCopiesAndStops) { checkManager<FCResourceManager>(); }

TEST(AdapterManagers, FibreChannelWithoutAdaptersCountsAsRunningAtOnce) {
  FCResourceManager fc;
  auto asked = std::chrono::steady_clock::now();
  // No init() thread was started for this object, so the answer cannot depend on a finished build.
  EXPECT_TRUE(fc.isRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
}

TEST(AdapterManagers, ReadinessIsLogged) {
  NICResourceManager nic;
  FCResourceManager fc;
  // The answers are ignored; the calls are made for their log lines, which show status 0 because
  // neither object has built anything.
  nic.isInventoryReady(0);
  fc.isInventoryReady(0);
  std::string log = root->read("/log/kiv.log");
  EXPECT_NE(std::string::npos, log.find("NIC_RM: NIC resource status 0"));
  EXPECT_NE(std::string::npos, log.find("FC_RM: FC cache status 0"));
}

}  // namespace
