// The real kivExecutive with the network manager alone, on the shared server layout (the JQ
// platform's GeoIDs and physical-location stand-in, the saved PCI list, the four NIC ports of the
// localcli fixtures), against zvksim: the section exactly as the ports give it, a link that comes
// up found by the probe ten seconds after the first build, an injected network event, and a stop
// that leaves no scratch file and takes the saved PCI list with it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestNic.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::eventIds;
using kivtest::parseJson;

// The four ports as the network manager builds them: the X710 ports have no GeoID on this
// platform (no location, a description ending in a blank, no manufacturer for a card of no known
// place) and subsystem IDs of no model of the maker's; the on-board ports have the system board's
// GeoID and location codes, the SMBIOS manufacturer, and the maker's model and part number.
const char* const kSection = R"([
  {"FirmwareVersion":"8.50 0x8000b6e5 1.3082.0","MACAddress":"3c:fd:fe:a5:71:40","Manufacturer":"",
   "Model":"","Oem":{"Description":"PCI 0000:1a:00.0 ","DeviceName":"vmnic0",
   "PhysicalLocation":"FFFFFFFFFFFFFFFF"},"PartNumber":"","SerialNumber":"","SpeedMbps":10000,
   "Status":{"Health":"OK","State":"Running"}},
  {"FirmwareVersion":"8.50 0x8000b6e5 1.3082.0","MACAddress":"3c:fd:fe:a5:71:41","Manufacturer":"",
   "Model":"","Oem":{"Description":"PCI 0000:1a:00.1 ","DeviceName":"vmnic1",
   "PhysicalLocation":"FFFFFFFFFFFFFFFF"},"PartNumber":"","SerialNumber":"","SpeedMbps":0,
   "Status":{"Health":"Unknown","State":"Down"}},
  {"FirmwareVersion":"223.0.161.0 /pkg 223.1.96.0","MACAddress":"b0:26:28:4e:1c:90",
   "Manufacturer":"Orxon Computing","Model":"Orxon ONL225 25Gb 2-port SFP28 LOM",
   "Oem":{"Description":"PCI 0000:c3:00.0 r001u01p0i00","DeviceName":"vmnic2",
   "PhysicalLocation":"3B01010000000902"},"PartNumber":"ORX-7F225-001","SerialNumber":"",
   "SpeedMbps":25000,"Status":{"Health":"OK","State":"Running"}},
  {"FirmwareVersion":"223.0.161.0 /pkg 223.1.96.0","MACAddress":"b0:26:28:4e:1c:91",
   "Manufacturer":"Orxon Computing","Model":"Orxon ONL225 25Gb 2-port SFP28 LOM",
   "Oem":{"Description":"PCI 0000:c3:00.1 r001u01p0i00","DeviceName":"vmnic3",
   "PhysicalLocation":"3B01010000010902"},"PartNumber":"ORX-7F225-001","SerialNumber":"",
   "SpeedMbps":25000,"Status":{"Health":"OK","State":"Running"}}])";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(KivExecutiveNic, SectionLinkEventInjectedEventAndStop) {
  kivtest::ScratchRoot root;
  const std::vector<std::string> env = kivtest::layOutServerRoot(
      root, {"--resources", "EthernetDevices", "--record", "none", "--conf", R"(CliMode="inject")"});
  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  kivtest::BackgroundProcess daemon({kivtest::binPath("kivExecutive")}, env,
                                    root.path("/daemon.out"));
  auto daemonOutput = [&] { return kivtest::readFile(root.path("/daemon.out")); };
  auto debugLog = [&] { return kivtest::readFile(root.path("/log/kivdebug.log")); };

  // Right after the first build, before its probe, vmnic1's link comes up.
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return count(debugLog(), "NIC_RM: Exiting CacheBuild") >= 1; }, 15000, 5))
      << daemonOutput();
  std::vector<kivtest::NicPort> ports = kivtest::demoNicPorts();
  ports[1].link = "Up";
  ports[1].speed = "10000";
  ports[1].duplex = "Full";
  kivtest::writeNicList(root, ports);

  ASSERT_TRUE(kivtest::waitFor([&] { return !sim.inventories().empty(); }, 15000))
      << daemonOutput();
  const Json::Value document = parseJson(sim.inventories()[0]);
  EXPECT_EQ(document["HostDataCollection"].getMemberNames(),
            std::vector<std::string>{"EthernetDevices"});
  EXPECT_EQ(parseJson(kSection), document["HostDataCollection"]["EthernetDevices"]);
  EXPECT_TRUE(root.exists("/opt/orxkiv/tmp/kiv_hwlist.txt"));

  // The probe ten seconds after the build finds the link and rebuilds: 680 for the port.
  ASSERT_TRUE(kivtest::waitFor([&] { return sim.eventObjects().size() >= 2; }, 15000))
      << daemonOutput();
  EXPECT_EQ(count(debugLog(), "NIC_RM: Found a status change"), 1u);
  const Json::Value up = sim.eventObjects()[1];
  EXPECT_EQ(up["ID"].asInt(), 680);
  EXPECT_EQ(up["Source"].asString(), "KIV");
  EXPECT_EQ(up["PhysicalLocation"].asString(), "FFFFFFFFFFFFFFFF");
  Json::Value data = parseJson(kSection)[1];
  data.removeMember("Status");
  data["SpeedMbps"] = 10000;
  EXPECT_EQ(up["VariableData"]["Data"], data);
  EXPECT_EQ(up["VariableData"]["EventInfo"].asString(), "");
  EXPECT_EQ(up["VariableData"]["Type"].asString(), "EthernetDevice");

  // An injected network event carries the sample port with the JQ on-board description.
  kivtest::RunResult r = kivtest::run({kivtest::binPath("kivCli"), "-t", "678", "-l", "3B01010000000902"},
                                      {"KIV_CLI_REPLY_TIMEOUT=20"}, 30);
  EXPECT_EQ(r.output, "kivCli: Test Event sent to ZVK. Please check logs for details.\n");
  const std::vector<Json::Value> events = sim.eventObjects();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["VariableData"]["Data"]["Oem"]["Description"].asString(),
            "PCI 0000:c3:00.0 r001u01p0i00");
  EXPECT_EQ(events[2]["VariableData"]["EventInfo"].asString(), "Injected Event");
  EXPECT_EQ(events[2]["Source"].asString(), "KIV-CLI");

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20000), 0) << daemonOutput();
  EXPECT_EQ(eventIds(sim.eventObjects()), (std::vector<int>{434, 680, 678, 435}));
  EXPECT_FALSE(root.exists("/opt/orxkiv/tmp/kiv_hwlist.txt")) << "removed after the managers";
  EXPECT_FALSE(root.exists("/opt/orxkiv/tmp/kiv_niclist.txt"));
  EXPECT_FALSE(root.exists("/opt/orxkiv/tmp/kiv_nicAddDetails.txt"));
}

}  // namespace
