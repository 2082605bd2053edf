// The push end to end: the job manager runs the Fibre Channel and network managers on their
// threads, the aggregator pushes their inventory through the real IPMI transport to zvksim, and a
// door bell armed at zvksim brings exactly one more push. Minutes are shrunk to seconds.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FCResourceManager.h"
#include "NICResourceManager.h"
#include "kivIPMIDBService.h"
#include "kivJobManager.h"
#include "kivJsonAggregator.h"
#include "kivServiceTiming.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

kivtest::ScratchRoot*& root = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& scratch) {
      return "{\"EnableResources\":[\"FibreChannelDevices\",\"EthernetDevices\"],"
             "\"InventoryQueryIntervalInSeconds\":1,\"PushInventoryFrequencyInMinutes\":60,"
             "\"IPMIDoorBellMonitorInterval\":1,\"LoggingLevel\":\"Info\","
             "\"KIVLogLocation\":\"" + scratch.path("/log/kiv.log") + "\"}";
    },
    kivtest::EnvironmentSteps().withFastIpmi(5).withSetUp(
        [](kivtest::ScratchRoot&) { kivtiming::setSecondsPerMinute(1); }));

std::vector<Json::Value> fcAdapters() {
  Json::Value a(Json::objectValue);
  a["Name"] = "vmhba2";
  a["Status"]["Health"] = "OK";
  a["Status"]["State"] = "Online";
  return {a};
}

std::vector<Json::Value> nicPorts() {
  Json::Value a(Json::objectValue), b(Json::objectValue);
  a["Name"] = "vmnic0";
  b["Name"] = "vmnic1";
  return {a, b};
}

bool waitForInventories(const kivtest::ZvkSim& sim, size_t n, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (sim.inventories().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(PushToZvk, DocumentArrivesAndTheDoorBellBringsOneMore) {
  ASSERT_TRUE(kivtest::ipmiDevLoaded());
  kivtest::ZvkSim sim(*root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  FCResourceManager::getInstance()->setCollector(fcAdapters);
  NICResourceManager::getInstance()->setCollector(nicPorts);

  kivJobManager* jobs = kivJobManager::getInstance();
  ASSERT_TRUE(jobs->startResourceManagers());
  kivJsonAggregator::getInstance()->sendInventory(false);
  kivIPMIDBService::getInstance()->startkivIPMIDBService();

  ASSERT_TRUE(waitForInventories(sim, 1, 4000)) << sim.output();
  const std::string expected =
      "{\"HostDataCollection\":{\"EthernetDevices\":[{\"Name\":\"vmnic0\"},{\"Name\":\"vmnic1\"}],"
      "\"FibreChannelDevices\":[{\"Name\":\"vmhba2\",\"Status\":{\"Health\":\"OK\",\"State\":"
      "\"Online\"}}]}}";
  EXPECT_EQ(expected, sim.inventories()[0]);

  sim.ringDoorBell();
  EXPECT_TRUE(waitForInventories(sim, 2, 3000));
  // The bell was armed for one poll: later polls bring nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  std::vector<std::string> inventories = sim.inventories();
  EXPECT_EQ(2u, inventories.size());
  if (inventories.size() >= 2) {
    EXPECT_EQ(expected, inventories[1]);
  }

  kivIPMIDBService::getInstance()->stopkivIPMIDBService();
  kivJsonAggregator::getInstance()->stopkivJsonAggregator();
  jobs->stopResourceManagers();
  for (const auto& c : sim.commands()) {
    EXPECT_EQ("WriteInventory", c.name);
    EXPECT_EQ("accepted", c.outcome) << c.detail;
  }
  std::string record = root->read("/opt/orxkiv/vital/orxKIVStartStop.txt");
  EXPECT_EQ(0u, record.find("last_start ")) << record;
  EXPECT_NE(std::string::npos, record.find("\ncurrent_start 0\n")) << record;
}

// Injected Fibre Channel and network events, raised on temporary manager objects as the request
// server does, arrive at zvksim once the first inventory collection has been made.
TEST(PushToZvk, InjectedAdapterEventsArrive) {
  kivtest::ZvkSim sim(*root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  kivJsonAggregator::firstInventoryPushComplete.store(true);
  {
    FCResourceManager fc;
    fc.generateTestEvent(385, "0123456789ABCDEF");
  }
  {
    NICResourceManager nic;
    nic.generateTestEvent(678, "FFFFFFFFFFFFFFFF");
  }
  std::vector<Json::Value> events = sim.eventObjects();
  ASSERT_EQ(2u, events.size()) << sim.output();
  EXPECT_EQ(385, events[0]["ID"].asInt());
  EXPECT_EQ("KIV-CLI", events[0]["Source"].asString());
  EXPECT_EQ("0123456789ABCDEF", events[0]["PhysicalLocation"].asString());
  EXPECT_EQ("FibreChannelDevice", events[0]["VariableData"]["Type"].asString());
  EXPECT_EQ("Injected Event", events[0]["VariableData"]["EventInfo"].asString());
  EXPECT_EQ(678, events[1]["ID"].asInt());
  EXPECT_EQ("EthernetDevice", events[1]["VariableData"]["Type"].asString());
  EXPECT_EQ("FFFFFFFFFFFFFFFF", events[1]["PhysicalLocation"].asString());
}

}  // namespace
