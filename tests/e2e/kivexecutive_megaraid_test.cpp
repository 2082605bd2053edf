// The real kivExecutive with its MegaRAID back-end, under the shared server layout (the JQ platform
// with its physical-location stand-in) and the storage library stand-in, against zvksim: the storage
// sections of the document for the JQ server's two controllers, controllers that leave the library
// and come back while the daemon runs, and controllers whose model cannot be found.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::eventIds;
using kivtest::parseJson;

// What the document holds for sim/fixtures/storelib/server.txt on the JQ platform. Controllers: the
// model of the first table row of their chipset and board, the part number of an exact row only,
// "PCI " with the address and the slot's GeoID, the code of the I/O slot (kind 03, rack 01, unit 01,
// position 00, slot 02 or 03), the vendor name of the subsystem vendor 1000. Drives: blank-free
// inquiry texts, blocks times the block size, the bay's code (kind 38, the bay, then the
// controller's slot), the part number of the drive table's row for the model. Volumes: their blocks
// in whole MiB, members by serial number, no operating-system device name.
const char* const kControllerA = R"({
  "FirmwareVersion":"4.680.00-8527","Manufacturer":"Broadcom / LSI",
  "Model":"Broadcom / LSI MegaRAID SAS-3 3108 [Invader]",
  "Oem":{"Description":"PCI 0000:3b:00.0 r001u01p0i02","PhysicalLocation":"0301010002EE0902"},
  "PartNumber":"","Protocol":"SAS/SATA","SerialNumber":"SK00417K31",
  "Status":{"Health":"OK","State":"Running"}})";
const char* const kControllerB = R"({
  "FirmwareVersion":"4.740.00-8452","Manufacturer":"Broadcom / LSI",
  "Model":"Broadcom / LSI MegaRAID SAS 9361-4i Controller",
  "Oem":{"Description":"PCI 0000:24:00.0 r001u01p0i03","PhysicalLocation":"0301010003EE0902"},
  "PartNumber":"KV-R9361I4","Protocol":"SAS/SATA","SerialNumber":"SV92514810",
  "Status":{"Health":"OK","State":"Running"}})";

const char* const kDrivesA = R"([
  {"CapacityBytes":240057409536,"Manufacturer":"ATA","MediaType":"SSD","Model":"SAMSUNGMZ7LH240",
   "Oem":{"PhysicalLocation":"3801010001020902","Slot":"1"},"PartNumber":"","Protocol":"SATA",
   "Revision":"HXT7","SerialNumber":"S455NY0M219401","Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":240057409536,"Manufacturer":"ATA","MediaType":"SSD","Model":"SAMSUNGMZ7LH240",
   "Oem":{"PhysicalLocation":"3801010002020902","Slot":"2"},"PartNumber":"","Protocol":"SATA",
   "Revision":"HXT7","SerialNumber":"S455NY0M219455","Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":1200243695616,"Manufacturer":"SEAGATE","MediaType":"HDD","Model":"ST1200MM0088",
   "Oem":{"PhysicalLocation":"3801010003020902","Slot":"3"},"PartNumber":"KV-H12S10A",
   "Protocol":"SAS","Revision":"N003","SerialNumber":"Z4013PKR0000R633",
   "Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":1200243695616,"Manufacturer":"SEAGATE","MediaType":"HDD","Model":"ST1200MM0088",
   "Oem":{"PhysicalLocation":"3801010004020902","Slot":"4"},"PartNumber":"KV-H12S10A",
   "Protocol":"SAS","Revision":"N003","SerialNumber":"Z4013QZ90000R634",
   "Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":1200243695616,"Manufacturer":"SEAGATE","MediaType":"HDD","Model":"ST1200MM0088",
   "Oem":{"PhysicalLocation":"3801010005020902","Slot":"5"},"PartNumber":"KV-H12S10A",
   "Protocol":"SAS","Revision":"N003","SerialNumber":"Z4013R1L0000R634",
   "Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":1200243695616,"Manufacturer":"SEAGATE","MediaType":"HDD","Model":"ST1200MM0088",
   "Oem":{"PhysicalLocation":"3801010006020902","Slot":"6"},"PartNumber":"KV-H12S10A",
   "Protocol":"SAS","Revision":"N003","SerialNumber":"Z4013R4C0000R634",
   "Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":1200243695616,"Manufacturer":"SEAGATE","MediaType":"HDD","Model":"ST1200MM0088",
   "Oem":{"PhysicalLocation":"3801010007020902","Slot":"7"},"PartNumber":"KV-H12S10A",
   "Protocol":"SAS","Revision":"N003","SerialNumber":"Z4013S0D0000R635",
   "Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":1000204886016,"Manufacturer":"ATA","MediaType":"HDD","Model":"ST91000640NS",
   "Oem":{"PhysicalLocation":"3801010008020902","Slot":"8"},"PartNumber":"","Protocol":"SATA",
   "Revision":"AA09","SerialNumber":"9XG4DQ3M","Status":{"Health":"OK","State":"Online"}}])";
const char* const kDrivesB = R"([
  {"CapacityBytes":960197124096,"Manufacturer":"TOSHIBA","MediaType":"SSD","Model":"PX05SVB096",
   "Oem":{"PhysicalLocation":"3801010009030902","Slot":"9"},"PartNumber":"KV-S096S3D",
   "Protocol":"SAS","Revision":"AS0D","SerialNumber":"Y7K0A00ATQ8F",
   "Status":{"Health":"OK","State":"Online"}},
  {"CapacityBytes":960197124096,"Manufacturer":"TOSHIBA","MediaType":"SSD","Model":"PX05SVB096",
   "Oem":{"PhysicalLocation":"380101000A030902","Slot":"10"},"PartNumber":"KV-S096S3D",
   "Protocol":"SAS","Revision":"AS0D","SerialNumber":"Y7K0A00BTQ8F",
   "Status":{"Health":"OK","State":"Rebuild"}}])";

const char* const kVolumesA = R"([
  {"CapacityBytes":239990734848,"Drives":["S455NY0M219401","S455NY0M219455"],
   "DurableName":"600605b00a1b2c3d2f3e4a5b6c7d8e90","Oem":{"DeviceName":""},
   "Status":{"Health":"OK","State":"Optimal"},"VolumeType":"RAID1"},
  {"CapacityBytes":3600730292224,
   "Drives":["Z4013PKR0000R633","Z4013QZ90000R634","Z4013R1L0000R634","Z4013R4C0000R634"],
   "DurableName":"600605b00a1b2c3d2f3e4a5b6c7d8e91","Oem":{"DeviceName":""},
   "Status":{"Health":"OK","State":"Optimal"},"VolumeType":"RAID5"}])";
const char* const kVolumesB = R"([
  {"CapacityBytes":959656755200,"Drives":["Y7K0A00ATQ8F","Y7K0A00BTQ8F"],
   "DurableName":"600605b00b4c5d6e2f3e4a5b6c7d8e92","Oem":{"DeviceName":""},
   "Status":{"Health":"Warning","State":"Degraded"},"VolumeType":"RAID1"}])";

void append(Json::Value& list, const Json::Value& items) {
  for (const Json::Value& item : items) list.append(item);
}

// The document of the storage manager alone, with controller B or without it.
Json::Value document(bool withB) {
  Json::Value controllers(Json::arrayValue), drives(Json::arrayValue), volumes(Json::arrayValue);
  controllers.append(parseJson(kControllerA));
  append(drives, parseJson(kDrivesA));
  append(volumes, parseJson(kVolumesA));
  if (withB) {
    controllers.append(parseJson(kControllerB));
    append(drives, parseJson(kDrivesB));
    append(volumes, parseJson(kVolumesB));
  }
  Json::Value sections(Json::objectValue);
  sections["StorageControllers"] = controllers;
  sections["Drives"] = drives;
  sections["Volumes"] = volumes;
  Json::Value doc(Json::objectValue);
  doc["HostDataCollection"] = sections;
  return doc;
}

// The fixture without the lines of controller 1 (the controller, its drives and its volume).
std::string withoutControllerB(const std::string& fixture) {
  std::istringstream in(fixture);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("controller id=1 ") != std::string::npos || line.find(" ctrl=1 ") != std::string::npos)
      continue;
    out += line + "\n";
  }
  return out;
}

struct Daemon {
  explicit Daemon(const std::string& fixture)
      : env(kivtest::layOutServerRoot(
            root, {"--resources", "StorageControllers", "--record", "none", "--conf",
                   R"(CacheRefreshInSeconds={"StorageControllers":1})", "--storelib",
                   kivtest::fixturePath("storelib/" + fixture)})),
        sim(root) {}
  void start() {
    process.reset(new kivtest::BackgroundProcess({kivtest::binPath("kivExecutive")}, env,
                                                 root.path("/daemon.out")));
  }
  std::string output() const {
    return kivtest::readFile(root.path("/daemon.out")) + kivtest::readFile(root.path("/log/kiv.log"));
  }
  Json::Value lastDocument() const {
    std::vector<std::string> documents = sim.inventories();
    return documents.empty() ? Json::Value() : parseJson(documents.back());
  }
  int stop() {
    ::kill(process->pid(), SIGTERM);
    return process->wait(10000);
  }

  kivtest::ScratchRoot root;
  std::vector<std::string> env;
  kivtest::ZvkSim sim;
  std::unique_ptr<kivtest::BackgroundProcess> process;
};

size_t countOf(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace

TEST(KivExecutiveMegaRAID, StorageSectionsFollowControllersLeavingAndComingBack) {
  Daemon d("server.txt");
  ASSERT_TRUE(d.sim.ready()) << d.sim.output();
  d.start();

  // The first push: both controllers, their ten drives (the hot spare and the unconfigured drive
  // in no volume) and three volumes.
  ASSERT_TRUE(kivtest::waitFor([&] { return !d.sim.inventories().empty(); }, 15000)) << d.output();
  EXPECT_EQ(parseJson(d.sim.inventories()[0]), document(true));

  // Controller B leaves the library: it is removed at the next build, with its drives and volume,
  // and the document is pushed again.
  const std::string fixture = kivtest::readFile(kivtest::fixturePath("storelib/server.txt"));
  const size_t before = d.sim.inventories().size();
  kivtest::writeStorelibFixture(d.root.dir(), withoutControllerB(fixture));
  EXPECT_TRUE(kivtest::waitFor([&] { return d.lastDocument() == document(false); }, 10000))
      << kivtest::compactJson(d.lastDocument()) << "\n" << d.output();
  EXPECT_GT(d.sim.inventories().size(), before);

  // It comes back: found again, with its records as before.
  kivtest::writeStorelibFixture(d.root.dir(), fixture);
  EXPECT_TRUE(kivtest::waitFor([&] { return d.lastDocument() == document(true); }, 10000))
      << kivtest::compactJson(d.lastDocument()) << "\n" << d.output();

  EXPECT_EQ(d.stop(), 0) << d.output();
  // Drive and volume events come from the library's events, not from the builds.
  EXPECT_EQ(eventIds(d.sim.eventObjects()), (std::vector<int>{434, 435}));
}

// A controller of a chipset the tables do not list (skipped by the library's cache) and one whose
// information read fails (chipset 0: no model row) while builds go on every second.
TEST(KivExecutiveMegaRAID, ControllersWithoutModelKeepTheDaemonRunning) {
  Daemon d("three-controllers.txt");
  ASSERT_TRUE(d.sim.ready()) << d.sim.output();
  d.start();
  ASSERT_TRUE(kivtest::waitFor([&] { return !d.sim.inventories().empty(); }, 15000)) << d.output();
  // Three builds at least (every build reads each controller's information).
  ASSERT_TRUE(kivtest::waitFor(
      [&] {
        return countOf(kivtest::storelibCalls(d.root.dir(), "1.0 ctrl-info"), "ctrl=0x00000002") >= 6;
      },
      10000))
      << d.output();
  ASSERT_TRUE(d.process->running()) << d.output();

  Json::Value controllers = d.lastDocument()["HostDataCollection"]["StorageControllers"];
  ASSERT_EQ(controllers.size(), 2u) << kivtest::compactJson(controllers);
  EXPECT_EQ(controllers[0]["SerialNumber"], "SK81920345");
  EXPECT_EQ(controllers[0]["Model"], "Broadcom / LSI MegaRAID SAS-3 3108 [Invader]");
  EXPECT_EQ(controllers[1], parseJson(R"({
    "FirmwareVersion":"","Manufacturer":"","Model":"",
    "Oem":{"Description":"PCI ","PhysicalLocation":"FFFFFFFFFFFFFFFF"},
    "PartNumber":"","Protocol":"SAS/SATA","SerialNumber":"SK81920399",
    "Status":{"Health":"OK","State":"Running"}})"));
  // The failed controller's drive has no bay code without the controller's address.
  Json::Value drives = d.lastDocument()["HostDataCollection"]["Drives"];
  ASSERT_EQ(drives.size(), 5u) << kivtest::compactJson(drives);
  EXPECT_EQ(drives[4]["SerialNumber"], "KSJ4B2ZG");
  EXPECT_EQ(drives[4]["Oem"]["PhysicalLocation"], "FFFFFFFFFFFFFFFF");

  EXPECT_EQ(d.stop(), 0) << d.output();
}
