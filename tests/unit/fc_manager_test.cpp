// The Fibre Channel manager over the HBA API loader and the vendor library stand-in: the adapter
// record, the discovery of one adapter and the bound on the ports it claims, the inventory entries
// and the document they give at zvksim, builds that cannot read the adapters, the port events of one
// build against the one before, a build that throws, a stop during a hung vendor call, the
// port-state check, the refresh loop and its interval, and the injected test event.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FCResourceManager.h"
#include "Logger.h"
#include "kivHbaLoader.h"
#include "kivJsonAggregator.h"
#include "kivOSInterface.h"
#include "kivResourceManager.h"
#include "kivTestDaemon.h"
#include "kivTestHbaApi.h"
#include "kivTestJson.h"
#include "kivTestPhysLoc.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

using kivtest::parseJson;

// The locations of the two slots that hold the fixture's cards; no other card has one.
class FakeLocations final : public kivtest::FakePhysLocBase {
 public:
  std::string getPhysLocForIOSlot(std::string address) override {
    auto it = kLocations.find(address);
    return it == kLocations.end() ? KIV_PHYSLOC_NONE : it->second;
  }
  int checkIfPCICardIsOnBoard(std::string address) override {
    return kLocations.count(address) != 0 ? 3 : -4;
  }
  const std::map<std::string, std::string> kLocations = {{"0000:d8:00.0", "0301010006EE0902"},
                                                         {"0000:17:00.0", "0301010001EE0902"}};
};
FakeLocations gLocations;

kivtest::ScratchRoot* gRoot = nullptr;
kivtest::ZvkSim* gZvk = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = new kivtest::ScratchRoot();
    gRoot->write("/opt/orxkiv/vital/kiv.conf",
                 "{\"EnableResources\":[\"FibreChannelDevices\"],\"LoggingLevel\":\"info\","
                 "\"EnableDebugLog\":true,\"CacheRefreshInSeconds\":{\"FibreChannelDevices\":3},"
                 "\"KIVLogLocation\":\"" + gRoot->path("/log/kiv.log") + "\",\"DebugLogLocation\":\"" +
                     gRoot->path("/log/kivdebug.log") + "\"}");
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(*gRoot);
    gRoot->write("/opt/orxkiv/tmp/kiv_hwlist.txt",
                 kivtest::readFile(kivtest::fixturePath("localcli/hardware_pci_list.txt")));
    CPlusPlusLogging::Logger::loggerInit();
    kivtest::useFastIpmiTiming(1);
    gZvk = new kivtest::ZvkSim(*gRoot);
    ASSERT_TRUE(gZvk->ready()) << gZvk->output();
    kivJsonAggregator::firstInventoryPushComplete.store(true);
    kivPhysLocFactory::pllInterface.store(&gLocations);
    kivUtils u;
    u.initFcInfoMap();
    u.initFcNameMap();
    kivUtils::geoIDMap = {{"0000:d8:00.0", "r001u01p0i06"}, {"0000:17:00.0", "r001u01p0i01"}};
    kivtest::writeHbaConf(gRoot->dir(), "kivhbaapi\t" + kivtest::installHbaapiCopy(gRoot->dir()) + "\n");
  }
  void TearDown() override {
    kivPhysLocFactory::pllInterface.store(nullptr);
    delete gZvk;
    delete gRoot;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

std::string dir() { return gRoot->dir(); }
void fixture(const std::string& text) { kivtest::writeHbaapiFixture(dir(), text); }

const std::string kServer = kivtest::readFile(kivtest::fixturePath("hbaapi/server.txt"));
// A third adapter whose node name the SAN list does not know: it has no PCI address.
const std::string kUnlisted =
    "adapter name=qlogic-qle2742-9 serial=RFD2001X00009 model=QLE2742 description=\"QLE2742 Dual "
    "Port 32Gb FC to PCIe Gen3 x8 Adapter\" node=20:00:00:0e:1e:c2:5a:90 rom=3.63 "
    "firmware=\"9.06.02 (d0d5)\"\n"
    "port wwn=21:00:00:0e:1e:c2:5a:90 state=offline\n";

// What the manager builds from the fixture: the record's texts, the port name and state of the
// adapter's last port, the part number of the model's table row, the manufacturer of the PCI
// list's subsystem vendor, "PCI " with the address and GeoID, the slot's location.
const char* const kQLogic = R"json({
  "FirmwareVersion":"8.08.204 (d0d5)","Manufacturer":"QLogic Corp.",
  "Model":"QLE2692 Dual Port 16Gb FC to PCIe Gen3 x8 Adapter",
  "Oem":{"Description":"PCI 0000:d8:00.0 r001u01p0i06","PhysicalLocation":"0301010006EE0902"},
  "PartNumber":"KV-F2692Q2","RomVersion":"3.62","SerialNumber":"RFD1834K41923",
  "Status":{"Health":"OK","State":"Online"},
  "WWNN":"20:00:f4:e9:d4:58:dd:b6","WWPN":"21:00:f4:e9:d4:58:dd:b7"})json";
const char* const kEmulex = R"json({
  "FirmwareVersion":"12.8.351.47","Manufacturer":"Emulex Corporation",
  "Model":"Emulex LightPulse LPe31000-M6 1-Port 16Gb Fibre Channel Adapter",
  "Oem":{"Description":"PCI 0000:17:00.0 r001u01p0i01","PhysicalLocation":"0301010001EE0902"},
  "PartNumber":"KV-F3100E1","RomVersion":"12.8.340.0","SerialNumber":"FC84312345",
  "Status":{"Health":"OK","State":"Online"},
  "WWNN":"20:00:00:10:9b:8c:4e:21","WWPN":"10:00:00:10:9b:8c:4e:21"})json";
// Without a PCI address: no location, an empty description and no manufacturer.
const char* const kUnlistedEntry = R"json({
  "FirmwareVersion":"9.06.02 (d0d5)","Manufacturer":"",
  "Model":"QLE2742 Dual Port 32Gb FC to PCIe Gen3 x8 Adapter",
  "Oem":{"Description":"","PhysicalLocation":"FFFFFFFFFFFFFFFF"},
  "PartNumber":"KV-F2742Q2","RomVersion":"3.63","SerialNumber":"RFD2001X00009",
  "Status":{"Health":"Warning","State":"Offline"},
  "WWNN":"20:00:00:0e:1e:c2:5a:90","WWPN":"21:00:00:0e:1e:c2:5a:90"})json";

Json::Value array(std::initializer_list<const char*> entries) {
  Json::Value list(Json::arrayValue);
  for (const char* e : entries) list.append(parseJson(e));
  return list;
}

Json::Value inventoryOf(FCResourceManager& m) {
  std::vector<Json::Value> elements;
  EXPECT_EQ(m.getInventoryJsonObject(elements), 0);
  Json::Value list(Json::arrayValue);
  for (const Json::Value& e : elements) list.append(e);
  return list;
}

// The server fixture with one port of the QLogic adapter in another state.
std::string serverWithPortState(const std::string& state) {
  std::string text = kServer;
  const std::string port1 = "port wwn=21:00:f4:e9:d4:58:dd:b7 state=online";
  text.replace(text.find(port1), port1.size(), "port wwn=21:00:f4:e9:d4:58:dd:b7 state=" + state);
  return text;
}

std::vector<Json::Value> newEvents(size_t& seen) {
  std::vector<Json::Value> all = gZvk->eventObjects();
  std::vector<Json::Value> fresh(all.begin() + static_cast<long>(seen), all.end());
  seen = all.size();
  return fresh;
}

// The Data of an event: the entry without its status.
Json::Value withoutStatus(const char* entry) {
  Json::Value data = parseJson(entry);
  data.removeMember("Status");
  return data;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The loader's tables are process-wide: emptied, no library counts as loaded before.
void forgetLoadedLibraries() {
  std::memset(librarytable, 0, sizeof librarytable);
  std::memset(adaptertable, 0, sizeof adaptertable);
  number_of_total_adapters = 0;
  kivhba::forgetLoggedRefusals();
}

// ---- The record and the small operations ----

TEST(FcRecord, DefaultsCopiesAndTheName) {
  kivFCDeviceInfo r;
  EXPECT_EQ(r.getkivFCModel(), "Not Available");
  EXPECT_EQ(r.getkivFCSlot(), "Not Available");
  EXPECT_EQ(r.getkivFCManufacturer(), "Not Available");
  EXPECT_EQ(r.getkivFCWWPN(), "Not Available");
  EXPECT_EQ(r.getkivFCDescription(), "");
  EXPECT_EQ(r.getkivFCOemPhyLoc().getFCPhysicalLocation(), "Not Available");
  EXPECT_EQ(r.getkivFCStatus().getFCDeviceState(), KIV_RESOURCE_STATE_UNKNOWN);
  EXPECT_EQ(r.getkivFCStatus().getFCDeviceHealth(), KIV_RESOURCE_HEALTH_UNKNOWN);
  EXPECT_EQ(r.extraPortCount, 0u);

  r.setkivFCStatus(KIV_RESOURCE_STATE_ONLINE, KIV_RESOURCE_HEALTH_OK);
  kivFCDeviceStatusInfo status = r.getkivFCStatus();
  EXPECT_EQ(status.getFCDeviceState(), KIV_RESOURCE_STATE_ONLINE);
  status.setFCDeviceHealth(KIV_RESOURCE_HEALTH_CRITICAL);
  EXPECT_EQ(r.getkivFCStatus().getFCDeviceHealth(), KIV_RESOURCE_HEALTH_OK) << "a copy";

  // The name field keeps 127 characters and its NUL.
  const std::string longName(300, 'n');
  r.setAdapterName(longName.c_str());
  EXPECT_EQ(std::string(r.adapterName), longName.substr(0, 127));
  r.adapterIndex = 4;
  r.hbaHandle = 0x20005;
  const kivFCDeviceInfo copy = r;
  EXPECT_STREQ(copy.adapterName, r.adapterName);
  EXPECT_EQ(copy.adapterIndex, 4u);
  EXPECT_EQ(copy.hbaHandle, 0x20005u);
}

TEST(FcRecord, StatesHealthsPartNumbersAndNames) {
  const struct {
    int port;
    KIV_RESOURCE_STATE state;
    KIV_RESOURCE_HEALTH health;
  } states[] = {
      {2, KIV_RESOURCE_STATE_ONLINE, KIV_RESOURCE_HEALTH_OK},
      {3, KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_WARNING},
      {4, KIV_RESOURCE_STATE_BYPASSED, KIV_RESOURCE_HEALTH_WARNING},
      {5, KIV_RESOURCE_STATE_DIAGNOSTIC_MODE, KIV_RESOURCE_HEALTH_WARNING},
      {6, KIV_RESOURCE_STATE_LINKDOWN, KIV_RESOURCE_HEALTH_CRITICAL},
      {7, KIV_RESOURCE_STATE_ERROR, KIV_RESOURCE_HEALTH_CRITICAL},
      {8, KIV_RESOURCE_STATE_LOOPBACK, KIV_RESOURCE_HEALTH_WARNING},
      {1, KIV_RESOURCE_STATE_UNKNOWN, KIV_RESOURCE_HEALTH_UNKNOWN},
      {9, KIV_RESOURCE_STATE_UNKNOWN, KIV_RESOURCE_HEALTH_UNKNOWN},
      {0, KIV_RESOURCE_STATE_UNKNOWN, KIV_RESOURCE_HEALTH_UNKNOWN},
      {-1, KIV_RESOURCE_STATE_UNKNOWN, KIV_RESOURCE_HEALTH_UNKNOWN},
  };
  for (const auto& s : states) {
    EXPECT_EQ(FCResourceManager::getState(s.port), s.state) << s.port;
    EXPECT_EQ(FCResourceManager::getHealth(s.state), s.health) << s.port;
  }
  EXPECT_EQ(FCResourceManager::getHealth(KIV_RESOURCE_STATE_RUNNING), KIV_RESOURCE_HEALTH_UNKNOWN);
  EXPECT_EQ(FCResourceManager::getHealth(static_cast<KIV_RESOURCE_STATE>(200)),
            KIV_RESOURCE_HEALTH_UNKNOWN);

  const struct {
    const char* model;
    const char* partNumber;
  } parts[] = {{"QLE2692", "KV-F2692Q2"},          {"QLE2692-SR-CK", "KV-F2692Q2"},
               {"LPe31002-M6", "KV-F3100E1"},      {"LPe32002-M2", "KV-F3200E2"},
               {"QLE2772", "KV-F2772Q2"},          {"LPe35002-M2", "KV-F3500E2"},
               {"QLE2562", ""},                    {"", ""}};
  for (const auto& p : parts) {
    std::string partNumber;
    FCResourceManager::getFcaHostCntlrPartNumber(p.model, partNumber);
    EXPECT_EQ(partNumber, p.partNumber) << p.model;
  }
  std::string kept = "kept";
  FCResourceManager::getFcaHostCntlrPartNumber("none", kept);
  EXPECT_EQ(kept, "kept");

  const HBA_UINT8 wwn[8] = {0x20, 0x00, 0x00, 0x11, 0x0A, 0xBC, 0xDE, 0xF0};
  EXPECT_EQ(FCResourceManager::WWNtoString(wwn), "20:00:00:11:0a:bc:de:f0");

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(FCResourceManager::getOemValues("NotAvailable"), P("FFFFFFFFFFFFFFFF", ""));
  EXPECT_EQ(FCResourceManager::getOemValues(""), P("FFFFFFFFFFFFFFFF", ""));
  EXPECT_EQ(FCResourceManager::getOemValues("0000:17:00.0"),
            P("0301010001EE0902", "PCI 0000:17:00.0 r001u01p0i01"));
  // No GeoID: the blank stays, the location is the interface's answer.
  EXPECT_EQ(FCResourceManager::getOemValues("0000:d8:00.1"), P("FFFFFFFFFFFFFFFF", "PCI 0000:d8:00.1 "));
}

// ---- Discovery of one adapter ----

TEST(FcDiscovery, OneAdapterAtATime) {
  fixture(
      "library\n"
      // Two ports: the last one read gives the port name and the state.
      "adapter name=two serial=S2 model=QLE2692 description=Two node=20:00:f4:e9:d4:58:dd:b6 "
      "firmware=F rom=R\n"
      "port wwn=21:00:00:00:00:00:00:01 state=online\n"
      "port wwn=21:00:00:00:00:00:00:02 state=linkdown\n"
      // No ports at all.
      "adapter name=none serial=S0 model=X description=None node=20:00:00:00:00:00:00:10 ports=0\n"
      // The last port's attributes cannot be read; a port counted but missing is skipped.
      "adapter name=skip serial=SS model=X description=Skip node=20:00:00:00:00:00:00:20 ports=3\n"
      "port wwn=21:00:00:00:00:00:00:21 state=offline\n"
      "port wwn=21:00:00:00:00:00:00:22 state=online attributes=1\n"
      // Its adapter attributes cannot be read.
      "adapter name=broken attributes=1\n"
      "port wwn=21:00:00:00:00:00:00:31 state=online\n"
      // Texts that fill their fields without a NUL: each is read up to its field's end only.
      "adapter name=full serial=" + std::string(64, 's') + " model=" + std::string(256, 'm') +
      " description=" + std::string(256, 'd') + " rom=" + std::string(256, 'r') +
      " firmware=" + std::string(256, 'f') + " node=20:00:00:00:00:00:00:40\n"
      // Its open fails.
      "adapter name=closed open=fail\n");
  FCResourceManager m;
  ASSERT_TRUE(m.loadLibrary());
  m.discoverInstances();
  ASSERT_EQ(m.NumFcaEntries, 6);

  auto read = [&](uint32_t index, int expected) {
    kivFCDeviceInfo r;
    r.adapterIndex = index;
    EXPECT_EQ(m.openAdapter(r), 0) << index;
    EXPECT_EQ(m.getFcHbaData(r), expected) << index;
    m.closeAdapter(r.hbaHandle);
    return r;
  };
  kivFCDeviceInfo two = read(0, 0);
  EXPECT_STREQ(two.adapterName, "two");
  EXPECT_EQ(two.getkivFCWWPN(), "21:00:00:00:00:00:00:02");
  EXPECT_EQ(two.getkivFCStatus().getFCDeviceState(), KIV_RESOURCE_STATE_LINKDOWN);
  EXPECT_EQ(two.getkivFCStatus().getFCDeviceHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  EXPECT_EQ(two.getkivFCModel(), "Two");
  EXPECT_EQ(two.getkivFCPartNumber(), "KV-F2692Q2");
  EXPECT_EQ(two.getkivFCDescription(), "PCI 0000:d8:00.0 r001u01p0i06");

  kivFCDeviceInfo none = read(1, 0);
  EXPECT_EQ(none.getkivFCWWPN(), "Not Available");
  EXPECT_EQ(none.getkivFCStatus().getFCDeviceState(), KIV_RESOURCE_STATE_UNKNOWN);
  EXPECT_EQ(none.getkivFCPartNumber(), "") << "no row: the empty text, not the default";
  EXPECT_EQ(none.getkivFCManufacturer(), "");
  EXPECT_EQ(none.getkivFCOemPhyLoc().getFCPhysicalLocation(), "FFFFFFFFFFFFFFFF");

  kivFCDeviceInfo skip = read(2, 0);
  EXPECT_EQ(skip.getkivFCWWPN(), "21:00:00:00:00:00:00:21");
  EXPECT_EQ(skip.getkivFCStatus().getFCDeviceState(), KIV_RESOURCE_STATE_OFFLINE);

  kivFCDeviceInfo broken = read(3, 1);
  EXPECT_EQ(broken.getkivFCWWNN(), "Not Available");
  EXPECT_EQ(broken.getkivFCModel(), "Not Available");
  EXPECT_EQ(broken.getkivFCStatus().getFCDeviceState(), KIV_RESOURCE_STATE_UNKNOWN);
  EXPECT_STREQ(broken.adapterName, "broken");

  kivFCDeviceInfo full = read(4, 0);
  EXPECT_EQ(full.getkivFCSerialNumber(), std::string(64, 's'));
  EXPECT_EQ(full.getkivFCModel(), std::string(256, 'd'));
  EXPECT_EQ(full.getkivFCRomVersion(), std::string(256, 'r'));
  EXPECT_EQ(full.getkivFCFirmwareVersion(), std::string(256, 'f'));
  EXPECT_EQ(full.getkivFCWWNN(), "20:00:00:00:00:00:00:40");

  // A failed open is no handle: nothing is left to close.
  kivFCDeviceInfo closed;
  closed.adapterIndex = 5;
  EXPECT_EQ(m.openAdapter(closed), 1);
  EXPECT_EQ(closed.hbaHandle, 0u);
  kivFCDeviceInfo beyond;
  beyond.adapterIndex = 6;
  EXPECT_EQ(m.openAdapter(beyond), 1);
  // Every adapter that was opened was closed.
  const auto closes = kivtest::hbaapiCalls(dir(), "libkivhbaapi", "CloseAdapter");
  ASSERT_FALSE(closes.empty());
  EXPECT_NE(closes.back().find("open=0"), std::string::npos) << closes.back();
}

// An adapter claims up to 4,294,967,295 ports, each a vendor call: at most 64 are read, and the
// claim beyond them is said once while it stands (the build, the port check and the next build say
// it once; a claim within the bound ends it). Run in a child: unbounded, the last claims take hours.
TEST(FcDiscovery, APortClaimIsBoundedAndSaidOnceWhileItStands) {
  kivtest::RunResult r = kivtest::runInChild([] {
    struct Step {
      const char* claimed;
      size_t read;      // port calls of one pass
      size_t warnings;  // new warnings of the step's three passes
    };
    const Step steps[] = {{"2", 2, 0},  {"64", 64, 0},        {"65", 64, 1},
                          {"4294967295", 64, 0}, {"2", 2, 0}, {"4294967295", 64, 1}};
    FCResourceManager m;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.claimed);
      // Two ports can be read; any other port of the claim fails its call.
      fixture(std::string("library\nadapter name=many serial=S model=QLE2692 description=Many "
                          "node=20:00:00:00:00:00:00:50 ports=") +
              step.claimed +
              "\nport wwn=21:00:00:00:00:00:00:51 state=online\n"
              "port wwn=21:00:00:00:00:00:00:52 state=linkdown\n");
      kivtest::clearHbaapiCalls(dir());
      const size_t logged = gRoot->read("/log/kiv.log").size();
      m.cacheBuild();
      EXPECT_FALSE(m.waitOnPortState(1));
      m.cacheBuild();
      EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libkivhbaapi", "GetAdapterPortAttributes").size(),
                3 * step.read);
      const Json::Value entries = inventoryOf(m);
      EXPECT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["Status"]["State"], "Linkdown") << "the last port read";
      EXPECT_EQ(entries[0]["WWPN"], "21:00:00:00:00:00:00:52");
      EXPECT_EQ(occurrences(gRoot->read("/log/kiv.log").substr(logged),
                            "Adapter many reports " + std::string(step.claimed) +
                                " ports; only the first 64 are read."),
                step.warnings);
    }
    std::fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }, 30);
  EXPECT_EQ(r.status, 0) << r.output;
}

// ---- Builds, the inventory and the document ----

int gSends = 0;
int countSend(const std::string&, const std::string&) {
  ++gSends;
  return 0;
}

TEST(FcBuild, InventoryEntriesAndTheDocumentAtZvksim) {
  fixture(kServer + kUnlisted);
  FCResourceManager m;
  kivResourceManager* previous = kivFactory::replaceInstance(0, &m);
  size_t seen = gZvk->eventObjects().size();
  m.cacheBuild();
  EXPECT_EQ(inventoryOf(m), array({kQLogic, kEmulex, kUnlistedEntry}));
  EXPECT_TRUE(m.isInventoryReady(0));
  EXPECT_TRUE(m.isRunning());
  EXPECT_TRUE(newEvents(seen).empty()) << "the first build raises no event";
  const std::vector<kivFCDeviceInfo> records = m.getFCInventory();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_STREQ(records[1].adapterName, "emulex-lpe31000-0");
  EXPECT_EQ(records[1].adapterIndex, 1u);

  const size_t documents = gZvk->inventories().size();
  kivJsonAggregator aggregator;
  aggregator.createInventoryJsonString();
  ASSERT_TRUE(kivtest::waitFor([&] { return gZvk->inventories().size() > documents; }, 5000));
  Json::Value expected(Json::objectValue);
  expected["HostDataCollection"]["FibreChannelDevices"] = array({kQLogic, kEmulex, kUnlistedEntry});
  EXPECT_EQ(parseJson(gZvk->inventories().back()), expected);

  // Every adapter goes: the section is emptied, not left with the adapters of the build before.
  fixture("library\n");
  m.cacheBuild();
  EXPECT_EQ(inventoryOf(m), Json::Value(Json::arrayValue));
  EXPECT_TRUE(m.isRunning()) << "no adapter: running";
  kivJsonAggregator::setSender(countSend);
  aggregator.createInventoryJsonString();
  kivJsonAggregator::setSender(nullptr);
  EXPECT_EQ(gSends, 0) << "a document without sections was sent";

  // The library list cannot be read: the libraries loaded before still count their adapters, and
  // the warning is said once while it lasts.
  const std::string conf = gRoot->read("/opt/orxkiv/data/hba.conf");
  fixture(kServer);
  m.cacheBuild();
  ::unlink(gRoot->path("/opt/orxkiv/data/hba.conf").c_str());
  m.cacheBuild();
  m.cacheBuild();
  EXPECT_EQ(inventoryOf(m).size(), 2u);
  const std::string log = gRoot->read("/log/kiv.log");
  size_t warnings = 0;
  for (size_t at = log.find("Could not load FC HBA vendor library"); at != std::string::npos;
       at = log.find("Could not load FC HBA vendor library", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u);
  kivtest::writeHbaConf(dir(), conf);
  m.cacheBuild();
  EXPECT_EQ(inventoryOf(m).size(), 2u);
  kivFactory::replaceInstance(0, previous);
}

// A build that cannot read the adapters keeps the section of the build before; one whose libraries
// loaded and report no adapter empties it.
TEST(FcBuild, ABuildThatCannotReadTheAdaptersKeepsTheSection) {
  const std::string conf = gRoot->read("/opt/orxkiv/data/hba.conf");
  std::string everyOpenFails = kServer;
  for (size_t at = everyOpenFails.find("adapter name="); at != std::string::npos;
       at = everyOpenFails.find("adapter name=", at + 1))
    everyOpenFails.insert(at + 8, "open=fail ");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* logged;  // in the main log, or null
    bool kept;
  };
  const std::vector<Case> cases = {
      {"every open fails", [&] { fixture(everyOpenFails); }, nullptr, true},
      {"no library loads and none was loaded before",
       [] {
         ::unlink(gRoot->path("/opt/orxkiv/data/hba.conf").c_str());
         forgetLoadedLibraries();
       },
       "Could not load FC HBA vendor library", true},
      {"the libraries load and report no adapter", [] { fixture("library\n"); }, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FCResourceManager m;
    fixture(kServer);
    m.cacheBuild();
    ASSERT_EQ(inventoryOf(m), array({kQLogic, kEmulex}));
    const size_t logged = gRoot->read("/log/kiv.log").size();
    c.arrange();
    m.cacheBuild();
    EXPECT_EQ(inventoryOf(m), c.kept ? array({kQLogic, kEmulex}) : Json::Value(Json::arrayValue));
    EXPECT_TRUE(m.isInventoryReady(0));
    if (c.logged != nullptr) {
      EXPECT_NE(gRoot->read("/log/kiv.log").find(c.logged, logged), std::string::npos);
    }
    kivtest::writeHbaConf(dir(), conf);
  }
}

TEST(FcBuild, PortEventsFollowChangesOfHealth) {
  struct Step {
    const char* what;
    std::string state;  // of the QLogic adapter's last port
    int event;          // 0: none
    const char* info;
  };
  const std::vector<Step> steps = {
      {"Online to Linkdown (OK to Critical)", "linkdown", 386,
       "Fibre channel device port has changed to a state of link down. Check the FC cabling to "
       "this port."},
      {"Linkdown to Error keeps the health", "error", 0, ""},
      {"Error to Online (Critical to OK)", "online", 384, ""},
      {"Online to Loopback: a health change without an event", "loopback", 0, ""},
      {"Loopback to Offline keeps the health", "offline", 0, ""},
      {"Offline to Error (Warning to Critical)", "error", 388,
       "The Fibre Channel device port has failed. Refer to /var/log/messages for further details."},
      {"Error to Online", "online", 384, ""},
      {"Online to Offline (OK to Warning)", "offline", 385,
       "The Fibre Channel device port has gone offline. Refer to /var/log/messages for further "
       "details."},
      {"Offline to Unknown: nothing", "unknown", 0, ""},
      {"Unknown to Bypassed: nothing", "bypassed", 0, ""},
  };
  FCResourceManager m;
  fixture(kServer);
  size_t seen = gZvk->eventObjects().size();
  m.cacheBuild();
  m.cacheBuild();
  EXPECT_TRUE(newEvents(seen).empty()) << "nothing changed";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    fixture(serverWithPortState(step.state));
    m.cacheBuild();
    const std::vector<Json::Value> events = newEvents(seen);
    if (step.event == 0) {
      EXPECT_TRUE(events.empty()) << kivtest::compactJson(events.empty() ? Json::Value() : events[0]);
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const Json::Value& e = events[0];
    EXPECT_EQ(e["ID"], step.event);
    EXPECT_EQ(e["Source"], "KIV");
    EXPECT_EQ(e["PhysicalLocation"], "0301010006EE0902");
    Json::Value data = withoutStatus(kQLogic);
    Json::Value variable(Json::objectValue);
    variable["Data"] = data;
    variable["Type"] = "FibreChannelDevice";
    variable["EventInfo"] = step.info;
    EXPECT_EQ(e["VariableData"], variable);
  }

  // An adapter whose attributes cannot be read has the default node name: it raises nothing.
  fixture(serverWithPortState("online"));
  m.cacheBuild();
  newEvents(seen);
  std::string unreadable = kServer;
  unreadable.insert(unreadable.find("adapter name=emulex") + 8, "attributes=1 ");
  fixture(unreadable);
  m.cacheBuild();
  EXPECT_TRUE(newEvents(seen).empty());
}

// Snapshots are the published lists themselves: the same list until a build publishes a new one,
// which leaves the one handed out as it was; during a build, the list that build replaces.
TEST(FcBuild, TheReaderGetsThePreviousCopyWhileABuildRuns) {
  FCResourceManager m;
  fixture(kServer);
  m.cacheBuild();
  kivResourceManager::Snapshot first, again;
  EXPECT_EQ(m.getInventorySnapshot(0, first), 0);
  EXPECT_EQ(m.getInventorySnapshot(0, again), 0);
  EXPECT_EQ(first, again) << "the list was copied";
  std::string slow = kServer;
  slow.insert(slow.find("adapter name=emulex") + 8, "delay-ms=1500 ");
  slow.replace(slow.find("serial=FC84312345"), 17, "serial=FC84399999");
  fixture(slow);
  kivtest::clearHbaapiCalls(dir());
  std::thread build([&] { m.cacheBuild(); });
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return !kivtest::hbaapiCalls(dir(), "libkivhbaapi", "GetAdapterAttributes handle=2").empty(); },
      5000));
  std::vector<Json::Value> v;
  EXPECT_EQ(m.getInventoryJsonObject(v), 1);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1]["SerialNumber"], "FC84312345");
  kivResourceManager::Snapshot during;
  EXPECT_EQ(m.getInventorySnapshot(0, during), 1);
  EXPECT_EQ(first, during) << "the previous copy is not the list the build replaces";
  EXPECT_TRUE(m.getFCInventory().empty());
  build.join();
  v.clear();
  EXPECT_EQ(m.getInventoryJsonObject(v), 0);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1]["SerialNumber"], "FC84399999");
  kivResourceManager::Snapshot after;
  EXPECT_EQ(m.getInventorySnapshot(0, after), 0);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[1]["SerialNumber"], "FC84399999");
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1]["SerialNumber"], "FC84312345") << "a build changed a list handed out";
}

TEST(FcBuild, ALateManagerAsksForOnePushAtTheFirstBuildThatFindsAdapters) {
  FCResourceManager m;
  EXPECT_FALSE(m.isInventoryReady(8));
  fixture("library\n");
  kivJsonAggregator::pushInventory = false;
  m.cacheBuild();
  EXPECT_TRUE(m.isInventoryReady(0)) << "ready, with no adapter";
  EXPECT_FALSE(kivJsonAggregator::pushInventory) << "the request waits for adapters";
  fixture(kServer);
  m.cacheBuild();
  EXPECT_TRUE(kivJsonAggregator::pushInventory);
  kivJsonAggregator::pushInventory = false;
  m.cacheBuild();
  EXPECT_FALSE(kivJsonAggregator::pushInventory);
}

// A vendor call hangs (an adapter's attributes take 1.5 s) and the stop comes meanwhile: once the
// call returns, the pass ends there. The only vendor call after it closes that adapter; a build
// keeps the adapters and the section of the build before (none before the first build, which then
// does not count as one), and a port check finds no change. A whole pass would have found the second
// adapter's new serial number and port state.
TEST(FcStop, AStopEndsThePassAfterTheVendorCallInProgress) {
  std::string changed = kServer;
  changed.replace(changed.find("serial=FC84312345"), 17, "serial=FC84399999");
  const std::string emulexPort = "port wwn=10:00:00:10:9b:8c:4e:21 state=online";
  changed.replace(changed.find(emulexPort), emulexPort.size(),
                  "port wwn=10:00:00:10:9b:8c:4e:21 state=offline");
  auto slow = [&changed](const std::string& adapter) {
    std::string text = changed;
    text.insert(text.find("adapter name=" + adapter) + 8, "delay-ms=1500 ");
    return text;
  };
  auto build = [](FCResourceManager& m) {
    m.cacheBuild();
    return false;
  };
  struct Pass {
    const char* what;
    bool builtBefore;
    const char* slowAdapter;
    const char* slowHandle;
    std::function<bool(FCResourceManager&)> run;  // true: a change was found
  };
  const std::vector<Pass> passes = {
      {"build", true, "qlogic", "1", build},
      {"port check", true, "qlogic", "1", [](FCResourceManager& m) { return m.waitOnPortState(2); }},
      {"first build, its second adapter hangs", false, "emulex", "2", build},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    FCResourceManager m;
    if (pass.builtBefore) {
      fixture(kServer);
      m.cacheBuild();
    }
    fixture(slow(pass.slowAdapter));
    kivtest::clearHbaapiCalls(dir());
    const std::string hung = std::string("GetAdapterAttributes handle=") + pass.slowHandle + " ";
    bool found = true;
    std::thread running([&] { found = pass.run(m); });
    EXPECT_TRUE(kivtest::waitFor(
        [&] { return !kivtest::hbaapiCalls(dir(), "libkivhbaapi", hung).empty(); }, 5000));
    m.stopResourceManagerJob();
    running.join();
    EXPECT_FALSE(found);
    std::vector<std::string> after = kivtest::hbaapiCalls(dir());
    auto at = std::find_if(after.begin(), after.end(),
                           [&](const std::string& call) { return call.rfind(hung, 0) == 0; });
    ASSERT_NE(at, after.end());
    after.erase(after.begin(), at + 1);
    EXPECT_EQ(after, std::vector<std::string>{std::string("CloseAdapter handle=") +
                                              pass.slowHandle + " open=0"});
    if (pass.builtBefore) {
      EXPECT_EQ(inventoryOf(m), array({kQLogic, kEmulex}));
      EXPECT_EQ(m.getFCInventory().size(), 2u) << "the adapters of the build before";
    } else {
      EXPECT_EQ(inventoryOf(m), Json::Value(Json::arrayValue));
      EXPECT_TRUE(m.getFCInventory().empty()) << "the adapter read before the stop";
      EXPECT_FALSE(m.isInventoryReady(0));
    }
  }
}

std::vector<Json::Value> oneAdapter() {
  Json::Value element(Json::objectValue);
  element["Model"] = "one";
  return {element};
}
std::vector<Json::Value> twoAdapters() { return {oneAdapter()[0], oneAdapter()[0]}; }
std::vector<Json::Value> throwingCollection() { throw std::runtime_error("vendor library fault"); }

// A build whose collection throws: the exception leaves the build, and the build lock and the
// build-in-progress flag with it, so readers get the inventory as it was and the running check (a
// client's test event) answers. In a child: a lock left held would keep it waiting for ever.
TEST(FcBuild, ABuildThatThrowsLeavesTheManagerAnswering) {
  kivtest::RunResult r = kivtest::runInChild([] {
    FCResourceManager m;
    m.setCollector(oneAdapter);
    m.cacheBuild();
    m.setCollector(throwingCollection);
    EXPECT_THROW(m.cacheBuild(), std::runtime_error);
    std::vector<Json::Value> v;
    EXPECT_EQ(m.getInventoryJsonObject(v), 0) << "a build still counts as running";
    EXPECT_EQ(v, oneAdapter());
    std::fflush(nullptr);
    EXPECT_TRUE(m.isRunning());
    m.setCollector(twoAdapters);
    m.cacheBuild();
    v.clear();
    EXPECT_EQ(m.getInventoryJsonObject(v), 0);
    EXPECT_EQ(v.size(), 2u);
    std::fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }, 15);
  EXPECT_EQ(r.status, 0) << r.output;
}

// ---- The port-state check ----

TEST(FcPortCheck, ChangesBetweenBuilds) {
  FCResourceManager m;
  // The second adapter's attributes cannot be read: it is listed as Unknown.
  std::string text = serverWithPortState("linkdown");
  text.insert(text.find("adapter name=emulex") + 8, "attributes=1 ");
  fixture(text);
  EXPECT_FALSE(m.waitOnPortState(0)) << "nothing to compare before a build";
  m.cacheBuild();
  // Read again, the unreadable adapter is Unknown as before, not the Linkdown of the adapter
  // read before it.
  EXPECT_FALSE(m.waitOnPortState(2));
  fixture(serverWithPortState("linkdown"));
  EXPECT_TRUE(m.waitOnPortState(2)) << "the second adapter became readable";
  m.cacheBuild();
  EXPECT_FALSE(m.waitOnPortState(2));
  fixture(serverWithPortState("error"));
  EXPECT_TRUE(m.waitOnPortState(2));
  // A new adapter is a change when its state is known.
  fixture(serverWithPortState("linkdown") + kUnlisted);
  EXPECT_TRUE(m.waitOnPortState(2));
  // The check changes neither the adapters nor the inventory.
  EXPECT_EQ(m.getFCInventory().size(), 2u);
  EXPECT_EQ(inventoryOf(m)[0]["Status"]["State"], "Linkdown");
}

// ---- The refresh loop ----

TEST(FcLoop, FirstBuildAtOnceThenAProbeOneStepLaterFindsTheChange) {
  kivAdapterResourceManager::setWaitSeconds(1);
  fixture(kServer);
  FCResourceManager m;
  size_t seen = gZvk->eventObjects().size();
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr,
                              [](void* p) -> void* {
                                static_cast<FCResourceManager*>(p)->init();
                                return nullptr;
                              },
                              &m));
  ASSERT_TRUE(kivtest::waitFor([&] { return m.isInventoryReady(0); }, 5000));
  EXPECT_EQ(inventoryOf(m).size(), 2u);
  EXPECT_TRUE(newEvents(seen).empty());
  fixture(serverWithPortState("linkdown"));
  ASSERT_TRUE(kivtest::waitFor([&] { return !gZvk->eventObjects().empty() &&
                                            gZvk->eventObjects().size() > seen; },
                               6000));
  const std::vector<Json::Value> events = newEvents(seen);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ID"], 386);
  // A probe one step after a build (this one, or the build that the interval brought).
  EXPECT_TRUE(kivtest::waitFor(
      [] { return gRoot->read("/log/kivdebug.log").find("Inside waitOnPortState") != std::string::npos; },
      4000));
  m.stopResourceManagerJob();
  const auto stopped = std::chrono::steady_clock::now();
  pthread_join(thread, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
  kivAdapterResourceManager::setWaitSeconds(0);
}

std::atomic<int64_t> gConfigured{0};
int64_t configuredInterval(const char*) { return gConfigured.load(); }
std::atomic<int> gBuilds{0};
std::vector<Json::Value> countedBuild() {
  ++gBuilds;
  return oneAdapter();
}

// The interval as configured, 30 seconds for a value below 1 (the configuration itself hands over
// none, so the value is put in as it would come). The loop waits one second at a time here; the last
// build is made older instead of waiting out the interval: E-3 seconds older, the next wait ends
// E-2 (E-1 at a second's turn) seconds after it and must not build; 2 seconds older again, the
// following wait is past the interval and must.
TEST(FcLoop, BuildsFollowTheConfiguredIntervalAndBelowOneEveryThirtySeconds) {
  kivAdapterResourceManager::setWaitSeconds(1);
  kivAdapterResourceManager::setIntervalSource(configuredInterval);
  const struct {
    int64_t configured;
    int64_t interval;
  } cases[] = {{-5, 30}, {0, 30}, {1, 1}, {30, 30}, {45, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    gConfigured = c.configured;
    gBuilds = 0;
    FCResourceManager m;
    m.setCollector(countedBuild);
    std::thread loop([&m] { m.init(); });
    EXPECT_TRUE(kivtest::waitFor(
        [&m] {
          std::vector<Json::Value> v;
          return m.getInventoryJsonObject(v) == 0 && !v.empty();
        },
        5000, 5))
        << "no first build";
    const auto built = std::chrono::steady_clock::now();
    if (c.interval <= 1) {
      EXPECT_TRUE(kivtest::waitFor([] { return gBuilds.load() >= 2; }, 2500, 5))
          << "every wait is past the interval";
    } else {
      m.ageLastBuild(c.interval - 3);
      std::this_thread::sleep_until(built + std::chrono::milliseconds(1500));
      EXPECT_EQ(gBuilds.load(), 1) << "a build before the interval had passed";
      m.ageLastBuild(2);
      EXPECT_TRUE(kivtest::waitFor([] { return gBuilds.load() >= 2; }, 3000, 5))
          << "no build once the interval had passed";
    }
    m.stopResourceManagerJob();
    loop.join();
  }
  kivAdapterResourceManager::setIntervalSource(nullptr);
  kivAdapterResourceManager::setWaitSeconds(0);
}

// ---- The injected test event ----

TEST(FcTestEvent, TheSampleAdapterWithTheGivenLocation) {
  size_t seen = gZvk->eventObjects().size();
  for (int id : {390, 386}) {
    SCOPED_TRACE(id);
    FCResourceManager().generateTestEvent(id, "0123456789ABCDEF");
    const std::vector<Json::Value> events = newEvents(seen);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ID"], id);
    EXPECT_EQ(events[0]["Source"], "KIV-CLI");
    EXPECT_EQ(events[0]["PhysicalLocation"], "0123456789ABCDEF");
    EXPECT_EQ(events[0]["VariableData"], parseJson(R"json({
      "Data":{"FirmwareVersion":"8.05.61 (d0d5)","Manufacturer":"Not Available",
              "Model":"QLE2692 Dual Port 16Gb FC to PCIe Gen3 x8 Adapter",
              "Oem":{"Description":"","PhysicalLocation":"0123456789ABCDEF"},
              "PartNumber":"KV-F2692Q2","RomVersion":"3.54","SerialNumber":"RFD1834K00417",
              "WWNN":"21:00:00:24:ff:7e:3a:11","WWPN":"21:00:00:24:ff:7e:3a:10"},
      "EventInfo":"Injected Event","Type":"FibreChannelDevice"})json"));
  }
}

}  // namespace
