// The real kivExecutive with its Fibre Channel manager, under the shared server layout (the JQ
// platform with its physical-location stand-in and the localcli lists) and the vendor HBA API
// library stand-in, against zvksim: the FibreChannelDevices section of the first document, a port
// whose state changes while the daemon runs, the injected test events sent through kivCli, and a
// vendor library built the ordinary way (its functions exported under the standard's names).
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kivDl.h"
#include "kivTestDaemon.h"
#include "kivTestHbaApi.h"
#include "kivTestJson.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::eventIds;
using kivtest::parseJson;

// A third adapter, whose node name the SAN list does not know: it has no PCI address.
const char* const kUnlisted =
    "adapter name=qlogic-qle2742-9 serial=RFD2001X00009 model=QLE2742 description=\"QLE2742 Dual "
    "Port 32Gb FC to PCIe Gen3 x8 Adapter\" node=20:00:00:0e:1e:c2:5a:90 rom=3.63 "
    "firmware=\"9.06.02 (d0d5)\"\n"
    "port wwn=21:00:00:0e:1e:c2:5a:90 state=offline\n";

// The section for sim/fixtures/hbaapi/server.txt and the adapter above on the JQ platform. Each
// entry: the HBA API model description, serial, firmware and option ROM texts, the node name and
// the name and state of the adapter's last port, the part number of its model's row; then from
// the node name the SAN list's VMkernel name, the PCI list's address of that name and its
// subsystem vendor's name, "PCI " with the address and the slot's GeoID, and the I/O slot's code
// (kind 03, rack 01, unit 01, position 00, slot 06 or 01). Without an address: no location, an
// empty description and no manufacturer.
const char* const kSection = R"json([
  {"FirmwareVersion":"8.08.204 (d0d5)","Manufacturer":"QLogic Corp.",
   "Model":"QLE2692 Dual Port 16Gb FC to PCIe Gen3 x8 Adapter",
   "Oem":{"Description":"PCI 0000:d8:00.0 r001u01p0i06","PhysicalLocation":"0301010006EE0902"},
   "PartNumber":"KV-F2692Q2","RomVersion":"3.62","SerialNumber":"RFD1834K41923",
   "Status":{"Health":"OK","State":"Online"},
   "WWNN":"20:00:f4:e9:d4:58:dd:b6","WWPN":"21:00:f4:e9:d4:58:dd:b7"},
  {"FirmwareVersion":"12.8.351.47","Manufacturer":"Emulex Corporation",
   "Model":"Emulex LightPulse LPe31000-M6 1-Port 16Gb Fibre Channel Adapter",
   "Oem":{"Description":"PCI 0000:17:00.0 r001u01p0i01","PhysicalLocation":"0301010001EE0902"},
   "PartNumber":"KV-F3100E1","RomVersion":"12.8.340.0","SerialNumber":"FC84312345",
   "Status":{"Health":"OK","State":"Online"},
   "WWNN":"20:00:00:10:9b:8c:4e:21","WWPN":"10:00:00:10:9b:8c:4e:21"},
  {"FirmwareVersion":"9.06.02 (d0d5)","Manufacturer":"",
   "Model":"QLE2742 Dual Port 32Gb FC to PCIe Gen3 x8 Adapter",
   "Oem":{"Description":"","PhysicalLocation":"FFFFFFFFFFFFFFFF"},
   "PartNumber":"KV-F2742Q2","RomVersion":"3.63","SerialNumber":"RFD2001X00009",
   "Status":{"Health":"Warning","State":"Offline"},
   "WWNN":"20:00:00:0e:1e:c2:5a:90","WWPN":"21:00:00:0e:1e:c2:5a:90"}])json";

// The test events' sample adapter, at the location the client gave.
Json::Value testEventData(const std::string& location) {
  Json::Value data = parseJson(R"json({
    "Data":{"FirmwareVersion":"8.05.61 (d0d5)","Manufacturer":"Not Available",
            "Model":"QLE2692 Dual Port 16Gb FC to PCIe Gen3 x8 Adapter",
            "Oem":{"Description":""},
            "PartNumber":"KV-F2692Q2","RomVersion":"3.54","SerialNumber":"RFD1834K00417",
            "WWNN":"21:00:00:24:ff:7e:3a:11","WWPN":"21:00:00:24:ff:7e:3a:10"},
    "EventInfo":"Injected Event","Type":"FibreChannelDevice"})json");
  data["Data"]["Oem"]["PhysicalLocation"] = location;
  return data;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(KivExecutiveFibreChannel, SectionPortEventAndTestEvents) {
  kivtest::ScratchRoot root;
  const std::vector<std::string> env = kivtest::layOutServerRoot(
      root, {"--resources", "FibreChannelDevices", "--record", "none", "--conf",
             R"(CacheRefreshInSeconds={"FibreChannelDevices":20})", "--conf", R"(CliMode="inject")",
             "--hbaapi", kivtest::fixturePath("hbaapi/server.txt")});
  const std::string server = kivtest::readFile(kivtest::fixturePath("hbaapi/server.txt"));
  kivtest::writeHbaapiFixture(root.dir(), server + kUnlisted);
  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  kivtest::BackgroundProcess daemon({kivtest::binPath("kivExecutive")}, env,
                                    root.path("/daemon.out"));
  auto output = [&] {
    return kivtest::readFile(root.path("/daemon.out")) + kivtest::readFile(root.path("/log/kiv.log"));
  };

  ASSERT_TRUE(kivtest::waitFor([&] { return !sim.inventories().empty(); }, 15000)) << output();
  Json::Value expected(Json::objectValue);
  expected["HostDataCollection"]["FibreChannelDevices"] = parseJson(kSection);
  EXPECT_EQ(parseJson(sim.inventories()[0]), expected);
  EXPECT_EQ(eventIds(sim.eventObjects()), (std::vector<int>{434})) << "no event from the first build";

  // The QLogic adapter's last port goes link-down (OK to Critical); the unlisted adapter goes from
  // Offline to Bypassed (Warning both). The port check ten seconds after the build finds the change
  // (at the latest, the interval's build does), and the build that follows raises one event.
  std::string changed = replaced(server + kUnlisted, "port wwn=21:00:f4:e9:d4:58:dd:b7 state=online",
                                 "port wwn=21:00:f4:e9:d4:58:dd:b7 state=linkdown");
  changed = replaced(changed, "port wwn=21:00:00:0e:1e:c2:5a:90 state=offline",
                     "port wwn=21:00:00:0e:1e:c2:5a:90 state=bypassed");
  kivtest::writeHbaapiFixture(root.dir(), changed);
  ASSERT_TRUE(kivtest::waitFor([&] { return sim.eventObjects().size() >= 2; }, 25000)) << output();
  std::vector<Json::Value> events = sim.eventObjects();
  ASSERT_EQ(eventIds(events), (std::vector<int>{434, 386}));
  EXPECT_EQ(events[1]["Source"], "KIV");
  EXPECT_EQ(events[1]["PhysicalLocation"], "0301010006EE0902");
  Json::Value data = parseJson(kSection)[0];
  data.removeMember("Status");
  Json::Value variable(Json::objectValue);
  variable["Data"] = data;
  variable["EventInfo"] =
      "Fibre channel device port has changed to a state of link down. Check the FC cabling to this "
      "port.";
  variable["Type"] = "FibreChannelDevice";
  EXPECT_EQ(events[1]["VariableData"], variable);

  // Injected test events through the client: the sample adapter, at the location given, or at
  // "no location" without one.
  kivtest::RunResult cli =
      kivtest::run({kivtest::binPath("kivCli"), "-t", "390", "-l", "0123456789ABCDEF"}, env, 30);
  EXPECT_EQ(cli.status, 0) << cli.output;
  cli = kivtest::run({kivtest::binPath("kivCli"), "-t", "385"}, env, 30);
  EXPECT_EQ(cli.status, 0) << cli.output;
  events = sim.eventObjects();
  ASSERT_EQ(eventIds(events), (std::vector<int>{434, 386, 390, 385})) << output();
  EXPECT_EQ(events[2]["Source"], "KIV-CLI");
  EXPECT_EQ(events[2]["PhysicalLocation"], "0123456789ABCDEF");
  EXPECT_EQ(events[2]["VariableData"], testEventData("0123456789ABCDEF"));
  EXPECT_EQ(events[3]["PhysicalLocation"], "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(events[3]["VariableData"], testEventData("FFFFFFFFFFFFFFFF"));

  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(10000), 0) << output();
  EXPECT_EQ(eventIds(sim.eventObjects()), (std::vector<int>{434, 386, 390, 385, 435}));
  // Every adapter the daemon opened was closed.
  const std::vector<std::string> closes = kivtest::hbaapiCalls(root.dir(), "libkivhbaapi", "CloseAdapter");
  ASSERT_FALSE(closes.empty());
  EXPECT_NE(closes.back().find("open=0"), std::string::npos) << closes.back();
}

// A second vendor whose library is the stand-in's ordinary build: the table its HBA_RegisterLibrary
// fills goes through the dynamic linker, where libkiv's functions of the same names are too. The
// daemon used to call itself at start until its stack ran out; its adapter is listed beside the
// others now.
TEST(KivExecutiveFibreChannel, AnOrdinaryVendorLibraryIsListed) {
  kivtest::ScratchRoot root;
  const std::vector<std::string> env = kivtest::layOutServerRoot(
      root, {"--resources", "FibreChannelDevices", "--record", "none", "--hbaapi",
             kivtest::fixturePath("hbaapi/server.txt")});
  kivtest::writeHbaapiFixture(root.dir(), kUnlisted, "libkivhbaordinary");
  const std::string ordinary =
      kivtest::installHbaapiCopy(root.dir(), "libkivhbaordinary", kivtest::hbaapiOrdinaryLibrary());
  kivtest::writeHbaConf(root.dir(), "kivhbaapi\t" + root.path("/opt/hbaapi/lib/libkivhbaapi.so") +
                                        "\nordinary\t" + ordinary + "\n");
  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  kivtest::BackgroundProcess daemon({kivtest::binPath("kivExecutive")}, env,
                                    root.path("/daemon.out"));
  auto output = [&] {
    return kivtest::readFile(root.path("/daemon.out")) + kivtest::readFile(root.path("/log/kiv.log"));
  };
  ASSERT_TRUE(kivtest::waitFor([&] { return !sim.inventories().empty(); }, 15000)) << output();

  Json::Value section = parseJson(kSection);
  if (!kivDl::kDeepBind) {
    // A sanitizer runtime refuses deep binding: the ordinary library's entry points lead into
    // libkiv, are refused, and its adapter is missing.
    std::cout << "[ NOTE ] sanitizer build without deep binding: the ordinary library is refused\n";
    section.resize(2);
    EXPECT_NE(output().find("Not using entry point HBA_LoadLibrary of library \"" + ordinary + "\""),
              std::string::npos)
        << output();
  }
  Json::Value expected(Json::objectValue);
  expected["HostDataCollection"]["FibreChannelDevices"] = section;
  EXPECT_EQ(parseJson(sim.inventories()[0]), expected) << output();

  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(10000), 0) << output();
  if (kivDl::kDeepBind) {
    const std::vector<std::string> closes =
        kivtest::hbaapiCalls(root.dir(), "libkivhbaordinary", "CloseAdapter");
    ASSERT_FALSE(closes.empty());
    EXPECT_NE(closes.back().find("open=0"), std::string::npos) << closes.back();
  }
}

}  // namespace
