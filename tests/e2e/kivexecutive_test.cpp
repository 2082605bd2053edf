// End to end: one run of the real kivExecutive under the shared server layout (sim/layout-root.sh)
// against zvksim. The host manager's fixed 20-second boot pause makes this run take about half a
// minute, so it checks in one go everything a whole run shows: event order with the boot events of
// an orderly-shutdown record, the one inventory push and its Oem section, the persistent-storage
// synchronisation, SIGHUP ignored, SIGTERM ending the run in order with event 435 last and status 0,
// and the start/stop record at each stage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "kivTestDaemon.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::eventIds;
using kivtest::recordValues;

// What the host's address scan reports: IPv4 addresses of interfaces other than lo, 127.0.0.1 left
// out; the element shows 127.0.0.1 alone when there is none.
Json::Value expectedAddresses() {
  Json::Value list(Json::arrayValue);
  struct ifaddrs* head = nullptr;
  if (getifaddrs(&head) == 0) {
    for (auto* i = head; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (std::strcmp(i->ifa_name, "lo") == 0 || std::strcmp(text, "127.0.0.1") == 0) continue;
      Json::Value a;
      a["Address"] = text;
      list.append(a);
    }
    freeifaddrs(head);
  }
  if (list.empty()) {
    Json::Value a;
    a["Address"] = "127.0.0.1";
    list.append(a);
  }
  return list;
}

size_t at(const std::string& text, const std::string& what) { return text.find(what); }

TEST(KivExecutive, OneWholeRun) {
  kivtest::ScratchRoot root;
  const std::vector<std::string> env = kivtest::layOutServerRoot(root, {"--record", "orderly"});
  const std::string recordPath = root.path("/opt/orxkiv/vital/orxKIVStartStop.txt");
  const auto previous = recordValues(kivtest::readFile(recordPath));

  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  const long startedAt = static_cast<long>(time(nullptr));
  kivtest::BackgroundProcess daemon({kivtest::binPath("kivExecutive")}, env,
                                    root.path("/daemon.out"));
  auto daemonOutput = [&] { return kivtest::readFile(root.path("/daemon.out")); };
  const std::string mainLog = root.path("/log/kiv.log");
  const std::string debugLog = root.path("/log/kivdebug.log");

  // Ready: the stop handler is installed once the waiting loop has begun.
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return kivtest::readFile(debugLog).find("KIV ready. Waiting for a SIGTERM or SIGINT") !=
                   std::string::npos; },
      15000))
      << daemonOutput();
  EXPECT_TRUE(root.exists("/opt/orxkiv/tmp/kiv_hwlist.txt")) << "the ESXi PCI list is saved";

  // The start was recorded in place, the rest of the record kept.
  auto running = recordValues(kivtest::readFile(recordPath));
  EXPECT_GE(running["current_start"], startedAt);
  EXPECT_EQ(running["last_start"], previous.at("last_start"));
  EXPECT_EQ(running["last_stop"], previous.at("last_stop"));
  const long thisStart = running["current_start"];

  // SIGHUP is noted and ignored.
  ::kill(daemon.pid(), SIGHUP);
  const std::string hupLine =
      "Ignoring signal [1] received from PID [" + std::to_string(getpid()) + "].";
  EXPECT_TRUE(kivtest::waitFor(
      [&] { return kivtest::readFile(debugLog).find(hupLine) != std::string::npos; }, 5000));
  EXPECT_TRUE(daemon.running());

  // The aggregator stops waiting for the host manager at its last readiness query and pushes the
  // network section of the root's four ports alone; the host inventory arrives after the boot pause
  // and the first build, in the push that the late host manager asks for.
  ASSERT_TRUE(kivtest::waitFor([&] { return sim.inventories().size() >= 2; }, 60000))
      << daemonOutput();
  auto parse = [](const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(b, in, &value, &errors);
  };
  Json::Value early;
  ASSERT_TRUE(parse(sim.inventories().front(), early));
  ASSERT_EQ(early["HostDataCollection"].getMemberNames(),
            std::vector<std::string>{"EthernetDevices"});
  EXPECT_EQ(early["HostDataCollection"]["EthernetDevices"].size(), 4u);
  Json::Value document;
  ASSERT_TRUE(parse(sim.inventories()[1], document));
  ASSERT_EQ(document.getMemberNames(), std::vector<std::string>{"HostDataCollection"});
  ASSERT_EQ(document["HostDataCollection"].getMemberNames(),
            (std::vector<std::string>{"EthernetDevices", "Oem"}));
  EXPECT_EQ(document["HostDataCollection"]["EthernetDevices"],
            early["HostDataCollection"]["EthernetDevices"]);
  const Json::Value& oem = document["HostDataCollection"]["Oem"];
  // The host manager's one element, as an object.
  ASSERT_TRUE(oem.isObject()) << oem;
  ASSERT_EQ(oem.getMemberNames(), (std::vector<std::string>{"CollectionInfo", "HostOSInfo"}));
  const Json::Value& host = oem["HostOSInfo"];
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(host["HostName"], u.nodename);
  EXPECT_EQ(host["OSName"], "VMwareESXi");
  EXPECT_EQ(host["OSVersion"], "6.7.0");
  EXPECT_EQ(host["OSDescription"].asString(), std::string(u.sysname) + " " + u.nodename + " " +
                                                  u.release + " " + u.version + " " + u.machine);
  EXPECT_TRUE(host["OSType"].isInt());
  EXPECT_EQ(host["OSType"], 104);
  const Json::Value& memory = host["OSMemorySummary"];
  ASSERT_TRUE(memory["TotalSystemMemoryGiB"].isNumeric()) << memory;
  ASSERT_TRUE(memory["TotalFreeSystemMemoryGiB"].isNumeric()) << memory;
  EXPECT_EQ(memory["TotalSystemMemoryGiB"].asDouble(), 255);
  EXPECT_EQ(memory["TotalFreeSystemMemoryGiB"].asDouble(), 194);
  EXPECT_EQ(host["IPv4Addresses"], expectedAddresses());
  const Json::Value& collection = oem["CollectionInfo"];
  EXPECT_EQ(collection["CollectionType"], "FieldAssist");
  EXPECT_EQ(collection["CollectionFrequencyMin"], 60);
  EXPECT_TRUE(collection["LastCollection"].isString());
  EXPECT_FALSE(collection["LastCollection"].asString().empty());

  // Boot detection has run: the orderly shutdown before the boot was reported, last_start moved
  // forward to this run's start, the change made persistent once.
  auto events = sim.eventObjects();
  EXPECT_EQ(eventIds(events), (std::vector<int>{434, 359, 356}));
  for (const auto& e : events) {
    EXPECT_EQ(e["Source"], "KIV");
    EXPECT_FALSE(e.isMember("PhysicalLocation"));
    EXPECT_EQ(e["OSType"], 104);
  }
  running = recordValues(kivtest::readFile(recordPath));
  EXPECT_EQ(running["last_start"], thisStart);
  EXPECT_EQ(running["current_start"], thisStart);
  EXPECT_EQ(running["last_stop"], previous.at("last_stop"));
  EXPECT_EQ(kivtest::vimCmdCalls(root), std::vector<std::string>{"hostsvc/firmware/sync_config"});

  // SIGTERM: stop in order, event 435 last, status 0.
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(20000), 0) << daemonOutput();
  const long stoppedBy = static_cast<long>(time(nullptr));
  events = sim.eventObjects();
  EXPECT_EQ(eventIds(events), (std::vector<int>{434, 359, 356, 435}));
  EXPECT_EQ(sim.inventories().size(), 2u) << "two pushes: nothing asked for another";

  const std::string record = kivtest::readFile(recordPath);
  const auto stopped = recordValues(record);
  ASSERT_EQ(record, "last_start " + std::to_string(thisStart) + "\nlast_stop " +
                        std::to_string(stopped.count("last_stop") ? stopped.at("last_stop") : -1) +
                        "\ncurrent_start 0\n");
  EXPECT_GE(stopped.at("last_stop"), thisStart);
  EXPECT_LE(stopped.at("last_stop"), stoppedBy);
  EXPECT_EQ(kivtest::vimCmdCalls(root).size(), 1u);

  const std::string debug = kivtest::readFile(debugLog);
  const std::string main = kivtest::readFile(mainLog);
  const std::string stopLine = "Sending order to various modules to terminate. (Signal: 15; Sender PID: " +
                               std::to_string(getpid()) + ")";
  ASSERT_NE(at(debug, stopLine), std::string::npos) << debug;
  EXPECT_LT(at(debug, stopLine), at(debug, "Received signal to stop KIV"));
  EXPECT_LT(at(debug, "Received signal to stop KIV"), at(debug, "Stopping kivIPMIDBService"));
  EXPECT_LT(at(debug, "Stopping kivIPMIDBService"), at(debug, "Stopping kivJsonAggr"));
  ASSERT_NE(at(main, "KIVExecutive received shutdown notification. Stopping..."), std::string::npos);
  EXPECT_LT(at(main, "stopping all the RM"), at(main, "KIV Exiting Gracefully!"));
  // The request server stops after the resource managers, before the stop line.
  ASSERT_NE(at(main, "Stopping KIV Server."), std::string::npos) << main;
  EXPECT_LT(at(main, "KIV Exiting Gracefully!"), at(main, "Stopping KIV Server."));
  EXPECT_LT(at(main, "Stopping KIV Server."),
            at(main, "KIVExecutive received shutdown notification. Stopping..."));
  EXPECT_NE(at(main, "] *** Started Kivoran (KIV) - Version-3.1.3.0 ***"), std::string::npos);
  EXPECT_EQ(at(main, "Resorting to default settings."), std::string::npos);
  EXPECT_FALSE(root.exists("/var/run/orxkiv")) << "the request server removed its pipe";
}

}  // namespace
