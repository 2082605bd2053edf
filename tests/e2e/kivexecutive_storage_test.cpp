// The real kivExecutive with storage enabled, under the shared server layout, against zvksim. The
// storage back-end is the fixture factory, registered in libkiv's factory registry by a test double
// library loaded with LD_PRELOAD (tests/preload/kivstoragefixture.cpp), after the product's MegaRAID
// factory, whose storage library stand-in reports no controller here; the test changes the fixture
// while the daemon runs.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <sstream>

#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestStorage.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::parseJson;
using kivtest::eventIds;

const char* const kFixture = R"({"controllers": [{
  "id": "c0", "pci": "0000:3b:00.0", "eventFlags": 4,
  "record": {"Model": "MegaRAID 9361-8i", "SerialNumber": "SK83506529", "PartNumber": "PN-9361",
             "FirmwareVersion": "4.680.00-8290", "Manufacturer": "Broadcom", "Protocol": "SAS/SATA",
             "PhysicalLocation": "0A0B0C0D0E0F1011", "Description": "PCI 0000:3b:00.0 r001u01p0i03",
             "State": "Running", "Health": "OK"},
  "drives": [
    {"SerialNumber": "9XG3EKS5", "Model": "ST91000640NS", "CapacityBytes": 1000204886016,
     "Protocol": "SAS", "Manufacturer": "SEAGATE", "MediaType": "HDD", "Revision": "SN03", "Slot": "0",
     "PhysicalLocation": "0A0B0C0D0E0F2000", "State": "Running", "Health": "OK"},
    {"SerialNumber": "S3Z1NB0K", "Model": "MZ7LH960HAJR", "CapacityBytes": 960197124096,
     "Protocol": "SATA", "Manufacturer": "SAMSUNG", "MediaType": "SSD", "Revision": "HXT7", "Slot": "1",
     "PhysicalLocation": "0A0B0C0D0E0F2001", "State": "Running", "Health": "OK"}],
  "volumes": [
    {"DurableName": "600605B00C70BA40220AE7772BABEEB3", "RAIDLevel": "RAID1", "CapacityBytes": 999653638144,
     "Drives": ["9XG3EKS5", "S3Z1NB0K"], "DeviceName": "/dev/sde", "State": "Optimal", "Health": "OK"}]}]})";

const char* const kDocument = R"({"HostDataCollection":{
  "Drives":[
    {"CapacityBytes":1000204886016,"Manufacturer":"SEAGATE","MediaType":"HDD","Model":"ST91000640NS",
     "Oem":{"PhysicalLocation":"0A0B0C0D0E0F2000","Slot":"0"},"PartNumber":"","Protocol":"SAS",
     "Revision":"SN03","SerialNumber":"9XG3EKS5","Status":{"Health":"OK","State":"Running"}},
    {"CapacityBytes":960197124096,"Manufacturer":"SAMSUNG","MediaType":"SSD","Model":"MZ7LH960HAJR",
     "Oem":{"PhysicalLocation":"0A0B0C0D0E0F2001","Slot":"1"},"PartNumber":"","Protocol":"SATA",
     "Revision":"HXT7","SerialNumber":"S3Z1NB0K","Status":{"Health":"OK","State":"Running"}}],
  "StorageControllers":[
    {"FirmwareVersion":"4.680.00-8290","Manufacturer":"Broadcom","Model":"MegaRAID 9361-8i",
     "Oem":{"Description":"PCI 0000:3b:00.0 r001u01p0i03","PhysicalLocation":"0A0B0C0D0E0F1011"},
     "PartNumber":"PN-9361","Protocol":"SAS/SATA","SerialNumber":"SK83506529",
     "Status":{"Health":"OK","State":"Running"}}],
  "Volumes":[
    {"CapacityBytes":999653638144,"Drives":["9XG3EKS5","S3Z1NB0K"],
     "DurableName":"600605B00C70BA40220AE7772BABEEB3","Oem":{"DeviceName":"/dev/sde"},
     "Status":{"Health":"OK","State":"Optimal"},"VolumeType":"RAID1"}]}})";

TEST(KivExecutiveStorage, InventoryDriveEventsAndTestEvent) {
  kivtest::ScratchRoot root;
  std::vector<std::string> env = kivtest::layOutServerRoot(
      root, {"--resources", "StorageControllers", "--record", "none", "--conf",
             R"(CacheRefreshInSeconds={"StorageControllers":1})", "--conf", R"(CliMode="inject")"});
  for (std::string& entry : env)
    if (entry.rfind("LD_PRELOAD=", 0) == 0) entry += ":" + kivtest::libPath("libkivstoragefixture.so");
  kivtest::writeStorageFixture(root, parseJson(kFixture));

  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  kivtest::BackgroundProcess daemon({kivtest::binPath("kivExecutive")}, env,
                                    root.path("/daemon.out"));
  auto daemonOutput = [&] { return kivtest::readFile(root.path("/daemon.out")); };

  // The first push carries the storage sections exactly as built from the fixture.
  ASSERT_TRUE(kivtest::waitFor([&] { return !sim.inventories().empty(); }, 15000)) << daemonOutput();
  EXPECT_EQ(parseJson(kDocument), parseJson(sim.inventories()[0]));
  EXPECT_EQ(eventIds(sim.eventObjects()), std::vector<int>{434});
  // The MegaRAID factory took part in the build: it initialised its library, which had nothing.
  EXPECT_EQ(kivtest::storelibCalls(root.dir(), "0.0 init").size(), 1u);

  // While the daemon runs a drive fails (event 538 at its bay) and a new one is put into an empty
  // bay (the population changed: the document is pushed again after that build).
  Json::Value changed = parseJson(kFixture);
  changed["controllers"][0]["drives"][1]["State"] = "Failed";
  changed["controllers"][0]["drives"][1]["Health"] = "Critical";
  Json::Value added = changed["controllers"][0]["drives"][0];
  added["SerialNumber"] = "ZA1NEW";
  added["Slot"] = "2";
  added["PhysicalLocation"] = "0A0B0C0D0E0F2002";
  changed["controllers"][0]["drives"].append(added);
  kivtest::writeStorageFixture(root, changed);
  ASSERT_TRUE(kivtest::waitFor([&] { return sim.inventories().size() >= 2; }, 10000))
      << daemonOutput();
  std::vector<Json::Value> events = sim.eventObjects();
  ASSERT_EQ(eventIds(events), (std::vector<int>{434, 538}));
  EXPECT_EQ(events[1]["PhysicalLocation"], "0A0B0C0D0E0F2001");
  EXPECT_EQ(events[1]["Source"], "KIV");
  EXPECT_EQ(events[1]["VariableData"]["Data"]["SerialNumber"], "S3Z1NB0K");
  Json::Value second = parseJson(sim.inventories()[1]);
  ASSERT_EQ(second["HostDataCollection"]["Drives"].size(), 3u);
  EXPECT_EQ(second["HostDataCollection"]["Drives"][1]["Status"],
            parseJson(R"({"Health":"Critical","State":"Failed"})"));
  EXPECT_EQ(second["HostDataCollection"]["Drives"][2]["SerialNumber"], "ZA1NEW");

  // An operator's storage test event through the daemon's request server.
  kivtest::RunResult r =
      kivtest::run({kivtest::binPath("kivCli"), "-t", "539", "-l", "0123456789ABCDEF"}, env, 30);
  EXPECT_EQ(r.output, "kivCli: Test Event sent to ZVK. Please check logs for details.\n");
  events = sim.eventObjects();
  ASSERT_EQ(eventIds(events), (std::vector<int>{434, 538, 539}));
  EXPECT_EQ(events[2]["Source"], "KIV-CLI");
  EXPECT_EQ(events[2]["PhysicalLocation"], "0123456789ABCDEF");
  EXPECT_EQ(events[2]["VariableData"]["Data"]["Oem"]["Slot"], "2");

  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(10000), 0) << daemonOutput();
  EXPECT_EQ(eventIds(sim.eventObjects()), (std::vector<int>{434, 538, 539, 435}));
}

}  // namespace
