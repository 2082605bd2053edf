// Job manager with every resource type enabled: threads created for 0, 1, 2, 3 in that order, the
// managers told to stop in the order 1, 2, 3, 0, and every thread joined before the stop returns.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivFakeResourceManager.h"
#include "kivJobManager.h"
#include "kivResourceManager.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"

namespace {

kivtest::ScratchRoot*& root = kivtest::addTestEnvironment([](const kivtest::ScratchRoot& scratch) {
  // "All" enables the four types together, so each one must appear in both the start and the stop
  // sequence; a disabled type would leave no "stop" entry to compare.
  return "{\"EnableResources\":[\"All\"],\"LoggingLevel\":\"Info\","
         "\"KIVLogLocation\":\"" + scratch.path("/log/kiv.log") + "\"}";
});

TEST(JobManagerAllEnabled, StopOrderIsHostStorageNetworkFibreChannel) {
  kivtest::Journal journal;
  // Declared after the journal and so destroyed before it, since the fakes write their entries
  // there.
  std::unique_ptr<kivtest::FakeResourceManager> fakes[4];
  kivResourceManager* previous[4] = {};
  for (int type = 0; type < 4; ++type) {
    fakes[type] = std::make_unique<kivtest::FakeResourceManager>(type, journal);
    previous[type] = kivFactory::replaceInstance(type, fakes[type].get());
  }
  kivJobManager* jobs = kivJobManager::getInstance();
  ASSERT_TRUE(jobs->startResourceManagers());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto allRunning = [&] {
    for (int type = 0; type < 4; ++type)
      if (!journal.contains("init " + std::to_string(type))) return false;
    return true;
  };
  // Waits up to three seconds for each manager's init to be entered, so that the stop meets four
  // running managers. The loop can also end by its deadline, hence the second check after it.
  while (!allRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(allRunning());

  auto stopped = std::async(std::launch::async, [jobs] { jobs->stopResourceManagers(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)));

  std::vector<std::string> stops;
  // Keeps only the stop entries, because init and end entries come from the manager threads and
  // can fall between them: "stop 1", "end 1", "stop 2" is reduced to "stop 1", "stop 2".
  for (const std::string& entry : journal.entries())
    if (entry.compare(0, 5, "stop ") == 0) stops.push_back(entry);
  EXPECT_EQ((std::vector<std::string>{"stop 1", "stop 2", "stop 3", "stop 0"}), stops);
  // Joined: every manager's init had returned when the stop returned.
  for (int type = 0; type < 4; ++type) EXPECT_TRUE(journal.contains("end " + std::to_string(type))) << type;
  // The factory was given plain pointers, so the earlier managers go back before the fakes are
  // destroyed at the end of the scope.
  for (int type = 0; type < 4; ++type) kivFactory::replaceInstance(type, previous[type]);
}

}  // namespace
