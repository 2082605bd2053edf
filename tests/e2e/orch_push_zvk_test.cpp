// The push end to end: the job manager runs the Fibre Channel and network managers on their
// threads (the network manager over two ports of the localcli stand-in), the aggregator pushes
// their inventory through the real IPMI transport to zvksim, and a door bell armed at zvksim brings
// exactly one more push. Minutes are shrunk to seconds.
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
#include "kivTestNic.h"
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
    kivtest::EnvironmentSteps().withFastIpmi(5).withSimBin().withSetUp(
        [](kivtest::ScratchRoot& scratch) {
          kivtiming::setSecondsPerMinute(1);
          // Two ports of the network manager's stand-in command; no GeoID map in this process.
          kivtest::NicPort a, b;
          a.name = "vmnic0";
          a.pci = "0000:03:00.0";
          a.mac = "a4:bf:01:4e:37:14";
          b.name = "vmnic1";
          b.pci = "0000:03:00.1";
          b.mac = "a4:bf:01:4e:37:15";
          kivtest::writeNicList(scratch, {a, b});
          kivtest::writeNicDetails(scratch, "vmnic0", "0x800008e7", "Twisted Pair", "Up");
          kivtest::writeNicDetails(scratch, "vmnic1", "0x800008e7", "Twisted Pair", "Up");
        }));

std::vector<Json::Value> fcAdapters() {
  Json::Value a(Json::objectValue);
  a["Name"] = "vmhba2";
  a["Status"]["Health"] = "OK";
  a["Status"]["State"] = "Online";
  return {a};
}

// A port of the stand-in's list as the network manager writes it (members in name order).
std::string nicPort(const std::string& name, const std::string& pci, const std::string& mac) {
  return "{\"FirmwareVersion\":\"0x800008e7\",\"MACAddress\":\"" + mac + "\",\"Manufacturer\":\"\","
         "\"Model\":\"\",\"Oem\":{\"Description\":\"PCI " + pci + " \",\"DeviceName\":\"" + name +
         "\",\"PhysicalLocation\":\"FFFFFFFFFFFFFFFF\"},\"PartNumber\":\"\",\"SerialNumber\":\"\","
         "\"SpeedMbps\":10000,\"Status\":{\"Health\":\"OK\",\"State\":\"Running\"}}";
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

  kivJobManager* jobs = kivJobManager::getInstance();
  ASSERT_TRUE(jobs->startResourceManagers());
  kivJsonAggregator::getInstance()->sendInventory(false);
  kivIPMIDBService::getInstance()->startkivIPMIDBService();

  ASSERT_TRUE(waitForInventories(sim, 1, 4000)) << sim.output();
  const std::string expected =
      "{\"HostDataCollection\":{\"EthernetDevices\":[" + nicPort("vmnic0", "0000:03:00.0", "a4:bf:01:4e:37:14") + "," +
      nicPort("vmnic1", "0000:03:00.1", "a4:bf:01:4e:37:15") + "],"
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
