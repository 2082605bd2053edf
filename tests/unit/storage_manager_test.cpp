// The storage manager's builds against the fixture factory in the real factory registry: the four
// inventory sections, collection failures, enclosure collation, push requests, readiness, the
// previous copy and isRunning. Builds are run directly (no refresh loop); events stay behind the
// handler's filter (no inventory collection has completed in this process), so no IPMI is needed.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SASResourceManager.h"
#include "kivJsonAggregator.h"
#include "kivPhysLocInterface.h"
#include "kivResourceManager.h"
#include "kivTestJson.h"
#include "kivTestPhysLoc.h"
#include "kivTestStorage.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

using kivtest::FixtureStorageFactory;
using kivtest::fixtureDrive;
using kivtest::parseJson;

kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) -> std::string {
      // The debug log changes the enclosure objects; one test runs this binary again with it (and
      // the collection statistics) on.
      if (std::getenv("KIV_STORAGE_TEST_DEBUG") != nullptr)
        return "{\"LoggingLevel\":\"info\",\"EnableDebugLog\":true,"
               "\"LogResourceManagerStatistics\":true,\"KIVLogLocation\":\"" +
               root.dir() + "/log/kiv.log\",\"DebugLogLocation\":\"" + root.dir() +
               "/log/kivdebug.log\"}";
      return "{\"LoggingLevel\":\"error\",\"EnableDebugLog\":false,\"KIVLogLocation\":\"" +
             root.dir() + "/log/kiv.log\",\"DebugLogLocation\":\"syslog\"}";
    },
    kivtest::EnvironmentSteps().withSetUp([](kivtest::ScratchRoot&) {
      kivtest::registerFixtureStorageFactory();
      SASResourceManager::Timing t;
      t.runningRetryPauseMs = 20;
      SASResourceManager::setTiming(t);
    }));

std::vector<Json::Value> section(SASResourceManager& m, int kind, int expectedResult = 0) {
  std::vector<Json::Value> out;
  EXPECT_EQ(expectedResult, m.getInventoryJsonObject2(kind, out));
  return out;
}

// As the document carries it: written and read back, so that an unsigned 64-bit member compares
// equal to the same number parsed from expected text.
Json::Value asArray(const std::vector<Json::Value>& list) {
  Json::Value a(Json::arrayValue);
  for (const auto& v : list) a.append(v);
  Json::StreamWriterBuilder writer;
  return parseJson(Json::writeString(writer, a));
}

bool takeAggregatorPush() {
  kivServiceThread::Guard held(kivJsonAggregator::service());
  bool pending = kivJsonAggregator::pushInventory;
  kivJsonAggregator::pushInventory = false;
  return pending;
}

class StorageManager : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureStorageFactory::getInstance()->reset();
    takeAggregatorPush();
    kivServiceThread::Guard held(SASResourceManager::service());
    SASResourceManager::sendInventoryToZVK = false;
  }
  void TearDown() override { FixtureStorageFactory::getInstance()->reset(); }
  void fixture(const Json::Value& f) { kivtest::writeStorageFixture(*gRoot, f); }
};

const char* const kFullFixture = R"({
  "controllers": [{
    "id": "c0", "pci": "0000:3b:00.0",
    "record": {"Model": "MegaRAID 9361-8i", "SerialNumber": "SK00001", "PartNumber": "PN-9361",
               "FirmwareVersion": "4.680.00-8290", "Manufacturer": "Broadcom", "Protocol": "SAS/SATA",
               "PhysicalLocation": "0123456789ABCDEF", "Description": "PCI 0000:3b:00.0 r001u01p0i03",
               "State": "Running", "Health": "OK"},
    "drives": [
      {"SerialNumber": "9XG3EKS5", "PartNumber": "", "Model": "ST91000640NS", "CapacityBytes": 1000204886016,
       "Protocol": "SAS", "Manufacturer": "SEAGATE", "MediaType": "HDD", "Revision": "SN03", "Slot": "2",
       "PhysicalLocation": "0123456789AB0002", "State": "Running", "Health": "OK"},
      {"SerialNumber": "S3Z1NB0K", "Model": "", "Slot": "3", "PhysicalLocation": "0123456789AB0003",
       "State": "Predictive failure", "Health": "Warning"}],
    "volumes": [
      {"DurableName": "600605B00C70BA40220AE7772BABEEB3", "RAIDLevel": "RAID1", "CapacityBytes": 999653638144,
       "Drives": ["9XG3EKS5", "S3Z1NB0K"], "DeviceName": "/dev/sde", "State": "Optimal", "Health": "OK"},
      {"DurableName": "600605B00C70BA40220AE7772BABEEB4", "RAIDLevel": "RAID0", "CapacityBytes": 5,
       "DeviceName": "", "State": "Degraded", "Health": "Warning"}],
    "enclosures": [
      {"SerialNumber": "ENC1", "PartNumber": "PN-E", "Model": "BP 8 SFF", "FirmwareVersion": "0701",
       "Type": "Backplane", "EnclosureType": 0, "Box": 3, "BayCount": 8, "SegmentCount": 1,
       "PhysicalLocation": "00000000000000E1", "State": "Running", "Health": "OK"}]
  }]})";

TEST_F(StorageManager, SectionsAsBuilt) {
  fixture(parseJson(kFullFixture));
  SASResourceManager m;
  m.cacheBuild();
  const Json::Value expectedControllers = parseJson(R"([{
    "FirmwareVersion": "4.680.00-8290", "Manufacturer": "Broadcom", "Model": "MegaRAID 9361-8i",
    "Oem": {"Description": "PCI 0000:3b:00.0 r001u01p0i03", "PhysicalLocation": "0123456789ABCDEF"},
    "PartNumber": "PN-9361", "Protocol": "SAS/SATA", "SerialNumber": "SK00001",
    "Status": {"Health": "OK", "State": "Running"}}])");
  const Json::Value expectedDrives = parseJson(R"([
    {"CapacityBytes": 1000204886016, "Manufacturer": "SEAGATE", "MediaType": "HDD", "Model": "ST91000640NS",
     "Oem": {"PhysicalLocation": "0123456789AB0002", "Slot": "2"}, "PartNumber": "", "Protocol": "SAS",
     "Revision": "SN03", "SerialNumber": "9XG3EKS5", "Status": {"Health": "OK", "State": "Running"}},
    {"CapacityBytes": 0, "Manufacturer": "", "MediaType": "", "Model": "",
     "Oem": {"PhysicalLocation": "0123456789AB0003", "Slot": "3"}, "PartNumber": "", "Protocol": "",
     "Revision": "", "SerialNumber": "S3Z1NB0K", "Status": {"Health": "Warning", "State": "Predictive failure"}}])");
  const Json::Value expectedVolumes = parseJson(R"([
    {"CapacityBytes": 999653638144, "Drives": ["9XG3EKS5", "S3Z1NB0K"],
     "DurableName": "600605B00C70BA40220AE7772BABEEB3", "Oem": {"DeviceName": "/dev/sde"},
     "Status": {"Health": "OK", "State": "Optimal"}, "VolumeType": "RAID1"},
    {"CapacityBytes": 5, "DurableName": "600605B00C70BA40220AE7772BABEEB4", "Oem": {"DeviceName": ""},
     "Status": {"Health": "Warning", "State": "Degraded"}, "VolumeType": "RAID0"}])");
  const Json::Value expectedEnclosures = parseJson(R"([
    {"FirmwareVersion": "0701", "Model": "BP 8 SFF", "Oem": {"Box": 3, "PhysicalLocation": "00000000000000E1"},
     "PartNumber": "PN-E", "SerialNumber": "ENC1", "Status": {"Health": "OK", "State": "Running"},
     "Type": "Backplane"}])");

  EXPECT_EQ(expectedControllers, asArray(section(m, 1)));
  EXPECT_EQ(expectedControllers, asArray(section(m, 0)));
  EXPECT_EQ(expectedDrives, asArray(section(m, 2)));
  EXPECT_EQ(expectedVolumes, asArray(section(m, 3)));
  EXPECT_EQ(expectedEnclosures, asArray(section(m, 4)));
  // Capacities are integers, not texts; an empty member list leaves "Drives" out entirely.
  EXPECT_TRUE(section(m, 2)[0]["CapacityBytes"].isUInt64());
  EXPECT_FALSE(section(m, 3)[1].isMember("Drives"));

  // A kind without a list leaves the caller's vector alone.
  std::vector<Json::Value> untouched{Json::Value("keep")};
  EXPECT_EQ(0, m.getInventoryJsonObject2(5, untouched));
  ASSERT_EQ(1u, untouched.size());
  EXPECT_EQ("keep", untouched[0].asString());
  // The storage manager gives nothing through the single-list getter.
  std::vector<Json::Value> none;
  EXPECT_EQ(0, m.getInventoryJsonObject(none));
  EXPECT_TRUE(none.empty());
}

TEST_F(StorageManager, DefaultRecordGivesUnknownStatusAndEmptyTexts) {
  fixture(parseJson(R"({"controllers": [{"id": "c0", "record": {}}]})"));
  SASResourceManager m;
  m.cacheBuild();
  EXPECT_EQ(parseJson(R"([{"FirmwareVersion": "", "Manufacturer": "", "Model": "",
                       "Oem": {"Description": "", "PhysicalLocation": ""}, "PartNumber": "",
                       "Protocol": "", "SerialNumber": "",
                       "Status": {"Health": "Unknown", "State": "Unknown"}}])"),
            asArray(section(m, 1)));
}

TEST_F(StorageManager, CollectionFailures) {
  // Controllers in fixture order; each "fail" ends that controller's collection at that step.
  fixture(parseJson(R"({"controllers": [
    {"id": "ok", "record": {"SerialNumber": "OK"}, "drives": [{"SerialNumber": "D-OK", "Slot": "0"}],
     "volumes": [{"DurableName": "V-OK"}], "enclosures": [{"SerialNumber": "E-OK"}]},
    {"id": "noinv", "fail": "inventory", "record": {"SerialNumber": "NOINV"},
     "drives": [{"SerialNumber": "D-NOINV", "Slot": "0"}]},
    {"id": "novol", "fail": "volumes", "record": {"SerialNumber": "NOVOL"},
     "drives": [{"SerialNumber": "D-NOVOL", "Slot": "1"}], "volumes": [{"DurableName": "V-NOVOL"}],
     "enclosures": [{"SerialNumber": "E-NOVOL"}]}]})"));
  SASResourceManager m;
  m.cacheBuild();
  auto serials = [](const std::vector<Json::Value>& list, const char* member) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v[member].asString());
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"OK", "NOVOL"}), serials(section(m, 1), "SerialNumber"));
  EXPECT_EQ((std::vector<std::string>{"D-OK", "D-NOVOL"}), serials(section(m, 2), "SerialNumber"));
  EXPECT_EQ((std::vector<std::string>{"V-OK"}), serials(section(m, 3), "DurableName"));
  EXPECT_EQ((std::vector<std::string>{"E-OK"}), serials(section(m, 4), "SerialNumber"));

  FixtureStorageFactory* f = FixtureStorageFactory::getInstance();
  EXPECT_EQ(1, f->controller("ok")->enableCalls());
  EXPECT_EQ(0, f->controller("noinv")->enableCalls());
  EXPECT_EQ(0, f->controller("novol")->enableCalls());
  // Every reference the build was handed has been released: only the factory's own is left.
  for (const char* id : {"ok", "noinv", "novol"}) EXPECT_EQ(1, f->controller(id)->refCount.load()) << id;

  // A controller whose discovery throws ends the build's collection; the references of the whole
  // list are still given back.
  fixture(parseJson(R"({"controllers": [{"id": "ok"}, {"id": "boom", "throwOnInventory": true},
                                         {"id": "after"}]})"));
  m.cacheBuild();
  for (const char* id : {"ok", "boom", "after"})
    EXPECT_EQ(1, f->controller(id)->refCount.load()) << id;

  // A factory whose discovery fails contributes nothing; the build still completes.
  fixture(parseJson(R"({"failDiscovery": true})"));
  m.cacheBuild();
  for (int kind = 1; kind <= 4; ++kind) EXPECT_TRUE(section(m, kind).empty()) << kind;
  EXPECT_TRUE(m.isInventoryReady(0));
}

TEST_F(StorageManager, PushRequests) {
  SASResourceManager m;
  fixture(
      parseJson(R"({"controllers": [{"id": "c0", "drives": [{"SerialNumber": "A", "Slot": "0"}]}]})"));
  // The first build finds every drive new: it ends with a push.
  m.cacheBuild();
  EXPECT_TRUE(takeAggregatorPush());
  // Nothing changed: no push.
  m.cacheBuild();
  EXPECT_FALSE(takeAggregatorPush());
  // Two requests before one build give one push; the request alone builds nothing.
  const int discoveries = FixtureStorageFactory::getInstance()->discoveries();
  SASResourceManager::sendInventorytToZVKOnCacheBuild();
  SASResourceManager::sendInventorytToZVKOnCacheBuild();
  EXPECT_EQ(discoveries, FixtureStorageFactory::getInstance()->discoveries());
  EXPECT_FALSE(takeAggregatorPush());
  m.cacheBuild();
  EXPECT_TRUE(takeAggregatorPush());
  m.cacheBuild();
  EXPECT_FALSE(takeAggregatorPush());
}

TEST_F(StorageManager, ReadinessAndLatePush) {
  fixture(parseJson(R"({"controllers": []})"));
  SASResourceManager m;
  EXPECT_FALSE(m.isInventoryReady(7));
  m.cacheBuild();
  EXPECT_FALSE(takeAggregatorPush());  // not asked late: no push

  SASResourceManager late;
  EXPECT_FALSE(late.isInventoryReady(8));  // query 8 while not ready arms the push
  late.cacheBuild();
  EXPECT_TRUE(late.isInventoryReady(0));
  EXPECT_TRUE(takeAggregatorPush());
  late.cacheBuild();
  EXPECT_FALSE(takeAggregatorPush());
}

TEST_F(StorageManager, ReadersDuringABuildGetThePreviousCopy) {
  SASResourceManager m;
  fixture(parseJson(R"({"controllers": [{"id": "c0", "record": {"SerialNumber": "FIRST"}}]})"));
  m.cacheBuild();
  fixture(parseJson(R"({"controllers": [{"id": "c0", "record": {"SerialNumber": "SECOND"}}]})"));
  {
    // A build holds cache_lock from start to end: a reader never waits for it.
    std::lock_guard<std::mutex> building(SASResourceManager::cache_lock);
    auto reader = std::async(std::launch::async, [&] { return section(m, 1, 1); });
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(2)));
    // The previous lists are what the current ones were when the last build began: empty.
    std::vector<Json::Value> previous = reader.get();
    EXPECT_TRUE(previous.empty());
  }
  m.cacheBuild();
  {
    std::lock_guard<std::mutex> building(SASResourceManager::cache_lock);
    std::vector<Json::Value> out;
    EXPECT_EQ(1, m.getInventoryJsonObject2(1, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("FIRST", out[0]["SerialNumber"].asString());
  }
  SASResourceManager::_cacheBuildInProgress.store(true);
  std::vector<Json::Value> out;
  EXPECT_EQ(1, m.getInventoryJsonObject2(2, out));
  SASResourceManager::_cacheBuildInProgress.store(false);
  EXPECT_EQ("SECOND", section(m, 1)[0]["SerialNumber"].asString());
}

// A snapshot is the published list itself: the same list until a build publishes a new one, which
// leaves the one handed out as it was; while a build runs it is the list that build replaced.
TEST_F(StorageManager, SnapshotsShareThePublishedLists) {
  SASResourceManager m;
  fixture(parseJson(R"({"controllers": [{"id": "c0", "record": {"SerialNumber": "FIRST"},
                        "drives": [{"SerialNumber": "D1", "Slot": "1"}]}]})"));
  m.cacheBuild();
  kivResourceManager::Snapshot first, again;
  EXPECT_EQ(0, m.getInventorySnapshot(1, first));
  EXPECT_EQ(0, m.getInventorySnapshot(1, again));
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, again) << "the list was copied";
  EXPECT_EQ(asArray(*first), asArray(section(m, 1)));
  kivResourceManager::Snapshot drives;
  EXPECT_EQ(0, m.getInventorySnapshot(2, drives));
  EXPECT_EQ(asArray(*drives), asArray(section(m, 2)));

  fixture(parseJson(R"({"controllers": [{"id": "c0", "record": {"SerialNumber": "SECOND"}}]})"));
  m.cacheBuild();
  {
    std::lock_guard<std::mutex> building(SASResourceManager::cache_lock);
    kivResourceManager::Snapshot previous;
    EXPECT_EQ(1, m.getInventorySnapshot(1, previous));
    EXPECT_EQ(first, previous) << "the previous copy is not the list the build replaced";
  }
  kivResourceManager::Snapshot second;
  EXPECT_EQ(0, m.getInventorySnapshot(1, second));
  EXPECT_NE(first, second);
  EXPECT_EQ("SECOND", (*second)[0]["SerialNumber"].asString());
  ASSERT_EQ(1u, first->size());
  EXPECT_EQ("FIRST", (*first)[0]["SerialNumber"].asString()) << "a build changed a list handed out";
  EXPECT_EQ(0, m.getInventorySnapshot(2, drives));
  EXPECT_TRUE(drives->empty());

  // Kind 0 is the single-list getter's, which gives nothing here; another kind neither.
  for (int kind : {0, 5}) {
    kivResourceManager::Snapshot none;
    EXPECT_EQ(0, m.getInventorySnapshot(kind, none)) << kind;
    ASSERT_NE(nullptr, none) << kind;
    EXPECT_TRUE(none->empty()) << kind;
  }
}

TEST_F(StorageManager, IsRunning) {
  SASResourceManager m;
  // No controller at all: running.
  fixture(parseJson(R"({"controllers": []})"));
  m.cacheBuild();
  EXPECT_TRUE(m.isRunning());
  // A controller whose events are enabled.
  fixture(parseJson(R"({"controllers": [{"id": "c0"}]})"));
  m.cacheBuild();
  EXPECT_TRUE(m.isRunning());
  // One whose events are disabled makes the manager partly functional.
  fixture(parseJson(R"({"controllers": [{"id": "c0"}, {"id": "c1", "eventsEnabled": false}]})"));
  m.cacheBuild();
  EXPECT_FALSE(m.isRunning());
  // A controller was collected but no object was built yet (a build runs): three failed checks.
  SASResourceManager building;
  fixture(parseJson(R"({"controllers": [{"id": "c0"}]})"));
  building.cacheBuild();
  SASResourceManager::_cacheBuildInProgress.store(true);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(building.isRunning());
  SASResourceManager::_cacheBuildInProgress.store(false);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
}

// ---- Enclosure collation ----

class FakePhysLoc : public kivtest::FakePhysLocBase {
 public:
  // "B<box>@<pci>" so a test sees which record the location came from.
  std::string getPhysLocForChassisStorageBackplane(std::string pci, int box) override {
    return "B" + std::to_string(box) + "@" + pci;
  }
  // Same chassis when the PCI buses agree.
  int checkPCIDevicesLocatedInSameChassis(std::string a, std::string b) override {
    if (a.size() < 7 || b.size() < 7) return -1;
    return a.substr(0, 7) == b.substr(0, 7) ? 1 : 0;
  }
  std::string getPhysLocLibraryName() override { return "test"; }
};

void setPlatform(const char* family, kivPhysLocInterface* physloc) {
  kivUtils::platformFamily = family;
  kivUtils::platformFamilyCached.store(true);
  kivPhysLocFactory::pllInterface.store(physloc);
}

Json::Value enclosure(const char* serial, const char* part, const char* model, int type, int box,
                      int bays, const char* pci) {
  Json::Value e(Json::objectValue);
  e["SerialNumber"] = serial;
  e["PartNumber"] = part;
  e["Model"] = model;
  e["EnclosureType"] = type;
  e["Box"] = box;
  e["BayCount"] = bays;
  e["SegmentCount"] = 1;
  e["ControllerPCILocation"] = pci;
  e["PhysicalLocation"] = "REPORTED";
  return e;
}

struct Collated {
  std::string serial;
  int box;
  std::string location;
  bool operator==(const Collated& o) const {
    return serial == o.serial && box == o.box && location == o.location;
  }
};
std::ostream& operator<<(std::ostream& out, const Collated& c) {
  return out << "{" << c.serial << ", " << c.box << ", " << c.location << "}";
}

TEST_F(StorageManager, EnclosureCollation) {
  static FakePhysLoc physloc;
  const char* pciA = "0000:3b:00.0";
  const char* pciA2 = "0000:3b:00.1";
  const char* pciB = "0000:5e:00.0";
  struct Case {
    const char* what;
    const char* family;
    std::vector<std::vector<Json::Value>> perController;  // enclosures of each controller
    std::vector<Collated> expected;
  };
  const char* JQ = "1590PID09090001";
  const char* WUTA = "1590PID08080101";
  const std::vector<Case> cases = {
      {"same serial merged on any platform", WUTA,
       {{enclosure("S1", "P", "m", 0, -1, 8, pciA)}, {enclosure("S1", "P", "m", 0, -1, 4, pciB)}},
       {{"S1", -1, "REPORTED"}}},
      {"different serials stay apart", JQ,
       {{enclosure("S1", "P", "m", 1, 1, 8, pciA)}, {enclosure("S2", "P", "m", 1, 1, 8, pciA2)}},
       {{"S1", 1, std::string("B1@") + pciA}, {"S2", 1, std::string("B1@") + pciA2}}},
      {"JQ: no serial, same chassis, same part number", JQ,
       {{enclosure("", "PN-BP", "BP", 1, -1, 8, pciA)}, {enclosure("", "PN-BP", "BP", 1, -1, 4, pciA2)}},
       {{"", -1, std::string("B-1@") + pciA}}},
      {"JQ: no serial, other chassis", JQ,
       {{enclosure("", "PN-BP", "BP", 1, -1, 8, pciA)}, {enclosure("", "PN-BP", "BP", 1, -1, 4, pciB)}},
       {{"", -1, std::string("B-1@") + pciA}, {"", -1, std::string("B-1@") + pciB}}},
      {"JQ: box from the model, then merged by box", JQ,
       {{enclosure("", "", "Backplane 8 SFF 2 SFF", 1, -1, 8, pciA)},
        {enclosure("", "", "8 SFF cage", 1, -1, 8, pciA2)},
        {enclosure("", "", "2 SFF cage", 1, -1, 2, pciA)},
        {enclosure("", "", "odd cage", 1, 5, 2, pciA)}},
       {{"", 1, std::string("B1@") + pciA}, {"", 2, std::string("B2@") + pciA},
        {"", 5, std::string("B5@") + pciA}}},
      {"WUTA: no serial never merged, no box derived", WUTA,
       {{enclosure("", "PN-BP", "8 SFF", 1, -1, 8, pciA)}, {enclosure("", "PN-BP", "8 SFF", 1, -1, 4, pciA2)}},
       {{"", -1, std::string("B-1@") + pciA}, {"", -1, std::string("B-1@") + pciA2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setPlatform(c.family, &physloc);
    Json::Value f(Json::objectValue);
    for (size_t i = 0; i < c.perController.size(); ++i) {
      Json::Value controller(Json::objectValue);
      controller["id"] = "c" + std::to_string(i);
      for (const auto& e : c.perController[i]) controller["enclosures"].append(e);
      f["controllers"].append(controller);
    }
    fixture(f);
    SASResourceManager m;
    m.cacheBuild();
    std::vector<Collated> got;
    for (const auto& e : section(m, 4))
      got.push_back({e["SerialNumber"].asString(), e["Oem"]["Box"].asInt(),
                     e["Oem"]["PhysicalLocation"].asString()});
    EXPECT_EQ(c.expected, got);
  }
  // With the fallback interface nothing is in a known chassis: no location-based merging, and every
  // backplane is without a location.
  setPlatform(JQ, kivMockPhysLocInterface::getInstance());
  Json::Value f(Json::objectValue);
  for (const char* pci : {pciA, pciA2}) {
    Json::Value controller(Json::objectValue);
    controller["id"] = pci;
    controller["enclosures"].append(enclosure("", "PN-BP", "BP", 1, -1, 8, pci));
    f["controllers"].append(controller);
  }
  fixture(f);
  SASResourceManager m;
  m.cacheBuild();
  std::vector<Json::Value> got = section(m, 4);
  ASSERT_EQ(2u, got.size());
  for (const auto& e : got) EXPECT_EQ("FFFFFFFFFFFFFFFF", e["Oem"]["PhysicalLocation"].asString());
  kivPhysLocFactory::pllInterface.store(nullptr);
}

// Run by the test below in a process whose debug log is on.
TEST_F(StorageManager, DISABLED_MergedEnclosureWithDebugLog) {
  static FakePhysLoc physloc;
  setPlatform("", &physloc);
  fixture(parseJson(R"({"controllers": [
    {"id": "a", "enclosures": [{"SerialNumber": "S", "Model": "first", "BayCount": 8, "SegmentCount": 1}]},
    {"id": "b", "enclosures": [{"SerialNumber": "S", "Model": "second", "BayCount": 4, "SegmentCount": 1},
                               {"SerialNumber": "S", "Model": "third", "BayCount": 2, "SegmentCount": 1}]}]})"));
  SASResourceManager m;
  m.cacheBuild();
  std::vector<Json::Value> enclosures = section(m, 4);
  ASSERT_EQ(1u, enclosures.size());
  // The first record seen stays; bays add up; each merged record adds one segment.
  EXPECT_EQ("first", enclosures[0]["Model"].asString());
  EXPECT_EQ(parseJson(R"({"BayCount": 14, "Box": -1, "PhysicalLocation": "", "SegmentCount": 3})"),
            enclosures[0]["Oem"]);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string line =
      "Printing storage enclosure instance 0:    " + Json::writeString(writer, enclosures[0]);
  EXPECT_NE(std::string::npos, kivtest::debugLogOf(*gRoot).find(line));
  kivPhysLocFactory::pllInterface.store(nullptr);

  // Collection time per controller, in seconds with two decimals.
  fixture(parseJson(R"({"controllers": [{"id": "slow", "delayMs": 30,
    "record": {"Model": "M", "SerialNumber": "SN1", "Description": "PCI 0000:3b:00.0"}}]})"));
  m.cacheBuild();
  const std::string log = kivtest::mainLogOf(*gRoot);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      log, found,
      std::regex(R"(Time taken to gather complete inventory from \[M, SN SN1\] @ \[PCI 0000:3b:00\.0\]: \[(\d+)\.(\d+)\] seconds)")))
      << log;
  EXPECT_EQ("0", found[1].str());
  EXPECT_EQ(2u, found[2].str().size()) << found[0];
  EXPECT_GE(std::stoi(found[2].str()), 3) << found[0];
}

TEST(StorageManagerDebugLog, MergedEnclosureShowsBaysAndSegments) {
  kivtest::RunResult r = kivtest::runSelf("StorageManager.DISABLED_MergedEnclosureWithDebugLog",
                                          {"KIV_STORAGE_TEST_DEBUG=1"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test")) << r.output;
}

}  // namespace
