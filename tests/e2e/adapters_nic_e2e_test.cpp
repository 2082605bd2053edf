// The network manager end to end in one process: its refresh loop on the job manager's network
// thread over the localcli stand-in, the real aggregator and event handler, the real IPMI transport
// to zvksim, and the request server answering kivCli (inject mode). The test changes the adapter
// list right after a build, before the link-state probe that follows it one wait (1 s) later; the
// refresh interval (60 s) never comes round.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "NICResourceManager.h"
#include "kivJobManager.h"
#include "kivJsonAggregator.h"
#include "kivPath.h"
#include "kivServer.h"
#include "kivTestDaemon.h"
#include "kivTestEnvironment.h"
#include "kivTestJson.h"
#include "kivTestNic.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

using kivtest::parseJson;

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return R"({"CliMode":"inject","LoggingLevel":"info","EnableDebugLog":true,)"
             R"("EnableResources":["EthernetDevices"],"InventoryQueryIntervalInSeconds":1,)"
             R"("CacheRefreshInSeconds":{"EthernetDevices":60},"KIVLogLocation":")" +
             root.dir() + R"(/log/kiv.log","DebugLogLocation":")" + root.dir() +
             R"(/log/kivdebug.log"})";
    },
    kivtest::EnvironmentSteps().withSimBin().withLogger().withFastIpmi(5).withSetUp(
        [](kivtest::ScratchRoot& root) {
          root.mkdir("/var/run");
          root.mkdir("/opt/orxkiv/tmp");
          kivtest::useShortNicTiming();
        }));

kivtest::NicPort vmnic0(const std::string& link) {
  return kivtest::nicPort("vmnic0", "0000:c3:00.0", link, link == "Up" ? "25000" : "0", "b0:26:28:4e:1c:90");
}
// Without a cable type in its details: an "Up" link still counts, any other text gives "Other".
kivtest::NicPort vmnic1(const std::string& link) {
  return kivtest::nicPort("vmnic1", "0000:03:00.0", link, link == "Up" ? "10000" : "0", "a4:bf:01:4e:37:14");
}

// The port objects of the two ports as the event data carries them (no Status).
Json::Value data0() {
  return parseJson(R"({"FirmwareVersion":"223.0.161.0","MACAddress":"b0:26:28:4e:1c:90",
    "Manufacturer":"","Model":"Orxon ONL225 25Gb 2-port SFP28 LOM",
    "Oem":{"Description":"PCI 0000:c3:00.0 r001u01p0i00","DeviceName":"vmnic0",
           "PhysicalLocation":"3B01010000000902"},
    "PartNumber":"ORX-7F225-001","SerialNumber":"","SpeedMbps":25000})");
}
Json::Value data1(int speed) {
  Json::Value d = parseJson(R"({"FirmwareVersion":"0x800008e7","MACAddress":"a4:bf:01:4e:37:14",
    "Manufacturer":"","Model":"","Oem":{"Description":"PCI 0000:03:00.0 ","DeviceName":"vmnic1",
    "PhysicalLocation":"FFFFFFFFFFFFFFFF"},"PartNumber":"","SerialNumber":""})");
  d["SpeedMbps"] = speed;
  return d;
}
Json::Value withStatus(Json::Value data, const char* state, const char* health) {
  data["Status"]["State"] = state;
  data["Status"]["Health"] = health;
  return data;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  return kivtest::waitFor(condition, timeoutMs, 5);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t builds() { return count(kivtest::debugLogOf(*gRoot), "NIC_RM: Exiting CacheBuild"); }
size_t probesFound() { return count(kivtest::debugLogOf(*gRoot), "NIC_RM: Found a status change"); }

std::vector<Json::Value> eventsWithId(const kivtest::ZvkSim& sim, int id) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : sim.eventObjects())
    if (e["ID"].asInt() == id) out.push_back(e);
  return out;
}

kivtest::RunResult cli(std::vector<std::string> args) {
  args.insert(args.begin(), kivtest::binPath("kivCli"));
  return kivtest::run(args, {"KIV_CLI_REPLY_TIMEOUT=20"}, 30);
}

const std::string kSent = "kivCli: Test Event sent to ZVK. Please check logs for details.\n";
const std::string kNotSent =
    "kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n";

TEST(NicEndToEnd, SectionLinkEventsAndTestEvents) {
  ASSERT_TRUE(kivtest::ipmiDevLoaded());
  kivtest::placeNicOnBoard(*gRoot);
  kivtest::writeNicList(*gRoot, {vmnic0("Up"), vmnic1("Down")});
  kivtest::writeNicDetails(*gRoot, "vmnic0", "223.0.161.0", "DA", "Up");
  kivtest::writeNicDetails(*gRoot, "vmnic1", "0x800008e7", "", "Down");

  kivtest::ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready()) << sim.output();
  KIVServer::initializeKIVServer();
  const std::string pipe = kivpath::rooted(kivpath::kRequestPipe);
  ASSERT_TRUE(waitFor([&] {
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }, 3000));
  // Before the first inventory collection a network test event is dropped, and the client is told.
  EXPECT_EQ(kNotSent, cli({"-t", "680"}).output);

  // The probe comes one wait after a build, and each step must change the list before it: a wait
  // of three seconds gives the test that time also on a loaded machine.
  NICResourceManager::Timing timing = NICResourceManager::timing();
  timing.waitSeconds = 3;
  NICResourceManager::setTiming(timing);
  ASSERT_TRUE(kivJobManager::getInstance()->startResourceManagers());
  kivJsonAggregator::getInstance()->sendInventory(false);

  // The first push: the section as the manager builds it from the list.
  ASSERT_TRUE(waitFor([&] { return sim.inventories().size() >= 1; }, 8000));
  Json::Value expected(Json::objectValue);
  expected["HostDataCollection"]["EthernetDevices"].append(withStatus(data0(), "Running", "OK"));
  expected["HostDataCollection"]["EthernetDevices"].append(
      withStatus(data1(0), "Down", "Unknown"));
  EXPECT_EQ(expected, parseJson(sim.inventories()[0]));
  EXPECT_TRUE(sim.events().empty());

  // Each step changes the list right after a build; the probe one wait later finds the change
  // and rebuilds at once, and only a health that became "OK" raises an event.
  struct Step {
    const char* what;
    std::vector<kivtest::NicPort> ports;
    std::vector<std::vector<std::string>> health;  // (state, health) of vmnic0, vmnic1 afterwards
    size_t events680;                               // 680 events so far
  };
  const std::vector<Step> steps = {
      {"vmnic1's link comes up (Unknown to OK), vmnic0's goes down (OK to Unknown)",
       {vmnic0("Down"), vmnic1("Up")}, {{"Down", "Unknown"}, {"Running", "OK"}}, 1},
      {"vmnic0 unknown (Unknown to Critical), vmnic1 testing without a cable type (OK to Unknown)",
       {vmnic0("Unknown"), vmnic1("Testing")}, {{"Failed", "Critical"}, {"Other", "Unknown"}}, 1},
      {"vmnic0 up again (Critical to OK), vmnic1 down (Unknown to Unknown)",
       {vmnic0("Up"), vmnic1("Down")}, {{"Running", "OK"}, {"Down", "Unknown"}}, 2},
  };
  // The first push may come more than one wait after the build it holds, once the probe that
  // followed that build has passed: a timed build is brought on now (the last one made to look an
  // hour old), so that the first step, like the others, changes the list right after a build.
  size_t doneBuilds = builds();
  NICResourceManager::lastRefreshTime.store(std::time(nullptr) - 3600);
  ASSERT_TRUE(waitFor([&] { return builds() > doneBuilds; }, 8000));
  doneBuilds = builds();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t found = probesFound();
    kivtest::writeNicList(*gRoot, step.ports);
    ASSERT_TRUE(waitFor([&] { return builds() > doneBuilds; }, 8000));
    doneBuilds = builds();
    EXPECT_EQ(probesFound(), found + 1) << "rebuilt after the probe";
    EXPECT_EQ(NICResourceManager::getHealthOfIntf("vmnic0"), step.health[0]);
    EXPECT_EQ(NICResourceManager::getHealthOfIntf("vmnic1"), step.health[1]);
    EXPECT_EQ(eventsWithId(sim, 680).size(), step.events680);
  }
  EXPECT_EQ(sim.eventObjects().size(), 2u) << "no other event";
  const std::string debug = kivtest::debugLogOf(*gRoot);
  EXPECT_EQ(count(debug, "State change noticed from OK to Unknown"), 2u);
  EXPECT_EQ(debug.find("to Critical"), std::string::npos);

  std::vector<Json::Value> up = eventsWithId(sim, 680);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ("FFFFFFFFFFFFFFFF", up[0]["PhysicalLocation"].asString());
  EXPECT_EQ("KIV", up[0]["Source"].asString());
  Json::Value data(Json::objectValue);
  data["Data"] = data1(10000);
  data["EventInfo"] = "";
  data["Type"] = "EthernetDevice";
  EXPECT_EQ(data, up[0]["VariableData"]);
  EXPECT_EQ("3B01010000000902", up[1]["PhysicalLocation"].asString());
  data["Data"] = data0();
  EXPECT_EQ(data, up[1]["VariableData"]);

  // Network test events through the request server: the sample port on each platform family.
  struct Injected {
    const char* id;
    const char* family;
    const char* description;
  };
  const std::vector<Injected> injected = {
      {"678", "1590PID09090001", "PCI 0000:c3:00.0 r001u01p0i00"},
      {"680", "1590PID08080102", "PCI 0000:c3:00.0 r001i01s00"},
      {"678", "1590PID08080101", "PCI 0000:c3:00.0 r001i01s00"},
      {"680", "", ""},
  };
  for (const Injected& i : injected) {
    SCOPED_TRACE(i.family);
    kivUtils::platformFamily = i.family;
    kivUtils::platformFamilyCached.store(true);
    const size_t before = sim.events().size();
    EXPECT_EQ(kSent, cli({"-t", i.id, "-l", "0123456789ABCDEF"}).output);
    std::vector<Json::Value> events = sim.eventObjects();
    ASSERT_EQ(before + 1, events.size());
    const Json::Value& e = events.back();
    EXPECT_EQ(std::stoi(i.id), e["ID"].asInt());
    EXPECT_EQ("KIV-CLI", e["Source"].asString());
    EXPECT_EQ("0123456789ABCDEF", e["PhysicalLocation"].asString());
    Json::Value sample = parseJson(R"({"Data":{"FirmwareVersion":"3.2d 0x80000b5c 0.0.0",
      "MACAddress":"02:5A:31:7C:0E:93","Manufacturer":"Intel Corporation",
      "Model":"Intel(R) Ethernet Network Adapter X710-DA2",
      "Oem":{"DeviceName":"/sys/class/net/eth0","PhysicalLocation":"0123456789ABCDEF"},
      "PartNumber":"","SerialNumber":"","SpeedMbps":1000},
      "EventInfo":"Injected Event","Type":"EthernetDevice"})");
    sample["Data"]["Oem"]["Description"] = i.description;
    EXPECT_EQ(sample, e["VariableData"]);
  }
  // Without a location the event carries none.
  EXPECT_EQ(kSent, cli({"-t", "678"}).output);
  EXPECT_EQ("FFFFFFFFFFFFFFFF", sim.eventObjects().back()["PhysicalLocation"].asString());

  // Orderly stop: nothing hangs, the saved PCI list goes with the managers' threads.
  const auto stopping = std::chrono::steady_clock::now();
  kivJsonAggregator::getInstance()->stopkivJsonAggregator();
  kivJobManager::getInstance()->stopResourceManagers();
  KIVServer::stopKIVServer();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  EXPECT_FALSE(gRoot->exists("/opt/orxkiv/tmp/kiv_hwlist.txt"));
  EXPECT_FALSE(gRoot->exists("/opt/orxkiv/tmp/kiv_niclist.txt"));
  EXPECT_FALSE(gRoot->exists("/opt/orxkiv/tmp/kiv_nicAddDetails.txt"));
  kivUtils::geoIDMap.clear();
}

}  // namespace
