// The storage manager end to end in one process: its refresh loop on the job manager's storage
// thread, the real aggregator and event handler, the real IPMI transport to zvksim, the request
// server answering kivCli (inject mode). The back-end is the fixture factory in the real factory
// registry; the test changes its fixture while the loop runs.
#include <gtest/gtest.h>
#include <json/json.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivJobManager.h"
#include "kivJsonAggregator.h"
#include "kivPath.h"
#include "kivServer.h"
#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestStorage.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivtest::parseJson;

// The comma expression runs the preload step for its effect and yields true, so the constant only
// gives that step a place in static initialisation. Objects in one source file are initialised in
// order of definition, so this comes before gRoot below and before main.
const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

// Held as a reference to the pointer that addTestEnvironment returns: a plain copy would stay at
// the value it had during static initialisation. The test dereferences it only in its body.
kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      // Both intervals are 1 second, so a fixture changed by the test is picked up well within the
      // 5 to 8 second waits below. The log goes under the scratch root.
      return R"({"CliMode":"inject","LoggingLevel":"info","EnableDebugLog":false,)"
             R"("EnableResources":["StorageControllers"],"InventoryQueryIntervalInSeconds":1,)"
             R"("CacheRefreshInSeconds":{"StorageControllers":1},"KIVLogLocation":")" +
             root.dir() + R"(/log/kiv.log","DebugLogLocation":"syslog"})";
    },
    kivtest::EnvironmentSteps().withSimBin().withLogger().withFastIpmi(5).withSetUp(
        [](kivtest::ScratchRoot& root) {
          root.mkdir("/var/run");
          SASResourceManager::Timing st;
          st.pollIntervalSeconds = 1;
          st.runningRetryPauseMs = 20;
          SASResourceManager::setTiming(st);
          // Registered during set-up, so the fixture back-end is already there when the test
          // starts the resource managers.
          kivtest::registerFixtureStorageFactory();
        }));

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  return kivtest::waitFor(condition, timeoutMs, 10);
}

// The list is taken by value, so putting the program path in front leaves the caller's arguments
// alone: cli({"-t", "397"}) runs kivCli -t 397.
kivtest::RunResult cli(std::vector<std::string> args) {
  args.insert(args.begin(), kivtest::binPath("kivCli"));
  return kivtest::run(args, {"KIV_CLI_REPLY_TIMEOUT=20"}, 30);
}

// Compared with the client's whole output, newline included, so one extra line of output fails the
// test.
const std::string kSent = "kivCli: Test Event sent to ZVK. Please check logs for details.\n";
const std::string kNotSent =
    "kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n";

// Positions matter: the test later edits drives[1] and removes drives[2]. Each drive's location
// ends in its slot digit, which drive() below relies on. The second volume names no member drives,
// so pulling WD-WX41 leaves no volume listing a missing serial.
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
     "PhysicalLocation": "0A0B0C0D0E0F2001", "State": "Running", "Health": "OK"},
    {"SerialNumber": "WD-WX41", "Model": "WD4000", "CapacityBytes": 4000787030016,
     "Protocol": "SATA", "Manufacturer": "WDC", "MediaType": "HDD", "Revision": "01.0", "Slot": "2",
     "PhysicalLocation": "0A0B0C0D0E0F2002", "State": "Running", "Health": "OK"}],
  "volumes": [
    {"DurableName": "600605B00C70BA40220AE7772BABEEB3", "RAIDLevel": "RAID1", "CapacityBytes": 999653638144,
     "Drives": ["9XG3EKS5", "S3Z1NB0K"], "DeviceName": "/dev/sde", "State": "Optimal", "Health": "OK"},
    {"DurableName": "600605B00C70BA40220AE7772BABEEB4", "RAIDLevel": "RAID0", "CapacityBytes": 4000787030016,
     "DeviceName": "/dev/sdf", "State": "Optimal", "Health": "OK"}]}]})";

// What the fixture's flat record must become: Description and PhysicalLocation move under Oem,
// State and Health under Status, while id, pci and eventFlags do not appear. It is compared after
// parsing, so line breaks and member order here are free.
const char* const kControllers = R"([{"FirmwareVersion":"4.680.00-8290","Manufacturer":"Broadcom",
  "Model":"MegaRAID 9361-8i","Oem":{"Description":"PCI 0000:3b:00.0 r001u01p0i03",
  "PhysicalLocation":"0A0B0C0D0E0F1011"},"PartNumber":"PN-9361","Protocol":"SAS/SATA",
  "SerialNumber":"SK83506529","Status":{"Health":"OK","State":"Running"}}])";

// Expected form of one fixture drive. The slot is used twice, as Slot and as the last digit of the
// location: slot "1" gives 0A0B0C0D0E0F2001. A slot of two digits would make the location 17
// digits long. PartNumber is empty because the fixture gives the drives none.
Json::Value drive(const char* serial, const char* model, const char* capacity, const char* protocol,
                  const char* maker, const char* media, const char* revision, const char* slot,
                  const char* state, const char* health) {
  // The capacity is spliced in without quotes, so it parses as a number although it is passed as
  // text. Nothing is escaped, so an argument holding a quote or backslash would break the JSON.
  return parseJson(std::string(R"({"CapacityBytes":)") + capacity + R"(,"Manufacturer":")" + maker +
               R"(","MediaType":")" + media + R"(","Model":")" + model +
               R"(","Oem":{"PhysicalLocation":"0A0B0C0D0E0F200)" + slot + R"(","Slot":")" + slot +
               R"("},"PartNumber":"","Protocol":")" + protocol + R"(","Revision":")" + revision +
               R"(","SerialNumber":")" + serial + R"(","Status":{"Health":")" + health +
               R"(","State":")" + state + R"("}})");
}

// RAIDLevel from the fixture appears as VolumeType, and DeviceName moves under Oem. The second
// volume must have no Drives member at all; an empty array would not compare equal.
const char* const kVolumes = R"([
  {"CapacityBytes":999653638144,"Drives":["9XG3EKS5","S3Z1NB0K"],
   "DurableName":"600605B00C70BA40220AE7772BABEEB3","Oem":{"DeviceName":"/dev/sde"},
   "Status":{"Health":"OK","State":"Optimal"},"VolumeType":"RAID1"},
  {"CapacityBytes":4000787030016,"DurableName":"600605B00C70BA40220AE7772BABEEB4",
   "Oem":{"DeviceName":"/dev/sdf"},"Status":{"Health":"OK","State":"Optimal"},"VolumeType":"RAID0"}])";

// Keeps the order in which the simulator lists the events, which the checks on failed[0] and
// failed[1] depend on.
std::vector<Json::Value> eventsWithId(const kivtest::ZvkSim& sim, int id) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : sim.eventObjects())
    if (e["ID"].asInt() == id) out.push_back(e);
  return out;
}

// The phases build on each other and cannot be reordered: the refusal needs a state without
// inventory, the second document is judged against the first, and the injected events are counted
// from those already received.
TEST(StorageEndToEnd, InventoryEventsAndTestEvents) {
  ASSERT_TRUE(kivtest::ipmiDevLoaded());
  kivtest::writeStorageFixture(*gRoot, parseJson(kFixture));
  kivtest::ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready()) << sim.output();
  KIVServer::initializeKIVServer();
  const std::string pipe = kivpath::rooted(kivpath::kRequestPipe);
  ASSERT_TRUE(waitFor([&] {
    // Opening a pipe for writing with O_NONBLOCK fails until some process has it open for reading,
    // so success shows that the server is listening. Without the flag the open itself would block.
    // Nothing is written.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }, 3000));

  // Before the first inventory collection a storage test event is dropped, and the client is told.
  kivtest::RunResult r = cli({"-t", "538", "-l", "0123456789ABCDEF"});
  EXPECT_EQ(kNotSent, r.output);

  // Started only after the refused test event above; an earlier start could let an inventory
  // finish first and turn the refusal into a success.
  ASSERT_TRUE(kivJobManager::getInstance()->startResourceManagers());
  kivJsonAggregator::getInstance()->sendInventory(false);

  // The first push: readiness after one query interval, the document with the three sections.
  ASSERT_TRUE(waitFor([&] { return sim.inventories().size() >= 1; }, 8000));
  // The whole document is compared, so an unexpected extra section fails as well as a missing one.
  // Array order counts too: the drives must come in fixture order.
  Json::Value expected(Json::objectValue);
  expected["HostDataCollection"]["StorageControllers"] = parseJson(kControllers);
  Json::Value drives(Json::arrayValue);
  drives.append(drive("9XG3EKS5", "ST91000640NS", "1000204886016", "SAS", "SEAGATE", "HDD", "SN03",
                      "0", "Running", "OK"));
  drives.append(drive("S3Z1NB0K", "MZ7LH960HAJR", "960197124096", "SATA", "SAMSUNG", "SSD", "HXT7",
                      "1", "Running", "OK"));
  drives.append(drive("WD-WX41", "WD4000", "4000787030016", "SATA", "WDC", "HDD", "01.0", "2",
                      "Running", "OK"));
  expected["HostDataCollection"]["Drives"] = drives;
  expected["HostDataCollection"]["Volumes"] = parseJson(kVolumes);
  // The raw text is kept because the parsed comparison cannot see spacing or member order.
  const std::string first = sim.inventories()[0];
  EXPECT_EQ(expected, parseJson(first));
  // Compact, members in byte order of their names.
  EXPECT_EQ(std::string::npos, first.find('\n'));
  EXPECT_EQ(0u, first.find(R"({"HostDataCollection":{"Drives":[{"CapacityBytes":1000204886016,)"))
      << first;
  // The first collection is the baseline: healthy drives seen for the first time raise no event.
  EXPECT_TRUE(sim.events().empty());

  // One drive fails, another is pulled: the next timed build raises 538 for each and pushes the
  // document again, without the pulled drive.
  Json::Value changed = parseJson(kFixture);
  changed["controllers"][0]["drives"][1]["State"] = "Failed";
  changed["controllers"][0]["drives"][1]["Health"] = "Critical";
  changed["controllers"][0]["drives"].removeIndex(2, nullptr);
  kivtest::writeStorageFixture(*gRoot, changed);
  // Documents and events are counted separately, so each gets its own wait. Both must hold before
  // inventories()[1] and failed[1] may be indexed.
  ASSERT_TRUE(waitFor([&] { return sim.inventories().size() >= 2; }, 5000));
  ASSERT_TRUE(waitFor([&] { return eventsWithId(sim, 538).size() >= 2; }, 2000));
  std::vector<Json::Value> failed = eventsWithId(sim, 538);
  EXPECT_EQ("0A0B0C0D0E0F2001", failed[0]["PhysicalLocation"].asString());
  EXPECT_EQ("S3Z1NB0K", failed[0]["VariableData"]["Data"]["SerialNumber"].asString());
  EXPECT_EQ("Drive", failed[0]["VariableData"]["Type"].asString());
  EXPECT_EQ("KIV", failed[0]["Source"].asString());
  // The pulled drive is no longer in the fixture, so its location and serial have to come from the
  // earlier build.
  EXPECT_EQ("0A0B0C0D0E0F2002", failed[1]["PhysicalLocation"].asString());
  EXPECT_EQ("WD-WX41", failed[1]["VariableData"]["Data"]["SerialNumber"].asString());
  Json::Value second = parseJson(sim.inventories()[1]);
  Json::Value drivesNow(Json::arrayValue);
  drivesNow.append(drives[0]);
  drivesNow.append(drive("S3Z1NB0K", "MZ7LH960HAJR", "960197124096", "SATA", "SAMSUNG", "SSD",
                         "HXT7", "1", "Failed", "Critical"));
  EXPECT_EQ(drivesNow, second["HostDataCollection"]["Drives"]);
  EXPECT_EQ(parseJson(kControllers), second["HostDataCollection"]["StorageControllers"]);

  // Storage test events through the request server, with the made-up records.
  const size_t before = sim.events().size();
  // The same command that was refused at the start now succeeds, since an inventory exists. The
  // fixture stays unchanged from here on, so the four injected events should directly follow the
  // ones counted in before.
  r = cli({"-t", "538", "-l", "0123456789ABCDEF"});
  EXPECT_EQ(kSent, r.output);
  r = cli({"-t", "681", "-l", "0123456789ABCDEF"});
  EXPECT_EQ(kSent, r.output);
  r = cli({"-t", "397"});
  EXPECT_EQ(kSent, r.output);
  // Set between the two controller events on purpose: 397 is sent without a platform family, 1180
  // with one. The string is written before the flag, so a thread that reads true from the flag
  // also sees the finished text.
  kivUtils::platformFamily = "1590PID09090001";
  kivUtils::platformFamilyCached.store(true);
  r = cli({"-t", "1180", "-l", "00000000000000AA"});
  EXPECT_EQ(kSent, r.output);
  std::vector<Json::Value> events = sim.eventObjects();
  // There is no wait here, so the check relies on each event having reached the simulator by the
  // time kivCli reports it sent. It is an ASSERT because the code below indexes up to before + 3.
  ASSERT_EQ(before + 4, events.size());

  const Json::Value& driveEvent = events[before];
  EXPECT_EQ(538, driveEvent["ID"].asInt());
  // Injected events carry their own source; the drive events from the refresh loop above had KIV.
  EXPECT_EQ("KIV-CLI", driveEvent["Source"].asString());
  EXPECT_EQ("0123456789ABCDEF", driveEvent["PhysicalLocation"].asString());
  EXPECT_EQ(parseJson(R"({"Data":{"CapacityBytes":1000204886016,"Manufacturer":"VX",
    "MediaType":"HDD","Model":"ST91000640NS","Oem":{"PhysicalLocation":"0123456789ABCDEF","Slot":"2"},"PartNumber":"",
    "Revision":"SN03","SerialNumber":"9XG3EKS5"},"EventInfo":"Injected Event","Type":"Drive"})"),
            driveEvent["VariableData"]);

  const Json::Value& volumeEvent = events[before + 1];
  EXPECT_EQ(681, volumeEvent["ID"].asInt());
  // The -l argument was given for this event too, but a volume event carries no location.
  EXPECT_FALSE(volumeEvent.isMember("PhysicalLocation"));
  EXPECT_EQ(parseJson(R"({"Data":{"CapacityBytes":999653638144,"Drives":["9XG3EKS5"],
    "DurableName":"600605B00C70BA40220AE7772BABEEB3","Oem":{"DeviceName":"/dev/sde"},
    "VolumeType":"RAID1"},"EventInfo":"Injected Event","Type":"Volume"})"),
            volumeEvent["VariableData"]);

  // No platform family: the Intel controller record has no description.
  const Json::Value& intelEvent = events[before + 2];
  EXPECT_EQ(397, intelEvent["ID"].asInt());
  // No -l was passed for 397, so the location is sixteen F digits, both here and inside the
  // record.
  EXPECT_EQ("FFFFFFFFFFFFFFFF", intelEvent["PhysicalLocation"].asString());
  EXPECT_EQ(parseJson(R"({"Data":{"FirmwareVersion":"5.0.0.1139","Manufacturer":"Intel Corporation",
    "Model":"Intel C600/X79 series chipset SATA RAID Controller",
    "Oem":{"Description":"","PhysicalLocation":"FFFFFFFFFFFFFFFF"},"PartNumber":"",
    "Protocol":"SAS/SATA","SerialNumber":""},"EventInfo":"Injected Event","Type":"Controller"})"),
            intelEvent["VariableData"]);

  const Json::Value& adaptecEvent = events[before + 3];
  EXPECT_EQ(1180, adaptecEvent["ID"].asInt());
  EXPECT_EQ(parseJson(R"({"Data":{"FirmwareVersion":"1.98-0","Manufacturer":"",
    "Model":"Adaptec SmartRAID 3154-24i Controller",
    "Oem":{"Description":"PCI 0000:24:00.0 r001u01p0i03","PhysicalLocation":"00000000000000AA"},
    "PartNumber":"","Protocol":"SAS/SATA","SerialNumber":"9A48G300DD7"},
    "EventInfo":"Injected Event","Type":"Controller"})"),
            adaptecEvent["VariableData"]);

  // Orderly stop: nothing hangs.
  const auto stopping = Clock::now();
  // The three stops are timed together and must take less than 3 seconds in all.
  kivJsonAggregator::getInstance()->stopkivJsonAggregator();
  kivJobManager::getInstance()->stopResourceManagers();
  KIVServer::stopKIVServer();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
  // Exactly one shutdown: stopping must neither skip the factory nor shut it down twice.
  EXPECT_EQ(1, kivtest::FixtureStorageFactory::getInstance()->shutdowns());
}

}  // namespace
