// The storage manager's refresh loop on a thread of its own, against the fixture factory: the wait
// step, the first build at once, polls between timed builds, a rebuild on invalidation, readers
// served from the previous copy during a build, and a stop that always returns.
//
// The configured storage interval is 2 s and the poll interval is shortened to 1 s, so the loop
// wakes every second.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "SASResourceManager.h"
#include "kivJsonAggregator.h"
#include "kivTestDaemon.h"
#include "kivTestStorage.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"

namespace {

using kivtest::FixtureStorageFactory;
using Clock = std::chrono::steady_clock;

// The storage interval of this process: 2 s, or what a test that runs this binary again asks for.
std::string interval() {
  const char* value = std::getenv("KIV_STORAGE_LOOP_INTERVAL");
  return value != nullptr ? value : "2";
}

kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return "{\"LoggingLevel\":\"error\",\"EnableDebugLog\":false,\"KIVLogLocation\":\"" +
             root.dir() +
             "/log/kiv.log\",\"DebugLogLocation\":\"syslog\","
             "\"CacheRefreshInSeconds\":{\"StorageControllers\":" + interval() + "}}";
    },
    kivtest::EnvironmentSteps().withSetUp([](kivtest::ScratchRoot&) {
      kivtest::registerFixtureStorageFactory();
      SASResourceManager::Timing t;
      t.pollIntervalSeconds = 1;
      t.runningRetryPauseMs = 20;
      SASResourceManager::setTiming(t);
    }));

// Waits until `done` holds; false after timeoutMs.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  return kivtest::waitFor(done, timeoutMs, 5);
}

void writeFixture(int delayMs, const char* serial) {
  Json::Value c(Json::objectValue);
  c["id"] = "c0";
  c["delayMs"] = delayMs;
  c["record"]["SerialNumber"] = serial;
  Json::Value f(Json::objectValue);
  f["controllers"].append(c);
  kivtest::writeStorageFixture(*gRoot, f);
}

// Class-wide loop state as it is when libkiv has just been loaded.
void freshLoopState() {
  SASResourceManager::service().clearStop();
  {
    kivServiceThread::Guard held(SASResourceManager::service());
    SASResourceManager::refreshCache = true;
    SASResourceManager::sendInventoryToZVK = false;
  }
  SASResourceManager::lastRefreshTime.store(0);
  SASResourceManager::lastPollTime.store(0);
  FixtureStorageFactory::getInstance()->reset();
}

// stopResourceManagerJob on another thread; true when it returned within the time. The request only
// asks (the job manager bounds the wait for the thread), so it must return at once whatever the loop
// does; one that hangs is left behind on its detached thread, so the test fails instead of hanging.
bool stopReturnsWithin(SASResourceManager& m, int timeoutMs) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([&m, done] {
    m.stopResourceManagerJob();
    done->set_value();
  }).detach();
  return returned.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

TEST(StorageLoop, WaitStep) {
  struct Case {
    int64_t interval;
    long poll;
    long step;
  };
  const Case cases[] = {{0, 10, 10},  {10, 10, 10}, {30, 10, 10}, {3600, 10, 10}, {45, 10, 5},
                        {7, 10, 1},   {2, 1, 1},    {-45, 10, 5}, {-7, 10, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(c.step, SASResourceManager::waitStep(c.interval, c.poll))
        << c.interval << " / " << c.poll;
}

TEST(StorageLoop, BuildsPollsInvalidationAndStop) {
  freshLoopState();
  FixtureStorageFactory* factory = FixtureStorageFactory::getInstance();
  writeFixture(0, "FIRST");
  SASResourceManager m;
  EXPECT_FALSE(m.isInventoryReady(0));
  std::thread loop([&m] { m.init(); });

  // The first build starts at once, without waiting for a turn.
  ASSERT_TRUE(waitFor([&] { return m.isInventoryReady(0); }, 500));
  EXPECT_EQ(1, factory->discoveries());

  // A turn a second polls the devices; the timed rebuild comes once the 2 s interval has passed
  // (counted in whole seconds of the wall clock, so up to a second early).
  ASSERT_TRUE(waitFor([&] { return factory->discoveries() == 2; }, 3500));
  ASSERT_TRUE(waitFor([&] { return factory->polls() >= 1; }, 1500));
  ASSERT_NE(nullptr, factory->controller("c0"));
  EXPECT_GE(factory->controller("c0")->polls(), 1);

  // Right after a timed turn, an invalidation rebuilds at once and does not poll.
  const int polls = factory->polls();
  ASSERT_TRUE(waitFor([&] { return factory->polls() > polls; }, 1500));
  const int builds = factory->discoveries();
  const int pollsBefore = factory->polls();
  SASResourceManager::invalidateInventoryCache();
  ASSERT_TRUE(waitFor([&] { return factory->discoveries() == builds + 1; }, 300));
  EXPECT_EQ(pollsBefore, factory->polls());

  // During a slow build readers get the previous copy at once.
  writeFixture(600, "SECOND");
  SASResourceManager::invalidateInventoryCache();
  ASSERT_TRUE(waitFor([] { return SASResourceManager::_cacheBuildInProgress.load(); }, 500));
  const auto asked = Clock::now();
  std::vector<Json::Value> out;
  EXPECT_EQ(1, m.getInventoryJsonObject2(1, out));
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(200));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("FIRST", out[0]["SerialNumber"].asString());
  ASSERT_TRUE(waitFor([] { return !SASResourceManager::_cacheBuildInProgress.load(); }, 2000));
  out.clear();
  EXPECT_EQ(0, m.getInventoryJsonObject2(1, out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("SECOND", out[0]["SerialNumber"].asString());
  EXPECT_TRUE(m.isRunning());

  // A stop requested during a build returns at once and takes effect when the build has ended: the
  // stop work comes after it, on the loop's thread.
  writeFixture(300, "THIRD");
  SASResourceManager::invalidateInventoryCache();
  ASSERT_TRUE(waitFor([] { return SASResourceManager::_cacheBuildInProgress.load(); }, 500));
  const auto stopAsked = Clock::now();
  EXPECT_TRUE(stopReturnsWithin(m, 100));
  EXPECT_EQ(0, factory->shutdowns());
  loop.join();
  EXPECT_GE(Clock::now() - stopAsked, std::chrono::milliseconds(100));
  EXPECT_EQ(1, factory->shutdowns());
  EXPECT_FALSE(SASResourceManager::_cacheBuildInProgress.load());
}

// Run by the test below with an interval of an hour: every turn polls, none rebuilds.
TEST(StorageLoop, DISABLED_PollsBetweenBuilds) {
  freshLoopState();
  FixtureStorageFactory* factory = FixtureStorageFactory::getInstance();
  writeFixture(0, "X");
  SASResourceManager m;
  std::thread loop([&m] { m.init(); });
  EXPECT_TRUE(waitFor([&] { return factory->polls() >= 2; }, 3000));
  EXPECT_EQ(1, factory->discoveries());
  EXPECT_TRUE(stopReturnsWithin(m, 1000));
  loop.join();
}

TEST(StorageLoop, PollsBetweenBuilds) {
  kivtest::RunResult r = kivtest::runSelf("StorageLoop.DISABLED_PollsBetweenBuilds",
                                          {"KIV_STORAGE_LOOP_INTERVAL=3600"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test")) << r.output;
}

// Run by the test below with an interval of 1 s and a poll interval of 2 s: the loop wakes at the
// greatest common divisor, every second, and rebuilds at each turn; waking at the poll interval
// would rebuild only every other second.
TEST(StorageLoop, DISABLED_WakesAtTheWaitStep) {
  freshLoopState();
  SASResourceManager::Timing t = SASResourceManager::timing();
  t.pollIntervalSeconds = 2;
  SASResourceManager::setTiming(t);
  FixtureStorageFactory* factory = FixtureStorageFactory::getInstance();
  writeFixture(0, "X");
  SASResourceManager m;
  std::thread loop([&m] { m.init(); });
  const auto started = Clock::now();
  EXPECT_TRUE(waitFor([&] { return factory->discoveries() >= 3; }, 3000));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_TRUE(stopReturnsWithin(m, 1000));
  loop.join();
}

TEST(StorageLoop, WakesAtTheWaitStep) {
  kivtest::RunResult r =
      kivtest::runSelf("StorageLoop.DISABLED_WakesAtTheWaitStep", {"KIV_STORAGE_LOOP_INTERVAL=1"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test")) << r.output;
}

TEST(StorageLoop, StopWithoutARunningLoopReturns) {
  freshLoopState();
  FixtureStorageFactory* factory = FixtureStorageFactory::getInstance();
  writeFixture(0, "X");
  SASResourceManager m;
  // No loop has started: the request returns at once all the same.
  ASSERT_TRUE(stopReturnsWithin(m, 1000));
  // A loop started after the request serves it at its first turn, before any build.
  std::thread loop([&m] { m.init(); });
  loop.join();
  EXPECT_EQ(0, factory->discoveries());
  EXPECT_EQ(1, factory->shutdowns());

  // A loop that has left without doing the stop work (as after a clock failure) is not waited for
  // either.
  EXPECT_TRUE(stopReturnsWithin(m, 1000));
}

TEST(StorageLoop, StopAfterTheLoopEndedByAnExceptionReturns) {
  freshLoopState();
  Json::Value c(Json::objectValue);
  c["id"] = "c0";
  c["throwOnPoll"] = true;
  Json::Value f(Json::objectValue);
  f["controllers"].append(c);
  kivtest::writeStorageFixture(*gRoot, f);
  SASResourceManager m;
  // As the job manager runs a manager: an exception ends the thread, not the process.
  std::promise<bool> threw;
  std::future<bool> ended = threw.get_future();
  std::thread loop([&m, &threw] {
    try {
      m.init();
      threw.set_value(false);
    } catch (const std::exception&) {
      threw.set_value(true);
    }
  });
  ASSERT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(3)));
  EXPECT_TRUE(ended.get());
  loop.join();
  // The poll's list gave its references back: only the factory's own is left.
  kivtest::FixtureStorageController* polled = FixtureStorageFactory::getInstance()->controller("c0");
  ASSERT_NE(nullptr, polled);
  EXPECT_EQ(1, polled->refCount.load());
  // The loop is gone without its stop work: the stop request must not wait for it.
  EXPECT_TRUE(stopReturnsWithin(m, 1000));
}

TEST(StorageLoop, StopOfAnIdleLoopIsPrompt) {
  freshLoopState();
  writeFixture(0, "X");
  SASResourceManager m;
  std::thread loop([&m] { m.init(); });
  ASSERT_TRUE(waitFor([&] { return m.isInventoryReady(0); }, 500));
  const auto asked = Clock::now();
  EXPECT_TRUE(stopReturnsWithin(m, 1000));
  loop.join();
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
}

}  // namespace
