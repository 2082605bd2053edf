// Push period and door-bell interval configured far beyond any useful value (an operator's way of
// saying "never"): the threads must wait, not wrap the deadline into the past and push or poll in a
// tight loop. Minutes are real minutes here, as in the daemon.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FCResourceManager.h"
#include "kivFakeResourceManager.h"
#include "kivIPMIDBService.h"
#include "kivJsonAggregator.h"
#include "kivResourceManager.h"
#include "kivTestDaemon.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"

namespace {

kivtest::ScratchRoot*& root = kivtest::addTestEnvironment([](const kivtest::ScratchRoot& scratch) {
  return "{\"EnableResources\":[\"All\"],\"InventoryQueryIntervalInSeconds\":1,"
         "\"PushInventoryFrequencyInMinutes\":9223372036854775807,"
         "\"IPMIDoorBellMonitorInterval\":9223372036854775807,"
         "\"CacheRefreshInSeconds\":{\"FibreChannelDevices\":9223372036854775807},"
         "\"LoggingLevel\":\"Info\","
         "\"KIVLogLocation\":\"" + scratch.path("/log/kiv.log") + "\"}";
});

std::atomic<int> pushes{0};
int countingSender(const std::string&, const std::string&) {
  ++pushes;
  return 0;
}

std::atomic<int> polls{0};
bool countingProbe() {
  ++polls;
  return false;
}

TEST(HugeIntervals, NoPushOrPollLoop) {
  kivtest::RunResult r = kivtest::runInChild([] {
    kivtest::Journal journal;
    std::unique_ptr<kivtest::FakeResourceManager> fake[4];
    for (int type = 0; type < 4; ++type) {
      fake[type] = std::make_unique<kivtest::FakeResourceManager>(type, journal);
      kivFactory::replaceInstance(type, fake[type].get());
      Json::Value element(Json::objectValue);
      element["Name"] = "x";
      fake[type]->setElements(0, {element});
      fake[type]->finishBuild();
    }
    kivJsonAggregator::setSender(countingSender);
    kivIPMIDBService::setProbe(countingProbe);
    kivJsonAggregator::getInstance()->sendInventory(false);
    kivIPMIDBService::getInstance()->startkivIPMIDBService();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (pushes.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, pushes.load());  // the first push, after one readiness interval
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(1, pushes.load()) << "the period wrapped into the past";
    EXPECT_EQ(0, polls.load()) << "the door-bell interval wrapped into the past";
    auto stopping = std::chrono::steady_clock::now();
    kivIPMIDBService::getInstance()->stopkivIPMIDBService();
    kivJsonAggregator::getInstance()->stopkivJsonAggregator();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(500));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(0, r.status) << r.output;
}

std::atomic<int> builds{0};
std::vector<Json::Value> countingCollector() {
  ++builds;
  return {};
}

TEST(HugeIntervals, NoRebuildLoop) {
  kivtest::RunResult r = kivtest::runInChild([] {
    // The loop wakes every second here: a wrapped interval would build at each wake.
    kivAdapterResourceManager::setWaitSeconds(1);
    FCResourceManager fc;
    fc.setCollector(countingCollector);
    std::thread loop([&fc] { fc.init(); });
    // The first build, then a while in which a wrapped interval would have built again.
    EXPECT_TRUE(kivtest::waitFor([] { return builds.load() > 0; }, 5000, 5)) << "no first build";
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_EQ(1, builds.load()) << "the refresh interval wrapped into the past";
    fc.stopResourceManagerJob();
    loop.join();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(0, r.status) << r.output;
}

}  // namespace
