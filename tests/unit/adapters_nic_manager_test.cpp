// The network manager over the localcli stand-in: its section as built from the adapter list, the
// error paths of the list, ports that leave it, the previous copy during a build, readiness and the
// late push request, the refresh loop with its link-state probe, its interval and its stop, the
// running check, and the saved PCI list kept until every manager thread has ended. Events stay
// behind the handler's filter here (no inventory collection has completed in this process); they
// are tested against zvksim in adapters_nic_e2e_test.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NICPhysicalAdapter.h"
#include "NICResourceManager.h"
#include "kivAdapterResourceManager.h"
#include "kivFakeResourceManager.h"
#include "kivJobManager.h"
#include "kivJsonAggregator.h"
#include "kivOSInterface.h"
#include "kivTestDaemon.h"
#include "kivTestEnvironment.h"
#include "kivTestJson.h"
#include "kivTestNic.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

using kivtest::parseJson;

// The refresh interval (4 s) is longer than the probe's distance (one wait of 1 s). The Fibre
// Channel type is enabled for the stop order of the last test, which puts a manager of its own there.
kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return R"({"EnableResources":["FibreChannelDevices","EthernetDevices"],"LoggingLevel":"info","EnableDebugLog":true,)"
             R"("CacheRefreshInSeconds":{"EthernetDevices":4},"KIVLogLocation":")" +
             root.dir() + R"(/log/kiv.log","DebugLogLocation":")" + root.dir() +
             R"(/log/kivdebug.log"})";
    },
    kivtest::EnvironmentSteps().withSimBin().withLogger().withSetUp([](kivtest::ScratchRoot& root) {
      root.mkdir("/opt/orxkiv/tmp");
      kivtest::useShortNicTiming();
    }));

// Half duplex where the link is not up.
kivtest::NicPort port(const std::string& name, const std::string& pci, const std::string& link,
                      const std::string& speed, const std::string& mac) {
  kivtest::NicPort p = kivtest::nicPort(name, pci, link, speed, mac);
  p.duplex = link == "Up" ? "Full" : "Half";
  return p;
}

const kivtest::NicPort kPort0 = port("vmnic0", "0000:c3:00.0", "Up", "25000", "b0:26:28:4e:1c:90");
const kivtest::NicPort kPort1 = port("vmnic1", "0000:03:00.0", "Down", "0", "a4:bf:01:4e:37:14");

// The elements the inventory JSON gives these two ports (vmnic1 as its link is given).
Json::Value element0() {
  return parseJson(R"({"FirmwareVersion":"223.0.161.0","MACAddress":"b0:26:28:4e:1c:90",
    "Manufacturer":"","Model":"Orxon ONL225 25Gb 2-port SFP28 LOM",
    "Oem":{"Description":"PCI 0000:c3:00.0 r001u01p0i00","DeviceName":"vmnic0",
           "PhysicalLocation":"3B01010000000902"},
    "PartNumber":"ORX-7F225-001","SerialNumber":"","SpeedMbps":25000,
    "Status":{"Health":"OK","State":"Running"}})");
}
Json::Value element1(bool up) {
  Json::Value e = parseJson(R"({"FirmwareVersion":"0x800008e7","MACAddress":"a4:bf:01:4e:37:14",
    "Manufacturer":"","Model":"","Oem":{"Description":"PCI 0000:03:00.0 ","DeviceName":"vmnic1",
    "PhysicalLocation":"FFFFFFFFFFFFFFFF"},"PartNumber":"","SerialNumber":"","SpeedMbps":0,
    "Status":{"Health":"Unknown","State":"Down"}})");
  if (up) {
    e["SpeedMbps"] = 10000;
    e["Status"]["Health"] = "OK";
    e["Status"]["State"] = "Running";
  }
  return e;
}

Json::Value asArray(const std::vector<Json::Value>& list) {
  Json::Value a(Json::arrayValue);
  for (const auto& v : list) a.append(v);
  Json::StreamWriterBuilder writer;
  return parseJson(Json::writeString(writer, a));
}

Json::Value section(NICResourceManager& m, int expectedResult = 0) {
  std::vector<Json::Value> out;
  EXPECT_EQ(expectedResult, m.getInventoryJsonObject(out));
  return asArray(out);
}

Json::Value array(std::vector<Json::Value> elements) { return asArray(elements); }

bool takeAggregatorPush() {
  kivServiceThread::Guard held(kivJsonAggregator::service());
  bool pending = kivJsonAggregator::pushInventory;
  kivJsonAggregator::pushInventory = false;
  return pending;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NicManager : public ::testing::Test {
 protected:
  void SetUp() override {
    kivUtils::geoIDMap.clear();
    kivtest::placeNicOnBoard(*gRoot);
    kivtest::writeNicList(*gRoot, {kPort0, kPort1});
    kivtest::writeNicDetails(*gRoot, "vmnic0", "223.0.161.0", "DA", "Up");
    kivtest::writeNicDetails(*gRoot, "vmnic1", "0x800008e7", "Twisted Pair", "Down");
    kivtest::setLocalcliStatus(*gRoot, "network_nic_list", 0);
    kivtest::setLocalcliDelay(*gRoot, "network_nic_list", 0);
    resetClassState();
    takeAggregatorPush();
  }
  void TearDown() override { kivUtils::geoIDMap.clear(); }

  // The class-wide state as libkiv loads it: no ports, no build yet, the loop's first turn a build.
  static void resetClassState() {
    {
      std::lock_guard<std::mutex> lock(NICResourceManager::mlock);
      std::lock_guard<std::mutex> previous(NICResourceManager::prevInventoryLock);
      NICResourceManager::_NICInfo.clear();
      NICResourceManager::_prevNICInfo.clear();
    }
    NICResourceManager::lastRefreshTime.store(0);
    {
      kivServiceThread::Guard held(NICResourceManager::service());
      NICResourceManager::refreshCache = true;
      NICResourceManager::checkNICState = false;
    }
    NICResourceManager::service().clearStop();
  }
};

TEST_F(NicManager, SectionAsTheListGivesIt) {
  NICResourceManager m;
  EXPECT_EQ(section(m), Json::Value(Json::arrayValue));
  m.cacheBuild();
  EXPECT_EQ(section(m), array({element0(), element1(false)}));
  // Members sorted by name in the compact text, the speed a number.
  std::vector<Json::Value> out;
  m.getInventoryJsonObject(out);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, out[0]);
  EXPECT_EQ(0u, text.find(R"({"FirmwareVersion":"223.0.161.0","MACAddress":)")) << text;
  EXPECT_NE(std::string::npos, text.find(R"("SpeedMbps":25000,)")) << text;
  EXPECT_NE(kivtest::debugLogOf(*gRoot).find("Printing Ethernet Instance 1:    {"),
            std::string::npos);
  // The commands: the list once, each port's details once, nothing through a shell or a file.
  const std::vector<std::string> calls = kivtest::localcliCalls(*gRoot);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"network nic list", "network nic get -n vmnic0",
                                      "network nic get -n vmnic1"}));
  EXPECT_FALSE(gRoot->exists("/opt/orxkiv/tmp/kiv_niclist.txt"));
  EXPECT_FALSE(gRoot->exists("/opt/orxkiv/tmp/kiv_nicAddDetails.txt"));
}

TEST_F(NicManager, UnreadableListsKeepTheLastPortsAndRemovedPortsLeave) {
  NICResourceManager m;
  m.cacheBuild();
  const Json::Value both = array({element0(), element1(false)});
  ASSERT_EQ(section(m), both);

  struct Failure {
    std::function<void()> arrange;
    const char* line;  // in the main log (error) or the debug log
    bool error;
  };
  const std::string heading = kivtest::nicListText({});
  const std::vector<Failure> failures = {
      {[] { kivtest::setLocalcliStatus(*gRoot, "network_nic_list", 1); },
       "Error occurred in gathering network interface information.", true},
      {[] { kivtest::replaceFile(gRoot->path("/sim/localcli/network_nic_list.txt"), ""); },
       "Unable to find NIC information.", false},
      {[] {
         kivtest::replaceFile(gRoot->path("/sim/localcli/network_nic_list.txt"),
                              "Interface  PCI\n----\nvmnic0 0000:c3:00.0 d Up Up 1 F m 1500 x\n");
       },
       "Unable to find NIC information.", false},
      {[&] {
         kivtest::replaceFile(gRoot->path("/sim/localcli/network_nic_list.txt"),
                              kivtest::nicListText({kPort0}) + "vmnic1 0000:03:00.0 ixgben Up\n");
       },
       "An error occurred while trying to fetch NIC information", false},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.line);
    const size_t mainBefore = kivtest::mainLogOf(*gRoot).size();
    const size_t debugBefore = kivtest::debugLogOf(*gRoot).size();
    f.arrange();
    m.cacheBuild();
    // The section and the ports stay as the last build that read the list found them.
    EXPECT_EQ(section(m), both);
    EXPECT_EQ(NICResourceManager::getHealthOfIntf("vmnic1"),
              (std::vector<std::string>{"Down", "Unknown"}));
    const std::string log = f.error ? kivtest::mainLogOf(*gRoot).substr(mainBefore)
                                    : kivtest::debugLogOf(*gRoot).substr(debugBefore);
    EXPECT_NE(log.find(f.line), std::string::npos) << log;
    kivtest::setLocalcliStatus(*gRoot, "network_nic_list", 0);
    kivtest::writeNicList(*gRoot, {kPort0, kPort1});
  }

  // A port that leaves the list leaves the section; a list without ports empties it.
  kivtest::writeNicList(*gRoot, {kPort0});
  m.cacheBuild();
  EXPECT_EQ(section(m), array({element0()}));
  EXPECT_TRUE(NICResourceManager::getHealthOfIntf("vmnic1").empty());
  kivtest::writeNicList(*gRoot, {});
  const size_t debugBefore = kivtest::debugLogOf(*gRoot).size();
  m.cacheBuild();
  EXPECT_EQ(section(m), Json::Value(Json::arrayValue));
  EXPECT_NE(kivtest::debugLogOf(*gRoot).find("No NIC found!", debugBefore), std::string::npos);
  EXPECT_TRUE(m.isInventoryReady(0));
}

// Snapshots are the published lists themselves: the same list until a build publishes a new one,
// which leaves the one handed out as it was; during a build, the list that build replaces.
TEST_F(NicManager, ReadersGetThePreviousCopyDuringABuild) {
  NICResourceManager m;
  m.cacheBuild();
  kivResourceManager::Snapshot first, again;
  EXPECT_EQ(0, m.getInventorySnapshot(0, first));
  EXPECT_EQ(0, m.getInventorySnapshot(0, again));
  EXPECT_EQ(first, again) << "the list was copied";
  kivtest::writeNicList(*gRoot, {kPort0});
  kivtest::setLocalcliDelay(*gRoot, "network_nic_list", 1);
  const int before = kivtest::localcliHangingPid(*gRoot, "network_nic_list");
  std::thread build([&m] { m.cacheBuild(); });
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return kivtest::localcliHangingPid(*gRoot, "network_nic_list") != before; }, 5000));
  EXPECT_EQ(section(m, 1), array({element0(), element1(false)}));
  kivResourceManager::Snapshot during;
  EXPECT_EQ(1, m.getInventorySnapshot(0, during));
  EXPECT_EQ(first, during) << "the previous copy is not the list the build replaces";
  build.join();
  kivtest::setLocalcliDelay(*gRoot, "network_nic_list", 0);
  EXPECT_EQ(section(m, 0), array({element0()}));
  kivResourceManager::Snapshot after;
  EXPECT_EQ(0, m.getInventorySnapshot(0, after));
  EXPECT_EQ(array(*after), array({element0()}));
  EXPECT_EQ(array(*first), array({element0(), element1(false)}))
      << "a build changed a list handed out";
}

TEST_F(NicManager, ReadinessAndTheLatePushRequest) {
  NICResourceManager m;
  EXPECT_FALSE(m.isInventoryReady(7));
  m.cacheBuild();
  EXPECT_FALSE(takeAggregatorPush()) << "query 7 arms no push";
  NICResourceManager late;
  EXPECT_FALSE(late.isInventoryReady(8));
  late.cacheBuild();
  EXPECT_TRUE(takeAggregatorPush());
  EXPECT_NE(kivtest::debugLogOf(*gRoot).find("NICRM requesting cache push"), std::string::npos);
  late.cacheBuild();
  EXPECT_FALSE(takeAggregatorPush()) << "one push per request";
  EXPECT_TRUE(late.isInventoryReady(8));
  EXPECT_NE(kivtest::mainLogOf(*gRoot).find("NIC_RM: NIC resource status 1"), std::string::npos);
  EXPECT_NE(kivtest::mainLogOf(*gRoot).find("NIC_RM: NIC resource status 0"), std::string::npos);
}

TEST_F(NicManager, RunningOnlyWithPorts) {
  NICResourceManager m;
  const size_t before = kivtest::mainLogOf(*gRoot).size();
  EXPECT_FALSE(m.isRunning());
  const std::string log = kivtest::mainLogOf(*gRoot).substr(before);
  EXPECT_EQ(count(log, "_cacheBuildInProgress = 0,NICInventory.size() =0, retryCount = "), 3u) << log;
  m.cacheBuild();
  EXPECT_TRUE(m.isRunning());
}

// The loop on a thread of its own: the first build at once, the probe one wait after it, which
// finds the link that came up and rebuilds before the interval; a stop ends the loop at once, and
// the loop does not run again.
TEST_F(NicManager, LoopBuildsProbesTheLinksAndStops) {
  NICResourceManager m;
  std::thread loop([&m] { m.init(); });
  ASSERT_TRUE(kivtest::waitFor([&] { return m.isInventoryReady(0); }, 3000, 5));
  const auto firstBuilt = std::chrono::steady_clock::now();
  kivtest::writeNicList(*gRoot, {kPort0, port("vmnic1", "0000:03:00.0", "Up", "10000",
                                              "a4:bf:01:4e:37:14")});
  kivtest::writeNicDetails(*gRoot, "vmnic1", "0x800008e7", "Twisted Pair", "Up");
  ASSERT_TRUE(kivtest::waitFor(
      [&] {
        return NICResourceManager::getHealthOfIntf("vmnic1") ==
               std::vector<std::string>{"Running", "OK"};
      },
      6000));
  EXPECT_LT(std::chrono::steady_clock::now() - firstBuilt, std::chrono::milliseconds(3500))
      << "rebuilt by the probe, not by the 4-second interval";
  const std::string debug = kivtest::debugLogOf(*gRoot);
  EXPECT_NE(debug.find("Polling for interface link state change."), std::string::npos);
  EXPECT_NE(debug.find("Found a status change"), std::string::npos);
  EXPECT_EQ(section(m), array({element0(), element1(true)}));

  const auto stopping = std::chrono::steady_clock::now();
  m.stopResourceManagerJob();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(500));
  const size_t calls = kivtest::localcliCalls(*gRoot).size();
  {
    std::lock_guard<std::mutex> lock(NICResourceManager::mlock);
    NICResourceManager::_NICInfo.clear();
  }
  NICResourceManager::lastRefreshTime.store(1);  // long ago: only the stop keeps it from running
  m.init();
  EXPECT_EQ(kivtest::localcliCalls(*gRoot).size(), calls);
}

std::atomic<int64_t> gConfigured{0};
int64_t configuredInterval(const char*) { return gConfigured.load(); }

// The interval as configured, 30 seconds for a value below 1 (the configuration itself hands over
// none, so the value is put in as it would come). The loop waits one second at a time here; the last
// build is made older instead of waiting out the interval: E-3 seconds older, the next wait ends
// E-2 (E-1 at a second's turn) seconds after it and must not build; 2 seconds older again, the
// following wait is past the interval and must.
TEST_F(NicManager, BuildsFollowTheConfiguredIntervalAndBelowOneEveryThirtySeconds) {
  kivAdapterResourceManager::setIntervalSource(configuredInterval);
  const struct {
    int64_t configured;
    int64_t interval;
  } cases[] = {{-5, 30}, {0, 30}, {1, 1}, {30, 30}, {45, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    resetClassState();
    gConfigured = c.configured;
    NICResourceManager m;
    std::thread loop([&m] { m.init(); });
    EXPECT_TRUE(kivtest::waitFor([] { return NICResourceManager::lastRefreshTime.load() != 0; },
                                 5000, 5))
        << "no first build";
    const auto built = std::chrono::steady_clock::now();
    const time_t first = NICResourceManager::lastRefreshTime.load();
    if (c.interval <= 1) {
      EXPECT_TRUE(kivtest::waitFor(
          [first] { return NICResourceManager::lastRefreshTime.load() != first; }, 2500, 5))
          << "every wait is past the interval";
    } else {
      const time_t aged = first - (c.interval - 3);
      NICResourceManager::lastRefreshTime.store(aged);
      std::this_thread::sleep_until(built + std::chrono::milliseconds(1500));
      time_t expected = aged;
      EXPECT_TRUE(NICResourceManager::lastRefreshTime.compare_exchange_strong(expected, aged - 2))
          << "a build before the interval had passed";
      EXPECT_TRUE(kivtest::waitFor(
          [aged] { return NICResourceManager::lastRefreshTime.load() > aged; }, 3000, 5))
          << "no build once the interval had passed";
    }
    m.stopResourceManagerJob();
    loop.join();
  }
  kivAdapterResourceManager::setIntervalSource(nullptr);
}

TEST_F(NicManager, ProbeComparesNamesAndLinks) {
  NICResourceManager m;
  m.cacheBuild();
  EXPECT_FALSE(m.checkLinkState());
  // A port that left the list, or one that is new, is no change.
  kivtest::writeNicList(*gRoot, {kPort0});
  EXPECT_FALSE(m.checkLinkState());
  kivtest::writeNicList(*gRoot, {kPort0, kPort1, port("vmnic7", "0000:04:00.0", "Up", "1", "m")});
  EXPECT_FALSE(m.checkLinkState());
  kivtest::writeNicList(*gRoot, {port("vmnic0", "0000:c3:00.0", "Down", "0", "m")});
  EXPECT_TRUE(m.checkLinkState());
  kivtest::setLocalcliStatus(*gRoot, "network_nic_list", 2);
  EXPECT_FALSE(m.checkLinkState());
  EXPECT_NE(kivtest::mainLogOf(*gRoot).find(
                "Error occurred in checking link state information : exit status 2"),
            std::string::npos);
  EXPECT_FALSE(gRoot->exists("/opt/orxkiv/tmp/kiv_niclist.txt"));
}

// A manager stopped after the network manager that still reads the saved PCI list on its way out.
class LateReader final : public kivtest::FakeResourceManager {
 public:
  LateReader(int type, kivtest::Journal& journal) : FakeResourceManager(type, journal) {}
  void init() override {
    FakeResourceManager::init();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sawList = ::access(kivpcilist::savedListPath().c_str(), F_OK) == 0;
  }
  bool sawList = false;
};

TEST_F(NicManager, SavedPciListOutlivesEveryManagerThread) {
  kivtest::RunResult r = kivtest::runInChild([] {
    kivtest::Journal journal;
    LateReader fc(0, journal);
    kivFactory::replaceInstance(0, &fc);
    const std::string list = kivpcilist::savedListPath();
    if (!kivJobManager::getInstance()->startResourceManagers()) return 10;
    if (!kivtest::waitFor([] { return NICResourceManager::getInstance()->isInventoryReady(0); },
                          5000))
      return 11;
    // The network manager's stop asks for the removal; it happens once the threads are joined.
    NICResourceManager::getInstance()->stopResourceManagerJob();
    const bool keptAtStop = ::access(list.c_str(), F_OK) == 0;
    kivJobManager::getInstance()->stopResourceManagers();
    if (!keptAtStop) return 12;
    if (!fc.sawList) return 13;
    if (::access(list.c_str(), F_OK) == 0) return 14;
    if (kivpcilist::removeSavedListIfRequested()) return 15;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
