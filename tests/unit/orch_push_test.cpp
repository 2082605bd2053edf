// Inventory push and door bell, driven through short intervals in the configuration: readiness
// queries every second, a push period of 3 minutes and a door-bell interval of 1 minute, with the
// minute shrunk to one second. The push thread runs once per process, so every scenario runs in a
// child of its own; documents are captured through the aggregator's sender seam.
#include <gtest/gtest.h>
#include <json/json.h>
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "kivConfig.h"
#include "kivFakeResourceManager.h"
#include "kivIPMIDBService.h"
#include "kivJsonAggregator.h"
#include "kivResourceManager.h"
#include "kivServiceTiming.h"
#include "kivTestDaemon.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The child's result: 1 when a check inside it failed (gtest has printed the failure).
int childStatus() { return ::testing::Test::HasFailure() ? 1 : 0; }

kivtest::ScratchRoot*& root = kivtest::addTestEnvironment([](const kivtest::ScratchRoot& scratch) {
  return "{\"EnableResources\":[\"All\"],\"InventoryQueryIntervalInSeconds\":1,"
         "\"PushInventoryFrequencyInMinutes\":3,\"IPMIDoorBellMonitorInterval\":1,"
         "\"LoggingLevel\":\"Info\",\"EnableDebugLog\":true,"
         "\"KIVLogLocation\":\"" + scratch.path("/log/kiv.log") + "\","
         "\"DebugLogLocation\":\"" + scratch.path("/log/kivdebug.log") + "\"}";
});

struct Push {
  double at;  // seconds since the scenario began
  std::string command;
  std::string payload;
};

std::mutex pushMutex;
std::vector<Push> pushes;
Clock::time_point scenarioStart;

double now() { return std::chrono::duration<double>(Clock::now() - scenarioStart).count(); }

int captureSender(const std::string& command, const std::string& payload) {
  std::lock_guard<std::mutex> lock(pushMutex);
  pushes.push_back({now(), command, payload});
  return 0;
}

std::vector<Push> captured() {
  std::lock_guard<std::mutex> lock(pushMutex);
  return pushes;
}

bool waitForPushes(size_t count, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (captured().size() < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void sleepUntil(double at) {
  std::this_thread::sleep_until(scenarioStart + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(at)));
}

Json::Value object(const char* member, const char* value) {
  Json::Value v(Json::objectValue);
  v[member] = value;
  return v;
}

// Fakes in the places of the four managers, all ready with an inventory unless a scenario says
// otherwise; the aggregator sends through captureSender.
struct Scenario {
  kivtest::Journal journal;
  std::unique_ptr<kivtest::FakeResourceManager> fake[4];
  Scenario() {
    // As the daemon does: both are made on the main thread before any other thread asks for them.
    kivConfig::getInstance();
    CPlusPlusLogging::Logger::getInstance();
    kivtiming::setSecondsPerMinute(1);
    kivJsonAggregator::setSender(captureSender);
    for (int type = 0; type < 4; ++type) {
      fake[type] = std::make_unique<kivtest::FakeResourceManager>(type, journal);
      kivFactory::replaceInstance(type, fake[type].get());
    }
    fake[0]->setElements(0, {object("Name", "fc0"), object("Name", "fc1")});
    fake[1]->setElements(0, {object("HostName", "esx01")});
    fake[2]->setElements(1, {object("Id", "c0")});
    for (int type = 0; type < 4; ++type) fake[type]->finishBuild();
    scenarioStart = Clock::now();
  }
};

const char* const kDocument =
    "{\"HostDataCollection\":{\"FibreChannelDevices\":[{\"Name\":\"fc0\"},{\"Name\":\"fc1\"}],"
    "\"Oem\":{\"HostName\":\"esx01\"},\"StorageControllers\":[{\"Id\":\"c0\"}]}}";

TEST(InventoryPush, AllReadyFirstPushAfterOneIntervalThenOnRequestThenPeriodically) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    kivJsonAggregator* aggregator = kivJsonAggregator::getInstance();
    aggregator->sendInventory(false);
    EXPECT_TRUE(waitForPushes(1, 3));
    std::vector<Push> p = captured();
    if (p.size() == 1) {
      EXPECT_NEAR(1.0, p[0].at, 0.4);
      EXPECT_EQ("WriteInventory", p[0].command);
      // Compact, sections in name order, only the non-empty ones; the host's element is an object.
      EXPECT_EQ(kDocument, p[0].payload);
    }
    // The flag is set when the push attempt ends, just after the sender has returned.
    auto flagDeadline = Clock::now() + std::chrono::seconds(1);
    while (!aggregator->isInventorySent() && Clock::now() < flagDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(aggregator->isInventorySent());
    for (int type = 0; type < 4; ++type) EXPECT_EQ(std::vector<int>{0}, s.fake[type]->queries());
    // A request wakes the thread at once.
    sleepUntil(1.5);
    aggregator->sendInventory(true);
    EXPECT_TRUE(waitForPushes(2, 1));
    p = captured();
    if (p.size() == 2) {
      EXPECT_NEAR(1.5, p[1].at, 0.2);
    }
    // Then the period (3 minutes of one second) counts from the end of that push.
    EXPECT_TRUE(waitForPushes(3, 4));
    p = captured();
    if (p.size() == 3) {
      EXPECT_NEAR(3.0, p[2].at - p[1].at, 0.3);
    }
    aggregator->stopkivJsonAggregator();
    EXPECT_LT(now() - p.back().at, 1.0) << "stop was not prompt";
    EXPECT_EQ(3u, captured().size());
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
}

TEST(InventoryPush, ManagerNeverReadyGivesPushAfterNineIntervalsAndItsLateBuildOneMore) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    // Not ready and, like a manager whose first build has not ended, without inventory.
    kivtest::FakeResourceManager late(1, s.journal);
    kivFactory::replaceInstance(1, &late);
    kivJsonAggregator* aggregator = kivJsonAggregator::getInstance();
    aggregator->sendInventory(false);
    // Requests before the first push are merged into it.
    sleepUntil(2.2);
    aggregator->sendInventory(true);
    sleepUntil(3.2);
    aggregator->sendInventory(true);
    EXPECT_TRUE(waitForPushes(1, 9));
    std::vector<Push> p = captured();
    if (!p.empty()) {
      EXPECT_NEAR(9.0, p[0].at, 0.5);
      EXPECT_EQ(std::string::npos, p[0].payload.find("Oem")) << p[0].payload;
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}), late.queries());
    // Every enabled manager was asked each time, also after the late one answered not ready.
    EXPECT_EQ(9u, s.fake[3]->queries().size());
    EXPECT_TRUE(late.pushWanted());
    EXPECT_FALSE(s.fake[0]->pushWanted());
    // The late manager's first completed build adds exactly one push; later builds add none.
    late.setElements(0, {object("HostName", "esx01")});
    late.finishBuild();
    EXPECT_TRUE(waitForPushes(2, 1));
    p = captured();
    if (p.size() == 2) {
      EXPECT_EQ(kDocument, p[1].payload);
    }
    EXPECT_FALSE(late.pushWanted());
    late.finishBuild();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(2u, captured().size());
    aggregator->stopkivJsonAggregator();
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
  std::string debug = root->read("/log/kivdebug.log");
  EXPECT_NE(std::string::npos, debug.find("JSON_AGGR: Dropping inventory send request"));
  EXPECT_NE(std::string::npos, debug.find("FAKE_RM: FAKE requesting cache push"));
  EXPECT_NE(std::string::npos, root->read("/log/kiv.log").find("JSON_AGGR: RM 1 not ready with inventory"));
}

TEST(InventoryPush, EmptyDocumentIsNotSentButCountsAsThePush) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    for (int type = 0; type < 4; ++type)
      for (int kind = 0; kind <= 4; ++kind) s.fake[type]->setElements(kind, {});
    kivJsonAggregator* aggregator = kivJsonAggregator::getInstance();
    aggregator->sendInventory(false);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!aggregator->isInventorySent() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(aggregator->isInventorySent());
    aggregator->sendInventory(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(captured().empty());
    aggregator->stopkivJsonAggregator();
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, root->read("/log/kiv.log").find("JSON_AGGR: No inventory information found!"));
}

TEST(InventoryPush, StopDuringTheReadinessWaitEndsWithoutAPush) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    kivJsonAggregator* aggregator = kivJsonAggregator::getInstance();
    aggregator->sendInventory(false);
    sleepUntil(0.3);
    aggregator->stopkivJsonAggregator();
    EXPECT_LT(now(), 0.6);
    EXPECT_TRUE(captured().empty());
    EXPECT_FALSE(aggregator->isInventorySent());
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
}

// A stop made before the push thread first ran (the daemon stopped right after its start) must not
// wait out a readiness interval: that stop's signal found no waiter.
TEST(InventoryPush, StopBeforeThePushThreadRanEndsItAtOnce) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    kivServiceThread& push = kivJsonAggregator::service();
    {
      // Held, so the thread is started but cannot reach its first wait before the stop is made.
      kivServiceThread::Guard held(push);
      kivJsonAggregator::getInstance()->sendInventory(false);
      push.requestStop(held);
    }
    // Joined here without a further signal; the readiness interval is one second.
    auto joined = std::async(std::launch::async, [&push] { push.join(); });
    EXPECT_EQ(std::future_status::ready, joined.wait_for(std::chrono::milliseconds(500)))
        << "the push thread waited for its readiness interval";
    EXPECT_TRUE(captured().empty());
    EXPECT_FALSE(kivJsonAggregator::getInstance()->isInventorySent());
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
}

// Bytes of heap in use in every arena, mapped chunks included.
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A large server's document is most of the daemon's memory: the push thread frees it once it is
// sent instead of keeping it until the next push, an hour later by default.
TEST(InventoryPush, TheSentDocumentIsNotKeptUntilTheNextPush) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    std::vector<Json::Value> drives;
    for (int i = 0; i < 4000; ++i) {
      Json::Value drive(Json::objectValue);
      for (int m = 0; m < 8; ++m)
        drive["Member" + std::to_string(m)] = std::string(40, static_cast<char>('a' + m)) + std::to_string(i);
      drives.push_back(std::move(drive));
    }
    s.fake[2]->setElements(2, std::move(drives));
    const size_t base = heapInUse();
    kivJsonAggregator* aggregator = kivJsonAggregator::getInstance();
    aggregator->sendInventory(false);
    EXPECT_TRUE(waitForPushes(1, 3));
    size_t text = 0;
    {
      std::lock_guard<std::mutex> lock(pushMutex);
      if (!pushes.empty()) text = pushes[0].payload.size();
    }
    if (text > 0) {
      // The document's text stays in the capture; its tree takes several times as much.
      const size_t margin = 1u << 20;
      EXPECT_TRUE(kivtest::waitFor([&] { return heapInUse() < base + text + margin; }, 2000, 5))
          << "heap in use " << heapInUse() - base << " bytes above the start, document text " << text;
    }
    aggregator->stopkivJsonAggregator();
    EXPECT_EQ(1u, captured().size());
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
}

// ---- Door bell ----

std::mutex probeMutex;
std::vector<double> probes;
// Rings on the second poll only.
bool ringOnSecondPoll() {
  std::lock_guard<std::mutex> lock(probeMutex);
  probes.push_back(now());
  return probes.size() == 2;
}
std::vector<double> probeTimes() {
  std::lock_guard<std::mutex> lock(probeMutex);
  return probes;
}

TEST(DoorBell, RingingTriggersOnePush) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    kivIPMIDBService::setProbe(ringOnSecondPoll);
    kivJsonAggregator::getInstance()->sendInventory(false);
    kivIPMIDBService::getInstance()->startkivIPMIDBService();
    sleepUntil(3.5);
    kivIPMIDBService::getInstance()->stopkivIPMIDBService();
    EXPECT_LT(now(), 3.8) << "door-bell stop was not prompt";
    kivJsonAggregator::getInstance()->stopkivJsonAggregator();
    std::vector<double> polls = probeTimes();
    // One poll per interval (one second), the first one interval after the start.
    EXPECT_EQ(3u, polls.size());
    if (polls.size() == 3) {
      EXPECT_NEAR(1.0, polls[0], 0.3);
      EXPECT_NEAR(2.0, polls[1], 0.3);
    }
    // The first push, and the one the bell asked for right after the second poll.
    std::vector<Push> p = captured();
    EXPECT_EQ(2u, p.size());
    if (p.size() == 2 && polls.size() >= 2) {
      EXPECT_NEAR(polls[1], p[1].at, 0.2);
    }
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
}

TEST(DoorBell, StopBeforeTheFirstPollPollsNothing) {
  kivtest::RunResult r = kivtest::runInChild([] {
    Scenario s;
    kivIPMIDBService::setProbe(ringOnSecondPoll);
    kivIPMIDBService::getInstance()->startkivIPMIDBService();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kivIPMIDBService::getInstance()->stopkivIPMIDBService();
    EXPECT_LT(now(), 0.5);
    EXPECT_TRUE(probeTimes().empty());
    return childStatus();
  });
  EXPECT_EQ(0, r.status) << r.output;
}

}  // namespace
