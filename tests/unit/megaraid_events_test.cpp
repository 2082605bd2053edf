// MegaRAID events below the end-to-end test: the event texts and the volume event record; the
// decoding of the storage library's events, the registration and its withdrawal over the stand-in
// library; finding the controller of an event; the analysis of each locale on records set up by
// hand, with the forward-all switch off and on; the consistency-check state machine. Events are seen
// through the event handler's observer, before its filter (which stays closed: nothing is sent).
// The library is bound once per process, so each scenario runs in a child of this test binary on a
// JQ server root.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SASResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivLogicalDiskExtInfo.h"
#include "kivMegaRAIDController.h"
#include "kivMegaRAIDControllerFactory.h"
#include "kivPath.h"
#include "kivSASLSIEvent.h"
#include "kivServiceThread.h"
#include "kivStoreLibInterface.h"
#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

using kivtest::parseJson;
using Strings = std::vector<std::string>;

// A NAME=value entry for the child's environment. SetUp asks for the name alone, so the two
// spellings have to stay the same; otherwise every scenario would be skipped in its child.
constexpr const char* kChildEnv = "KIV_MEGARAID_EVENTS_CHILD=1";
// It starts with the full stop that ends the description, so it is appended without a separator;
// kClosing + 1 leaves that full stop out.
const char* const kClosing = ". Please refer to MegaRAID Software User Guide for further details.";

// The parent's half of a scenario: it lays out a server root, writes the library's fixture and
// runs this binary again for the one child test. The child's output is attached to both checks,
// since its failures appear nowhere else in the parent.
void runScenario(const std::string& name, const std::string& fixture, bool forwardAll) {
  kivtest::ScratchRoot root;
  std::vector<std::string> layout = {"--record", "none"};
  // The switch is a configuration entry, so it goes into the layout before the child starts; a
  // scenario cannot turn it on afterwards.
  if (forwardAll) {
    layout.push_back("--conf");
    layout.push_back("ForwardAllMegaRAIDCriticalOrHigherEvents=true");
  }
  std::vector<std::string> env = kivtest::layOutServerRoot(root, layout);
  kivtest::writeStorelibFixture(root.dir(), fixture);
  env.push_back(kChildEnv);
  kivtest::RunResult r = kivtest::runSelf("MegaRAIDEventsChild.DISABLED_" + name, env, 120);
  EXPECT_EQ(r.status, 0) << r.output;
  // The exit code alone is not enough: gtest also exits with 0 when the filter matches nothing or
  // the test is skipped, and then it reports 0 tests passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// ---- Events raised, seen by the event handler's observer ----

struct Raised {
  // The event's id, kept as a copy with the other fields, so that a test can look at them after
  // the event itself is gone.
  int id;
  bool service;
  std::string location;
  Json::Value data;
};

std::mutex gRaisedLock;
std::vector<Raised> gRaised;

// Runs inside the event handler for each event raised. It copies what the tests compare and does
// nothing else while it holds the lock.
void observe(const kivEvent& event) {
  std::lock_guard<std::mutex> guard(gRaisedLock);
  gRaised.push_back({event.getEventID(), event.getisServiceEvent(), event.getPhyLoc(),
                     event.getVariableData()});
}

// Hands over the events since the previous call and leaves the list empty. A test that skips a
// call finds the older events in front of the next ones.
std::vector<Raised> takeRaised() {
  std::lock_guard<std::mutex> guard(gRaisedLock);
  std::vector<Raised> out;
  out.swap(gRaised);
  return out;
}

// Keeps the order in which the events were raised, so comparing with a list of ids checks number
// and order together.
std::vector<int> idsOf(const std::vector<Raised>& raised) {
  std::vector<int> out;
  for (const Raised& r : raised) out.push_back(r.id);
  return out;
}

// ---- Decoded events built by hand ----

KIV_SAS_EVENT_DETAIL decoded(const char* locale, uint32_t code, uint32_t eventClass,
                             const std::string& description = "Library text") {
  // Builds the event as the analysis receives it, past the decoding in AENCallBack. The drive
  // slot, target and new state keep their defaults; the helpers onDrive, stateChange and onVolume,
  // or the test itself, fill in what a case needs.
  KIV_SAS_EVENT_DETAIL e;
  e.eventLocale = locale;
  e.eventCode = code;
  e.eventClass = eventClass;
  e.controllerSerial = "SK00000010";
  e.driveSerial = "NotAvailable";
  e.description = description;
  return e;
}

// The expected event text, built here without the controller's own functions. Code 96 with "Drive
// text" gives "[Msg # 0x0060] Drive text" and then the closing sentence.
std::string text(uint32_t code, const std::string& description) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04x", code);
  return std::string("[Msg # ") + hex + "] " + description + kClosing;
}

// The controller with its protected records in reach, as the event analysis has them.
class Probe : public kivMegaRAIDController {
 public:
  explicit Probe(uint32_t id = 0) { setControllerId(id); }
  // The accessors return references, so a test can put records in place and read the result of the
  // analysis from the same objects.
  kivStorageControllerInfo& record() { return inventory; }
  std::vector<kivDiskInfo>& drives() { return physicalDrivesInventory; }
  std::vector<kivLogicalDiskInfo>& volumes() { return logicalDiskInventory; }
};

template <typename Record>
void setAll(Record& r, KIV_RESOURCE_STATE state, KIV_RESOURCE_HEALTH health) {
  // A record holds its status twice, once as found and once as set by events. Both pairs start
  // equal here, so a later difference can only come from the analysis.
  r.setState(state);
  r.setHealth(health);
  r.setEventState(state);
  r.setEventHealth(health);
}

kivDiskInfo driveRecord(const char* serial, const char* slot, const char* location,
                        KIV_RESOURCE_HEALTH health) {
  kivDiskInfo d;
  d.setSerialNumber(serial);
  d.setSlot(slot);
  d.setPhysicalLocation(location);
  d.setModel("ST1200MM0088");
  // The state follows from the health alone: OK gives Online, any other health gives Failed, a
  // Warning included. A test that needs another pair has to set it itself.
  setAll(d, health == KIV_RESOURCE_HEALTH_OK ? KIV_RESOURCE_STATE_ONLINE : KIV_RESOURCE_STATE_FAILED, health);
  return d;
}

// The members are drive serial numbers; they are the link to the controller's drive records when
// an event lists the volume's drives.
kivLogicalDiskInfo volumeRecord(const char* id, const char* durable, KIV_RESOURCE_HEALTH health,
                                Strings members = {}) {
  kivLogicalDiskInfo v;
  v.setLogicalDiskID(id);
  v.setDurableName(durable);
  v.setRAIDLevel("RAID1");
  v.setCapacityBytes(239990734848ull);
  for (std::string& m : members) v.addPhysicalDisk(m);
  // Any health but OK gives Degraded, even Critical. A step that needs a Failed volume calls
  // setAll afterwards.
  setAll(v, health == KIV_RESOURCE_HEALTH_OK ? KIV_RESOURCE_STATE_OPTIMAL : KIV_RESOURCE_STATE_DEGRADED,
         health);
  return v;
}

bool pushRequested() {
  // The two request flags are shared with the storage manager's service, so they are read and
  // written under its guard; the return value is a copy taken while the guard is held.
  kivServiceThread::Guard guard(SASResourceManager::service());
  return SASResourceManager::sendInventoryToZVK;
}
bool rebuildRequested() {
  kivServiceThread::Guard guard(SASResourceManager::service());
  return SASResourceManager::refreshCache;
}
// An unanswered request would still be set at the next check, so both flags are cleared before a
// step whose own requests are to be seen.
void clearRequests() {
  kivServiceThread::Guard guard(SASResourceManager::service());
  SASResourceManager::sendInventoryToZVK = false;
  SASResourceManager::refreshCache = false;
}

// The child's half of the scenarios. Each body runs alone in its process, so the library binding,
// the registration singleton and the globals of this test start fresh and need no reset between
// scenarios.
class MegaRAIDEventsChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the body from running, which matters when disabled tests are run
    // directly, without a server root laid out by a parent.
    if (std::getenv("KIV_MEGARAID_EVENTS_CHILD") == nullptr) GTEST_SKIP();
    // The child works on the root its process was started with. The parent owns that directory,
    // and its fixture is already there.
    root_ = kivpath::root();
    kivUtils utils;
    // The platform data is set up before any controller is discovered: later checks expect PCIe
    // slots and drive bays inside the location texts.
    utils.initializeSMBIOS();
    utils.getPlatformFamily();
    utils.initGeoIDMap();
    // From here on raised events are collected. What the start-up may have left is then dropped,
    // so a scenario begins with no events and no requests.
    kivEventHandler::setObserver(&observe);
    takeRaised();
    clearRequests();
  }
  void setFixture(const std::string& text) { kivtest::writeStorelibFixture(root_, text); }
  std::string log() const { return kivtest::readFile(root_ + "/log/kiv.log"); }
  std::string debugLog() const { return kivtest::readFile(root_ + "/log/kivdebug.log"); }
  // Counts occurrences in the whole log so far. As the log only grows, tests take the number
  // before an action and compare it with the number after.
  size_t countInLog(const std::string& needle) const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Binds the library, builds its cache and gives every controller its records, as a storage pass.
  std::vector<IkivStorageController*> discover() {
    // Every pointer collected here has to go back through release(); a scenario ends with that
    // call.
    std::vector<IkivStorageController*> controllers;
    EXPECT_EQ(kivMegaRAIDControllerFactory::getInstance()->discoverControllers(controllers), 0);
    for (IkivStorageController* c : controllers) {
      kivStorageControllerInfo record;
      std::vector<kivDiskInfo> drives;
      std::vector<kivLogicalDiskInfo> volumes;
      // The records are fetched for their effect on the controller, which keeps them for the
      // analysis; the local copies are thrown away.
      c->discoverInventory(record);
      c->discoverPhysicalDiskInventory(drives);
      c->discoverLogicalDiskInventory(volumes);
    }
    return controllers;
  }
  // Drops the scenario's references, then removes every controller as the storage manager's stop
  // does, so that none outlives the scenario.
  static void release(std::vector<IkivStorageController*>& controllers) {
    for (IkivStorageController* c : controllers) kivControllerRelease(c);
    controllers.clear();
    kivMegaRAIDControllerFactory::getInstance()->shutdownFactory();
  }

  std::string root_;
};

}  // namespace

// One scenario becomes two tests: the visible one, which starts the child, and the disabled one,
// whose body is the block after the macro. runScenario puts "DISABLED_" in front of the same name,
// so renaming one half alone would leave a filter that matches nothing.
#define EVENTS_SCENARIO(name, fixture, forwardAll)                                  \
  TEST(MegaRAIDEvents, name) { runScenario(#name, fixture, forwardAll); }          \
  TEST_F(MegaRAIDEventsChild, DISABLED_##name)

// ---- Event texts and the volume event record ----

TEST(MegaRAIDEvents, EventTexts) {
  // At least four hex digits, more when the number needs them: 91 is padded to 0x005b, 70000 takes
  // five digits as 0x11170.
  EXPECT_EQ(int_to_hex<int>(91), "0x005b");
  EXPECT_EQ(int_to_hex<int>(300), "0x012c");
  EXPECT_EQ(int_to_hex<int>(70000), "0x11170");
  EXPECT_EQ(int_to_hex<int>(0), "0x0000");

  KIV_SAS_EVENT_DETAIL e = decoded("PD_EVENT", 91, KIV_SAS_EVENT_CLASS_INFO, "Inserted: PD 06");
  EXPECT_EQ(kivMegaRAIDController::getAddEventInfo(&e),
            "[Msg # 0x005b] Inserted: PD 06. Please refer to MegaRAID Software User Guide for further details.");
  // An added text becomes a sentence of its own, while an optional detail, checked next, goes in
  // parentheses behind a comma. An empty detail leaves no trace, not even the parentheses.
  EXPECT_EQ(kivMegaRAIDController::getAddEventInfo(&e, "Drive is in Failed state"),
            "[Msg # 0x005b] Inserted: PD 06. Drive is in Failed state. Please refer to MegaRAID "
            "Software User Guide for further details.");
  EXPECT_EQ(kivMegaRAIDController::getAddEventInfoWithOptionalDetail(&e, "first error"),
            "[Msg # 0x005b] Inserted: PD 06, (first error). Please refer to MegaRAID Software User "
            "Guide for further details.");
  EXPECT_EQ(kivMegaRAIDController::getAddEventInfoWithOptionalDetail(&e, ""),
            kivMegaRAIDController::getAddEventInfo(&e));
  // The description stands as the library gave it: a full stop of its own is kept, an empty one
  // leaves the closing sentence right after the code.
  e.description = "Done.";
  // "Done." followed by the closing sentence's own full stop gives two; the expected text spells
  // out both and so skips the first character of kClosing.
  EXPECT_EQ(kivMegaRAIDController::getAddEventInfo(&e), std::string("[Msg # 0x005b] Done..") + (kClosing + 1));
  e.description = "";
  EXPECT_EQ(kivMegaRAIDController::getAddEventInfo(&e), std::string("[Msg # 0x005b] ") + kClosing);
}

// The volume's record names two members, and the drives handed over beside it are written in the
// order given. The second has hardly any values, which shows that empty fields are written and not
// left out.
TEST(MegaRAIDEvents, VolumeEventRecord) {
  kivLogicalDiskInfo volume = volumeRecord("1", "600605b00a1b2c3d2f3e4a5b6c7d8e91",
                                           KIV_RESOURCE_HEALTH_WARNING, {"Z4013PKR0000R633", "X"});
  volume.setEventInfoString("[Msg # 0x00fb] VD 01 degraded" + std::string(kClosing));
  kivDiskInfo member = driveRecord("Z4013PKR0000R633", "3", "3801010003020902", KIV_RESOURCE_HEALTH_OK);
  member.setPartNumber("KV-H12S10A");
  member.setCapacityBytes(1200243695616ull);
  member.setProtocol("SAS");
  member.setMediaType("HDD");
  member.setRevision("N003");
  member.setManufacturer("SEAGATE");
  kivDiskInfo unplaced;  // slot "-1", no location: written as it stands
  unplaced.setSerialNumber("X");

  kivLogicalDiskExtInfo record;
  record.setLogicalDisk(volume);
  record.setPhysicalDisks({member, unplaced});
  // The call goes through the base class, the way an event gets its data from whatever record it
  // carries.
  kivInventoryBase& item = record;
  // Compared as parsed text: the writer's numbers and the reader's are of different kinds.
  EXPECT_EQ(parseJson(kivtest::compactJson(item.getVariableData())), parseJson(R"({
    "Type":"Volume","EventInfo":"[Msg # 0x00fb] VD 01 degraded. Please refer to MegaRAID Software User Guide for further details.",
    "Data":{"DurableName":"600605b00a1b2c3d2f3e4a5b6c7d8e91","VolumeType":"RAID1","CapacityBytes":239990734848,
      "Oem":{"DeviceName":""},
      "Drives":[
        {"SerialNumber":"Z4013PKR0000R633","PartNumber":"KV-H12S10A","Model":"ST1200MM0088",
         "CapacityBytes":1200243695616,"Protocol":"SAS","MediaType":"HDD","Revision":"N003",
         "Manufacturer":"SEAGATE","Oem":{"Slot":"3","PhysicalLocation":"3801010003020902"}},
        {"SerialNumber":"X","PartNumber":"","Model":"","CapacityBytes":0,"Protocol":"","MediaType":"",
         "Revision":"","Manufacturer":"","Oem":{"Slot":"-1","PhysicalLocation":""}}]}})"));
  // This record exists for events only: it has no inventory data of its own.
  EXPECT_TRUE(item.getInventoryData().isNull());
  EXPECT_EQ(record.getDeviceName(), "");

  // Without member drives there is no "Drives" at all; the volume's device name is the Oem's.
  kivLogicalDiskExtInfo bare;
  volume.setDeviceName("/dev/sdb");
  bare.setLogicalDisk(volume);
  Json::Value data = bare.getVariableData();
  // The absence of the key is checked, not an empty array; a reader of the event has to be ready
  // for a volume without "Drives".
  EXPECT_FALSE(data["Data"].isMember("Drives"));
  EXPECT_EQ(data["Data"]["Oem"]["DeviceName"], "/dev/sdb");
  EXPECT_FALSE(data.isMember("Status"));
}

// ---- Decoding the library's events ----

namespace {

// The decoding table depends on these ids. On controller 0 device 8 is in slot 1 and device 9 in
// slot 2; on controller 1 device 4 is in slot 9. Volume targets 0 and 1 belong to controller 0.
const char* const kTwoControllers =
    "library\n"
    "controller id=0 serial=SK00000010 pci=0000:3b:00.0 newest-seq=4182\n"
    "controller id=1 serial=SK00000011 pci=0000:24:00.0 newest-seq=917\n"
    "drive ctrl=0 id=8 slot=1 serial=Z4013PKR0000R633 product=ST1200MM0088 blocks=2344225968\n"
    "drive ctrl=0 id=9 slot=2 serial=Z4013QZ90000R634 product=ST1200MM0088 blocks=2344225968\n"
    "drive ctrl=1 id=4 slot=9 serial=Y7K0A00ATQ8F product=PX05SVB096 blocks=1875385008\n"
    "volume ctrl=0 target=0 raid=1 state=3 blocks=2344224768 durable=600605b00a1b2c3d2f3e4a5b6c7d8e90 members=8,9\n"
    "volume ctrl=0 target=1 raid=0 state=3 blocks=2344224768 durable=600605b00a1b2c3d2f3e4a5b6c7d8e91 members=8\n";

// What the registrant received; the library's thread writes it, the test reads it.
std::mutex gDecodedLock;
std::vector<KIV_SAS_EVENT_DETAIL> gDecoded;
// Stands in for the real registrant. It copies the event because it is given only a pointer, and
// it locks because it runs on the library's thread once events are injected.
void captureDecoded(KIV_SAS_EVENT_DETAIL* event) {
  std::lock_guard<std::mutex> guard(gDecodedLock);
  gDecoded.push_back(*event);
}
// Returns a copy, so a caller can index it without the lock; unlike takeRaised(), it leaves the
// list as it is.
std::vector<KIV_SAS_EVENT_DETAIL> decodedEvents() {
  std::lock_guard<std::mutex> guard(gDecodedLock);
  return gDecoded;
}
void clearDecoded() {
  std::lock_guard<std::mutex> guard(gDecodedLock);
  gDecoded.clear();
}

// Builds an event in the library's raw form. The arguments are pairs of byte offset and value:
// {{0, 9}, {3, 2}} puts 9 into byte 0 and 2 into byte 3, and the bytes not named stay 0.
_SL_EVENT_DETAIL_T libraryEvent(uint32_t ctrl, uint32_t code, uint16_t locale, int8_t cls,
                                uint8_t argType, const std::vector<std::pair<size_t, uint8_t>>& args,
                                const std::string& description) {
  _SL_EVENT_DETAIL_T e;
  std::memset(&e, 0, sizeof e);
  e.ctrlId = ctrl;
  e.evtDetail.code = code;
  e.evtDetail.locale = locale;
  e.evtDetail.eventClass = cls;
  e.evtDetail.argType = argType;
  for (const auto& a : args) e.evtDetail.args[a.first] = a.second;
  // Copies no terminating NUL. A shorter text is ended by the zeros from memset; one that fills
  // the field, like the 140 characters used below, has no end mark at all and the decoder must
  // stop at the field's size.
  std::memcpy(e.evtDetail.description, description.data(),
              std::min(description.size(), sizeof e.evtDetail.description));
  return e;
}

}  // namespace

EVENTS_SCENARIO(Decoding, kTwoControllers, false) {
  // The storage pass comes first, because the decoder takes serial numbers from the library's
  // cache and the table expects them.
  std::vector<IkivStorageController*> controllers = discover();
  // The registrant is stored directly instead of through RegisterForAEN. AENCallBack can then be
  // called from this thread, and the result is there as soon as it returns.
  kivSASLSIEvent::_kivSASFunc.store(&captureDecoded);

  struct Case {
    const char* what;
    _SL_EVENT_DETAIL_T event;
    // False for locales and codes that are dropped; the remaining columns of such a row are not
    // looked at.
    bool forwarded;
    const char* locale;
    // The raw class is mapped to a constant: 0 to 4 are information, warning, critical, fatal and
    // dead, -1 is progress and -2 debug. Values outside that range, such as 5 and -3, become
    // "other" and the event is still forwarded.
    uint32_t eventClass;
    const char* controllerSerial;
    const char* driveSerial;
    int driveSlot, targetId;
    // A 0 means that the row does not check the new state, not that it must be 0.
    uint32_t newState;
    const char* rebuilds;  // the command of the cache build the event makes, null for none
  };
  const std::string longText(140, 'x');
  // The argument type decides where the numbers lie. For drives the device id and slot are at 0
  // and 3 for type 1, at 8 and 11 for type 12, at 16 and 19 for type 26, at 0 and 5 for type 29.
  // The third row thus reads device 4 and slot 9 on controller 1 and finds Y7K0A00ATQ8F. When the
  // locale mask has several bits, the event code picks the kind: mask 0x0003 with 138 is a volume
  // event.
  const Case cases[] = {
      {"drive, argument type 1", libraryEvent(0, 96, 0x0002, 1, 1, {{0, 9}, {3, 2}}, "Predictive"),
       true, "PD_EVENT", KIV_SAS_EVENT_CLASS_WARNING, "SK00000010", "Z4013QZ90000R634", 2, -1, 0, "1.4 pd-list"},
      {"drive state change, argument type 15",
       libraryEvent(0, 114, 0x0002, 0, 15, {{0, 8}, {3, 1}, {8, 17}}, "State change"), true, "PD_EVENT",
       KIV_SAS_EVENT_CLASS_INFO, "SK00000010", "Z4013PKR0000R633", 1, -1, 17, "1.4 pd-list"},
      {"drive, argument type 12: device id at 8, slot at 11",
       libraryEvent(1, 87, 0x0002, 2, 12, {{8, 4}, {11, 9}}, "Error"), true, "PD_EVENT",
       KIV_SAS_EVENT_CLASS_CRITICAL, "SK00000011", "Y7K0A00ATQ8F", 9, -1, 0, "1.4 pd-list"},
      {"drive, argument type 26", libraryEvent(0, 87, 0x0002, 3, 26, {{16, 8}, {19, 1}}, "Error"), true,
       "PD_EVENT", KIV_SAS_EVENT_CLASS_FATAL, "SK00000010", "Z4013PKR0000R633", 1, -1, 0, "1.4 pd-list"},
      {"drive, argument type 29: slot at 5", libraryEvent(0, 87, 0x0002, 4, 29, {{0, 9}, {5, 2}}, "Error"),
       true, "PD_EVENT", KIV_SAS_EVENT_CLASS_DEAD, "SK00000010", "Z4013QZ90000R634", 2, -1, 0, "1.4 pd-list"},
      {"drive, an argument type of no drive", libraryEvent(0, 87, 0x0002, 0, 0, {{0, 9}, {3, 2}}, "Error"),
       true, "PD_EVENT", KIV_SAS_EVENT_CLASS_INFO, "SK00000010", "NotAvailable", -1, -1, 0, "1.4 pd-list"},
      {"drive inserted, not in the cache yet", libraryEvent(0, 91, 0x0002, 0, 1, {{0, 30}, {3, 7}}, "Inserted"),
       true, "PD_EVENT", KIV_SAS_EVENT_CLASS_INFO, "SK00000010", "NotAvailable", 7, -1, 0, "1.4 pd-list"},
      {"volume, argument type 2", libraryEvent(0, 251, 0x0001, 2, 2, {{0, 1}}, "Degraded"), true, "LD_EVENT",
       KIV_SAS_EVENT_CLASS_CRITICAL, "SK00000010", "NotAvailable", -1, 1, 0, "1.13 ld-list"},
      {"volume state change, argument type 8", libraryEvent(0, 81, 0x0001, 0, 8, {{0, 1}, {8, 3}}, "State"),
       true, "LD_EVENT", KIV_SAS_EVENT_CLASS_INFO, "SK00000010", "NotAvailable", -1, 1, 3, "1.13 ld-list"},
      {"volume, argument type 6: target at 16", libraryEvent(0, 251, 0x0001, 2, 6, {{16, 1}}, "Degraded"),
       true, "LD_EVENT", KIV_SAS_EVENT_CLASS_CRITICAL, "SK00000010", "NotAvailable", -1, 1, 0, "1.13 ld-list"},
      {"volume, argument type 13: target at 12", libraryEvent(0, 251, 0x0001, 2, 13, {{12, 1}}, "Degraded"),
       true, "LD_EVENT", KIV_SAS_EVENT_CLASS_CRITICAL, "SK00000010", "NotAvailable", -1, 1, 0, "1.13 ld-list"},
      {"volume, an argument type of no volume", libraryEvent(0, 251, 0x0001, 2, 1, {{0, 1}}, "Degraded"),
       true, "LD_EVENT", KIV_SAS_EVENT_CLASS_CRITICAL, "SK00000010", "NotAvailable", -1, -1, 0, "1.13 ld-list"},
      {"mixed mask, a volume code", libraryEvent(0, 138, 0x0003, 0, 2, {{0, 1}}, "Created"), true, "LD_EVENT",
       KIV_SAS_EVENT_CLASS_INFO, "SK00000010", "NotAvailable", -1, 1, 0, "1.13 ld-list"},
      {"mixed mask, a drive code", libraryEvent(0, 244, 0x0006, 0, 1, {{0, 8}, {3, 1}}, "PD"), true, "PD_EVENT",
       KIV_SAS_EVENT_CLASS_INFO, "SK00000010", "Z4013PKR0000R633", 1, -1, 0, "1.4 pd-list"},
      {"controller", libraryEvent(1, 12, 0x0020, 5, 0, {}, "Controller"), true, "CTRL_EVENT",
       KIV_SAS_EVENT_CLASS_OTHER, "SK00000011", "NotAvailable", -1, -1, 0, "1.0 ctrl-info"},
      {"controller of another class", libraryEvent(1, 12, 0x0020, -3, 0, {}, "Controller"), true, "CTRL_EVENT",
       KIV_SAS_EVENT_CLASS_OTHER, "SK00000011", "NotAvailable", -1, -1, 0, "1.0 ctrl-info"},
      {"mixed mask, a controller code", libraryEvent(1, 323, 0x0021, -2, 0, {}, "C"), true, "CTRL_EVENT",
       KIV_SAS_EVENT_CLASS_DEBUG, "SK00000011", "NotAvailable", -1, -1, 0, "1.0 ctrl-info"},
      {"battery: no drive serial, no rebuild", libraryEvent(0, 146, 0x0008, -1, 0, {}, longText), true,
       "BBU_EVENT", KIV_SAS_EVENT_CLASS_PROGRESS, "SK00000010", "", -1, -1, 0, nullptr},
      {"mixed mask, the battery code", libraryEvent(0, 2, 0x0009, 0, 0, {}, "B"), true, "BBU_EVENT",
       KIV_SAS_EVENT_CLASS_INFO, "SK00000010", "", -1, -1, 0, nullptr},
      {"a controller the cache does not hold", libraryEvent(7, 12, 0x0020, 0, 0, {}, "C"), true, "CTRL_EVENT",
       KIV_SAS_EVENT_CLASS_INFO, "NotAvailable", "NotAvailable", -1, -1, 0, "1.0 ctrl-info"},
      {"mixed mask of an unknown code", libraryEvent(0, 1000, 0x0003, 2, 2, {}, "?"), false, "", 0, "", "", -1, -1, 0, nullptr},
      {"mixed mask, a configuration code", libraryEvent(0, 231, 0x0041, 2, 2, {}, "?"), false, "", 0, "", "", -1, -1, 0, nullptr},
      {"enclosure", libraryEvent(0, 96, 0x0004, 2, 1, {}, "Enclosure"), false, "", 0, "", "", -1, -1, 0, nullptr},
      {"SAS", libraryEvent(0, 96, 0x0010, 2, 1, {}, "SAS"), false, "", 0, "", "", -1, -1, 0, nullptr},
      {"configuration change", libraryEvent(0, 96, 0x0040, 2, 1, {}, "Config"), false, "", 0, "", "", -1, -1, 0, nullptr},
      {"cluster", libraryEvent(0, 96, 0x0080, 2, 1, {}, "Cluster"), false, "", 0, "", "", -1, -1, 0, nullptr},
      {"all locales", libraryEvent(0, 96, 0xFFFF, 2, 1, {}, "All"), false, "", 0, "", "", -1, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearDecoded();
    // Both lists are emptied for each row, so that the calls found afterwards were made for this
    // event alone.
    kivtest::clearStorelibCalls(root_);
    _SL_EVENT_DETAIL_T event = c.event;
    // A dropped event also returns 0: for the library it has been dealt with.
    EXPECT_EQ(AENCallBack(&event), 0u);
    // The callback takes a reference on the remove lock and must give it back on every path,
    // dropped events included. The one that remains is the lock's own; a leaked one would keep a
    // later withdrawal waiting.
    EXPECT_EQ(kivSASLSIEvent::epRemoveLock.references(), 1);
    if (!c.forwarded) {
      EXPECT_TRUE(decodedEvents().empty());
      EXPECT_TRUE(kivtest::storelibCalls(root_).empty()) << "no cache build for a dropped event";
      continue;
    }
    // An assertion, because the next line takes the first element.
    ASSERT_EQ(decodedEvents().size(), 1u);
    const KIV_SAS_EVENT_DETAIL d = decodedEvents()[0];
    EXPECT_EQ(d.eventCode, c.event.evtDetail.code);
    EXPECT_EQ(d.eventLocale, c.locale);
    EXPECT_EQ(d.eventClass, c.eventClass);
    EXPECT_EQ(d.controllerId, c.event.ctrlId);
    EXPECT_EQ(d.controllerSerial, c.controllerSerial);
    EXPECT_EQ(d.driveSerial, c.driveSerial);
    // The slot has a meaning for drive events only, as the target has for volume events, so each
    // is compared under its own locale.
    if (d.eventLocale == "PD_EVENT") {
      EXPECT_EQ(d.driveSlot, c.driveSlot);
    }
    if (d.eventLocale == "LD_EVENT") {
      EXPECT_EQ(d.targetId, c.targetId);
    }
    if (c.newState != 0) {
      EXPECT_EQ(d.newState, c.newState);
    }
    EXPECT_EQ(d.description.size(), std::min<size_t>(128, strnlen(c.event.evtDetail.description, 128)));
    // The cache of the event's kind is rebuilt before the registrant sees the event, and no other.
    const Strings calls = kivtest::storelibCalls(root_);
    if (c.rebuilds == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_FALSE(kivtest::storelibCalls(root_, c.rebuilds).empty());
      // Makes sure that an event does not pay for builds it does not need: a drive event lists
      // drives, but neither volumes nor controllers.
      for (const char* other : {"1.4 pd-list", "1.13 ld-list", "1.0 ctrl-info"}) {
        if (std::string(other) != c.rebuilds) {
          EXPECT_TRUE(kivtest::storelibCalls(root_, other).empty()) << other;
        }
      }
    }
  }
  // The description is read up to its 128 bytes when it has no NUL.
  clearDecoded();
  _SL_EVENT_DETAIL_T full = libraryEvent(0, 146, 0x0008, 0, 0, {}, longText);
  AENCallBack(&full);
  ASSERT_EQ(decodedEvents().size(), 1u);
  EXPECT_EQ(decodedEvents()[0].description, std::string(128, 'x'));

  // A failed status: nothing decoded, nothing logged, the status handed back.
  clearDecoded();
  const size_t lines = countInLog("[Msg # ");
  _SL_EVENT_DETAIL_T failed = libraryEvent(0, 96, 0x0002, 1, 1, {{0, 9}}, "Predictive");
  // The callback looks at the status before the event's contents. The rest of this event is valid
  // and would have been forwarded otherwise.
  failed.status = 0x8002;
  EXPECT_EQ(AENCallBack(&failed), 0x8002u);
  EXPECT_TRUE(decodedEvents().empty());
  EXPECT_EQ(countInLog("[Msg # "), lines);
  EXPECT_EQ(kivSASLSIEvent::epRemoveLock.references(), 1);

  // Arguments of an unexpected type are reported but do not stop the event: both rows were
  // forwarded without a slot or target. The codes are in hex here, 0x57 for 87 and 0xfb for 251.
  const std::string text = log();
  EXPECT_NE(text.find("Ignoring LSI MegaRAID PD-locale event argument type: [0]; Event code: [0x57]"), std::string::npos);
  EXPECT_NE(text.find("Ignoring LSI MegaRAID LD-locale event argument type: [1]; Event code: [0xfb]"), std::string::npos);
  EXPECT_NE(text.find("LSI_EVENT_INTERF: [Msg # 0x0060] Predictive"), std::string::npos);
  release(controllers);
}

// ---- Registration ----

EVENTS_SCENARIO(Registration,
                "library\n"
                "controller id=0 serial=SK00000010 newest-seq=4182\n"
                "controller id=1 serial=SK00000011 newest-seq=917\n"
                "controller id=2 serial=SK00000012 newest-seq=12\n"
                "fail event-log-info ctrl=1 status=0x800a\n"
                "fail register status=0x8007 times=1\n",
                false) {
  std::vector<IkivStorageController*> controllers = discover();  // the library's cache
  kivSASLSIEvent* events = kivSASLSIEvent::getInstance();
  // A refused registration: the library's text, and nothing in force.
  EXPECT_FALSE(events->RegisterForAEN(&captureDecoded));
  EXPECT_EQ(events->registered, 0u);
  EXPECT_NE(log().find("LSI_EVENT_INTERF: RegisterAENCall failed Invalid Event Mask"), std::string::npos);
  EXPECT_NE(debugLog().find("Invalid Event Mask"), std::string::npos);

  // The second controller's event log cannot be read: it is left out, the third takes its entry.
  ASSERT_TRUE(events->RegisterForAEN(&captureDecoded));
  EXPECT_EQ(events->registered, 1u);
  const Strings registered = kivtest::storelibCalls(root_, "0.1 register");
  // The refused call is recorded too, so the accepted one is the second.
  ASSERT_EQ(registered.size(), 2u);
  // One entry for each controller that could be read, ending with its newest sequence number.
  // Controller 1 is gone without a gap, and only events after 4182 and 12 are asked for.
  EXPECT_NE(registered[1].find("ctrls=0x00000000/0xffff/0/4182,0x00000002/0xffff/0/12 status=0x0000"),
            std::string::npos)
      << registered[1];
  EXPECT_NE(events->uniqueId(), 0u);
  // The message is compared letter by letter, with the long run of blanks in its middle, so
  // reflowing that text in the code breaks this check.
  EXPECT_NE(log().find("Failed to determine event sequence info.                             Skipping "
                       "AEN registration for this controller. (ID: [1]; rval = [0x800a])"),
            std::string::npos);
  char expected[128];
  // The library gives out the ID at run time, so the expected line is composed here. The count is
  // 2, the controllers selected, not the 3 listed.
  std::snprintf(expected, sizeof expected,
                "AEN Registration successful for [2] LSI MR controllers. (Unique ID: [0x%x])",
                events->uniqueId());
  EXPECT_NE(debugLog().find(expected), std::string::npos);

  // In force already: not made a second time.
  EXPECT_TRUE(events->RegisterForAEN(&captureDecoded));
  EXPECT_EQ(kivtest::storelibCalls(root_, "0.1 register").size(), 2u);

  // Events of a listed controller reach the registrant on the library's thread.
  clearDecoded();
  kivtest::injectStorelibEvent(root_, "ctrl=2 code=146 locale=0x0008 class=0 desc=\"Battery\"");
  // Delivery happens on another thread, hence the wait with a limit instead of a direct check.
  ASSERT_TRUE(kivtest::waitFor([] { return !decodedEvents().empty(); }, 5000));
  EXPECT_EQ(decodedEvents()[0].controllerSerial, "SK00000012");

  EXPECT_EQ(events->UnregisterForAEN(), 0u);
  EXPECT_EQ(events->registered, 0u);
  // Withdrawn: nothing to do a second time.
  EXPECT_EQ(events->UnregisterForAEN(), 0u);
  // The second withdrawal returned 0 without calling the library.
  EXPECT_EQ(kivtest::storelibCalls(root_, "0.2 unregister").size(), 1u);

  // The controllers are those the library lists now, not at its initialisation: one that came
  // later is registered, one that went is not.
  const std::string later =
      "library\n"
      "controller id=0 serial=SK00000010 newest-seq=4182\n"
      "controller id=2 serial=SK00000012 newest-seq=12\n"
      "controller id=5 serial=SK00000015 newest-seq=300\n";
  setFixture(later);
  // Compares the controllers named in the last registration, 0 and 2, with those the library lists
  // now, 0, 2 and 5. A caller can tell from it that registering again is due.
  EXPECT_FALSE(events->namesCurrentControllers());
  ASSERT_TRUE(events->RegisterForAEN(&captureDecoded));
  Strings made = kivtest::storelibCalls(root_, "0.1 register");
  // Two calls came from the first part, so the new one is at index 2.
  ASSERT_EQ(made.size(), 3u);
  // Controller 2 is past its 12: one event was injected for it above.
  EXPECT_NE(made[2].find("ctrls=0x00000000/0xffff/0/4182,0x00000002/0xffff/0/13,0x00000005/0xffff/0/300 "
                         "status=0x0000"),
            std::string::npos)
      << made[2];
  EXPECT_TRUE(events->namesCurrentControllers());
  clearDecoded();
  kivtest::injectStorelibEvent(root_, "ctrl=5 code=146 locale=0x0008 class=0 desc=\"Battery\"");
  ASSERT_TRUE(kivtest::waitFor([] { return !decodedEvents().empty(); }, 5000));
  EXPECT_EQ(decodedEvents()[0].controllerId, 5u);
  // The same controllers in another order, or one more, is another list.
  setFixture(later + "controller id=6 serial=SK00000016\n");
  EXPECT_FALSE(events->namesCurrentControllers());
  setFixture("library\ncontroller id=2 serial=SK00000012\ncontroller id=0 serial=SK00000010\n"
             "controller id=5 serial=SK00000015\n");
  EXPECT_FALSE(events->namesCurrentControllers());
  // A list that cannot be read changes nothing known.
  setFixture(later + "fail ctrl-list status=0x8002\n");
  // An unreadable list must not look like a changed one; otherwise a passing library error would
  // cause a needless new registration.
  EXPECT_TRUE(events->namesCurrentControllers());
  setFixture(later);
  EXPECT_EQ(events->UnregisterForAEN(), 0u);

  // No controller can be selected.
  setFixture("library\ncontroller id=0 serial=SK00000010\nfail event-log-info status=0x8002\n");
  // The failure names no controller, so it hits the only one there is. With nothing selected the
  // registration ends before the library is asked.
  EXPECT_FALSE(events->RegisterForAEN(&captureDecoded));
  EXPECT_NE(log().find("Unable to register for AEN: No controllers could be selected. (Total: [1]; "
                       "Selected: [0])"),
            std::string::npos);
  EXPECT_NE(debugLog().find("GetEventSequenceInfo : ProcessLibCommandCall failed"), std::string::npos);
  release(controllers);
}

// A withdrawal that fails three times keeps the registration (its events dropped); the next
// registration withdraws it first and lets events in again.
EVENTS_SCENARIO(FailedWithdrawal,
                "library\ncontroller id=0 serial=SK00000010 newest-seq=7\n"
                "fail unregister status=0x8002 times=3\n",
                false) {
  // No storage pass runs in this scenario; the registration manages without discover().
  kivSASLSIEvent* events = kivSASLSIEvent::getInstance();
  ASSERT_TRUE(events->RegisterForAEN(&captureDecoded));
  const uint32_t first = events->uniqueId();
  const auto start = std::chrono::steady_clock::now();
  // The library's status is handed back after the third failure. The caller learns of the failure,
  // but the object itself remains usable.
  EXPECT_EQ(events->UnregisterForAEN(), 0x8002u);
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(200));  // two pauses between three attempts
  EXPECT_LT(spent, std::chrono::milliseconds(2000));
  // Still 1, since the library holds the registration. Clearing it would lose the ID that the next
  // withdrawal needs.
  EXPECT_EQ(events->registered, 1u);
  char warning[160];
  std::snprintf(warning, sizeof warning,
                "Failed to unregister AEN for LSI MR controllers on attempt #3. (Unique ID: [0x%x]; "
                "rval: [0x8002])",
                first);
  EXPECT_NE(log().find(warning), std::string::npos);
  EXPECT_EQ(kivtest::storelibCalls(root_, "0.2 unregister").size(), 3u);
  // The remove lock takes over: what the library still delivers is turned away.
  EXPECT_TRUE(kivSASLSIEvent::epRemoveLock.isRemoving());
  std::snprintf(warning, sizeof warning,
                "AEN registration of LSI MR controllers stays in force; its events are dropped from "
                "now on. (Unique ID: [0x%x])",
                first);
  EXPECT_NE(log().find(warning), std::string::npos);

  // The library still delivers; the events are dropped.
  clearDecoded();
  kivtest::injectStorelibEvent(root_, "ctrl=0 code=146 locale=0x0008 class=0 desc=\"dropped\"");
  ASSERT_TRUE(kivtest::waitFor([&] { return !kivtest::storelibCalls(root_, "event seq=").empty(); }, 5000));
  EXPECT_TRUE(decodedEvents().empty());

  // Registering again: the old registration goes first, then the new one delivers.
  ASSERT_TRUE(events->RegisterForAEN(&captureDecoded));
  EXPECT_NE(events->uniqueId(), first);
  const Strings withdrawn = kivtest::storelibCalls(root_, "0.2 unregister");
  ASSERT_EQ(withdrawn.size(), 4u);
  EXPECT_NE(withdrawn[3].find("status=0x0000"), std::string::npos);
  kivtest::injectStorelibEvent(root_, "ctrl=0 code=146 locale=0x0008 class=0 desc=\"delivered\"");
  ASSERT_TRUE(kivtest::waitFor([] { return !decodedEvents().empty(); }, 5000));
  // It is the first text captured, so "dropped" has not slipped in once the lock was opened again.
  EXPECT_EQ(decodedEvents()[0].description, "delivered");
  EXPECT_EQ(events->UnregisterForAEN(), 0u);
}

namespace {

// A registrant that holds each callback until the test lets go of it: the one whose description is
// "held" on gHold, the one described "late" on gHoldLate.
std::mutex gHoldLock;
std::condition_variable gHoldChanged;
bool gHold = false;
bool gHoldLate = false;
// Callbacks inside the handler at this moment. The scenario uses it to know that a callback has
// really arrived before it goes on.
int gHeld = 0;
std::atomic<int> gHandled{0};
// Changed under gHoldLock together with the count. The scenario reads it without the lock, but
// only after it has seen gHandled reach the number it waits for.
std::vector<std::string> gHandledTexts;

void holdingHandler(KIV_SAS_EVENT_DETAIL* event) {
  std::unique_lock<std::mutex> lock(gHoldLock);
  // Picks the flag by the text, so that two callbacks can be let go one after the other. Any text
  // but "late" follows gHold, which is why "again" passes at once later on.
  bool& hold = event->description == "late" ? gHoldLate : gHold;
  ++gHeld;
  gHoldChanged.notify_all();
  // The wait gives up the lock while it sleeps, so a second callback can enter and setHold can
  // change the flags.
  gHoldChanged.wait(lock, [&] { return !hold; });
  --gHeld;
  // The text is stored before the counter goes up: whoever sees the new count also finds the text.
  gHandledTexts.push_back(event->description);
  ++gHandled;
}

// Changes the flag under the lock that the waiting handler uses, so the wake-up cannot be missed,
// and notifies after letting go of it.
void setHold(bool& hold, bool value) {
  {
    std::lock_guard<std::mutex> lock(gHoldLock);
    hold = value;
  }
  gHoldChanged.notify_all();
}

// Waits for the exact number of held callbacks and gives up after five seconds, so that a callback
// that was turned away fails the test and does not hang it.
bool waitHeld(int count) {
  std::unique_lock<std::mutex> lock(gHoldLock);
  return gHoldChanged.wait_for(lock, std::chrono::seconds(5), [&] { return gHeld == count; });
}

}  // namespace

// The withdrawal tells the library first: the library waits for the callback it runs, and a
// callback that a library delivers before the withdrawal is through is handled, not turned away
// (its event was acknowledged when the callback returned). The remove lock then waits for that one
// too, for a library that does not wait itself; after the withdrawal callbacks are dropped; a
// registration after it is served again.
EVENTS_SCENARIO(WithdrawalTellsTheLibraryFirst,
                "library\ncontroller id=0 serial=SK00000010 newest-seq=7\n", false) {
  kivSASLSIEvent* events = kivSASLSIEvent::getInstance();
  ASSERT_TRUE(events->RegisterForAEN(&holdingHandler));
  // Both flags are set before the event is injected; a callback that came earlier would run
  // straight through.
  setHold(gHold, true);
  setHold(gHoldLate, true);
  kivtest::injectStorelibEvent(root_, "ctrl=0 code=146 locale=0x0008 class=0 desc=\"held\"");
  ASSERT_TRUE(waitHeld(1));

  std::atomic<bool> withdrawn{false};
  // Starts with a value that is not success, so the 0 expected at the end must come from the
  // withdrawal.
  std::atomic<uint32_t> result{0xFFFFFFFF};
  _SL_EVENT_DETAIL_T late = libraryEvent(0, 146, 0x0008, 0, 0, {}, "late");
  // Declared before letGo on purpose of order: locals are destroyed in reverse, so letGo joins the
  // threads first. A std::thread destroyed while still joinable ends the process, which a failed
  // assertion would otherwise bring about.
  std::thread remover, lateCallback;
  // However the scenario ends, the callbacks are let go and the threads joined.
  struct LetGo {
    std::thread& a;
    std::thread& b;
    ~LetGo() {
      // The holds are lifted before the joins, since both threads may be waiting for a callback
      // that only these flags let go.
      setHold(gHold, false);
      setHold(gHoldLate, false);
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } letGo{remover, lateCallback};
  // The withdrawal blocks while callbacks are running, so it needs a thread of its own; this one
  // stays free to watch and to release them.
  remover = std::thread([&] {
    result = events->UnregisterForAEN();
    withdrawn = true;
  });
  // Delivered while the library's unregistration waits for the running callback.
  lateCallback = std::thread([&] { EXPECT_EQ(AENCallBack(&late), 0u); });
  ASSERT_TRUE(waitHeld(2)) << "the late callback was turned away";
  // The lock is not closed yet, although the withdrawal is to come first: closing it early would
  // turn away a callback that the library still counts as delivered.
  EXPECT_FALSE(kivSASLSIEvent::epRemoveLock.isRemoving());
  EXPECT_FALSE(withdrawn.load());

  // The library's callback returns: the library's unregistration is through, and the withdrawal
  // still waits for the late one.
  setHold(gHold, false);
  ASSERT_TRUE(kivtest::waitFor([&] { return !kivtest::storelibCalls(root_, "0.2 unregister").empty(); }, 5000));
  EXPECT_NE(kivtest::storelibCalls(root_, "0.2 unregister")[0].find("status=0x0000"), std::string::npos);
  ASSERT_TRUE(kivtest::waitFor([] { return kivSASLSIEvent::epRemoveLock.isRemoving(); }, 5000));
  // Gives a withdrawal that wrongly ignores the late callback time to return before the next check
  // looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(withdrawn.load());

  setHold(gHoldLate, false);
  lateCallback.join();
  remover.join();
  EXPECT_TRUE(withdrawn.load());
  EXPECT_EQ(result.load(), 0u);
  // "held" and "late" both reached the handler; neither was lost to the withdrawal.
  EXPECT_EQ(gHandled.load(), 2);
  EXPECT_EQ(events->registered, 0u);
  // With a registration in force the count rests at 1. It is 0 here because the withdrawal gives
  // up the lock's own reference as well and waits for the rest to go.
  EXPECT_EQ(kivSASLSIEvent::epRemoveLock.references(), 0);

  // After the withdrawal: turned away at once.
  _SL_EVENT_DETAIL_T after = libraryEvent(0, 146, 0x0008, 0, 0, {}, "after");
  EXPECT_EQ(AENCallBack(&after), 0u);
  EXPECT_EQ(gHandled.load(), 2);

  ASSERT_TRUE(events->RegisterForAEN(&holdingHandler));
  EXPECT_FALSE(kivSASLSIEvent::epRemoveLock.isRemoving());
  kivtest::injectStorelibEvent(root_, "ctrl=0 code=146 locale=0x0008 class=0 desc=\"again\"");
  ASSERT_TRUE(kivtest::waitFor([] { return gHandled.load() == 3; }, 5000));
  // The order shows that "after" was never handled and that the new registration delivers again.
  EXPECT_EQ(gHandledTexts, (Strings{"held", "late", "again"}));
  EXPECT_EQ(events->UnregisterForAEN(), 0u);
}

// ---- Finding the controller, and inserted drives ----

namespace {

// Controllers 0 and 1 share a serial number and differ only in their PCI address, while controller
// 2 has its own and the only drives. Events carry a serial number, so the first two cannot be told
// apart.
const char* const kSameSerial =
    "library\n"
    "controller id=0 serial=SK00000010 pci=0000:3b:00.0\n"
    "controller id=1 serial=SK00000010 pci=0000:24:00.0\n"
    "controller id=2 serial=SK00000012 pci=0000:17:00.0\n"
    "drive ctrl=2 id=8 slot=1 state=24 serial=Z4013PKR0000R633 product=ST1200MM0088 blocks=2344225968\n"
    "drive ctrl=2 id=9 slot=2 state=24 serial=Z4013QZ90000R634 product=ST1200MM0088 blocks=2344225968\n";

}  // namespace

EVENTS_SCENARIO(FindingTheController, kSameSerial, false) {
  std::vector<IkivStorageController*> controllers = discover();
  ASSERT_EQ(controllers.size(), 3u);

  // Two controllers that report one serial number both analyse its events.
  KIV_SAS_EVENT_DETAIL battery = decoded("BBU_EVENT", 142, KIV_SAS_EVENT_CLASS_INFO);
  handleEvent(&battery);
  std::vector<Raised> raised = takeRaised();
  // An assertion, as both elements are used below. The code sits in the battery table further down
  // as one that always raises 1179.
  ASSERT_EQ(idsOf(raised), (std::vector<int>{1179, 1179}));
  EXPECT_EQ(raised[0].location, "0301010002EE0902");  // PCIe slot 2, then slot 3
  EXPECT_EQ(raised[1].location, "0301010003EE0902");

  // Locales, classes and serial numbers that no controller takes.
  const size_t lessSevere = countInLog("Event received for lesser severity ignoring the FW event.");
  KIV_SAS_EVENT_DETAIL progress = decoded("BBU_EVENT", 142, KIV_SAS_EVENT_CLASS_PROGRESS);
  handleEvent(&progress);
  KIV_SAS_EVENT_DETAIL other = decoded("BBU_EVENT", 142, KIV_SAS_EVENT_CLASS_OTHER);
  handleEvent(&other);
  // Progress and "other" classes are turned away for their severity, whatever their locale and
  // code.
  EXPECT_EQ(countInLog("Event received for lesser severity ignoring the FW event."), lessSevere + 2);
  const size_t received = countInLog("Locale received:");
  KIV_SAS_EVENT_DETAIL enclosure = decoded("ENCLOSURE_EVENT", 142, KIV_SAS_EVENT_CLASS_CRITICAL);
  handleEvent(&enclosure);
  // An enclosure event ends before the locale is even logged, whereas the "ALL_EVENT" below gets
  // as far as a debug line of its own.
  EXPECT_EQ(countInLog("Locale received:"), received);
  KIV_SAS_EVENT_DETAIL all = decoded("ALL_EVENT", 142, KIV_SAS_EVENT_CLASS_CRITICAL);
  handleEvent(&all);
  EXPECT_NE(debugLog().find("Received event of other locale ignoring the FW event."), std::string::npos);
  KIV_SAS_EVENT_DETAIL strangerInfo = decoded("CTRL_EVENT", 12, KIV_SAS_EVENT_CLASS_INFO);
  strangerInfo.controllerSerial = "SK99999999";
  handleEvent(&strangerInfo);
  KIV_SAS_EVENT_DETAIL stranger = decoded("CTRL_EVENT", 262, KIV_SAS_EVENT_CLASS_FATAL);
  stranger.controllerSerial = "SK99999999";
  handleEvent(&stranger);
  EXPECT_TRUE(takeRaised().empty());
  // Exactly one: the information event of the unknown controller is passed over in silence, the
  // fatal one leaves a warning. The pair in the text below is the code and the class constant,
  // here 5 for fatal.
  EXPECT_EQ(countInLog("absent in KIV inventory."), 1u);
  EXPECT_NE(log().find("Ignoring CRITICAL/FATAL/DEAD event (262, 5) received for controller[SK99999999] "
                       "absent in KIV inventory."),
            std::string::npos);

  // A drive inserted into bay 3: a record from the library's cache, appended, with 540; into bay 2
  // (known), the entry is replaced; the library's record of a failed drive gives 538 with the
  // drive's state in the text. Each asks for a rebuild and a push afterwards.
  IkivStorageController* third = controllers[2];
  const std::string withBay3 =
      std::string(kSameSerial) +
      "drive ctrl=2 id=10 slot=3 state=24 serial=Z4013PKR0000R700 product=ST1200MM0088 blocks=100\n";
  // The fixture changes after the storage pass, so the drive is known to the library but not yet
  // to the controller's records.
  setFixture(withBay3);
  KIV_SAS_EVENT_DETAIL inserted = decoded("PD_EVENT", 91, KIV_SAS_EVENT_CLASS_INFO, "Inserted bay 3");
  inserted.controllerSerial = "SK00000012";
  // The drive serial stays "NotAvailable", so the bay number alone has to lead to the library's
  // record.
  inserted.driveSlot = 3;
  clearRequests();
  handleEvent(&inserted);
  raised = takeRaised();
  ASSERT_EQ(idsOf(raised), std::vector<int>{540});
  EXPECT_FALSE(raised[0].service);
  EXPECT_EQ(raised[0].location, "3801010003010902");  // bay 3 of the controller in PCIe slot 1
  EXPECT_EQ(raised[0].data["Data"]["SerialNumber"], "Z4013PKR0000R700");
  // A good drive carries no event text, although the event had a description; the failed one below
  // does.
  EXPECT_EQ(raised[0].data["EventInfo"], "");
  EXPECT_TRUE(pushRequested());
  EXPECT_TRUE(rebuildRequested());
  std::vector<kivDiskInfo> drives = third->getPhysicalDrivesInventory();
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[2].getSerialNumber(), "Z4013PKR0000R700");
  EXPECT_EQ(drives[2].getEventHealth(), KIV_RESOURCE_HEALTH_UNKNOWN);  // no event set it

  std::string failedBay2 = withBay3;
  const std::string bay2 = "id=9 slot=2 state=24 serial=Z4013QZ90000R634";
  // Exchanges the state and serial number of the drive in bay 2 and leaves the other lines alone.
  // The searched text must match the fixture exactly: if it is not found, replace() throws.
  failedBay2.replace(failedBay2.find(bay2), bay2.size(), "id=9 slot=2 state=17 serial=Z4013ZZ10000R999");
  setFixture(failedBay2);
  inserted.driveSlot = 2;
  inserted.description = "Inserted bay 2";
  handleEvent(&inserted);
  raised = takeRaised();
  ASSERT_EQ(idsOf(raised), std::vector<int>{538});
  // Even for a failed drive the insertion is no service event, unlike the failure of a drive that
  // was working, which the analysis steps show.
  EXPECT_FALSE(raised[0].service);
  EXPECT_EQ(raised[0].data["EventInfo"],
            "[Msg # 0x005b] Inserted bay 2. Drive is in Failed state" + std::string(kClosing));
  drives = third->getPhysicalDrivesInventory();
  // Still three records: an occupied bay has its entry replaced in place, so the position of the
  // others does not move.
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[1].getSerialNumber(), "Z4013ZZ10000R999");

  // Nothing in the library's records for the bay: a warning, no event, no push.
  clearRequests();
  // Both requests were cleared just before, so the missing push belongs to this event and not to
  // the earlier ones.
  inserted.driveSlot = 12;
  handleEvent(&inserted);
  EXPECT_TRUE(takeRaised().empty());
  EXPECT_FALSE(pushRequested());
  EXPECT_NE(log().find("Unable to fetch inventory of newly inserted drive [Slot 12]; No drive event "
                       "will be generated."),
            std::string::npos);
  release(controllers);
}

// ---- The analysis of each locale ----

namespace {

const char* const kVolA = "600605b00a1b2c3d2f3e4a5b6c7d8e90";
const char* const kLoc1 = "3801010001020902";
const char* const kLoc2 = "3801010002020902";
const char* const kCtrlLoc = "0301010002EE0902";

// One event on a controller set up by hand, and what it must leave.
struct Step {
  using Check = std::function<void(Probe&, const std::vector<Raised>&)>;
  // Gives the last three columns defaults, so a row can end after the ids when the event leaves no
  // status to check and asks for neither a push nor a rebuild.
  Step(const char* what_, std::function<void(Probe&)> before_, KIV_SAS_EVENT_DETAIL event_,
       std::vector<int> ids_, Check check_ = nullptr, bool push_ = false, bool rebuild_ = false)
      : what(what_), before(std::move(before_)), event(std::move(event_)), ids(std::move(ids_)),
        check(std::move(check_)), push(push_), rebuild(rebuild_) {}

  const char* what;
  std::function<void(Probe&)> before;  // the records' state before the event (null: as left)
  KIV_SAS_EVENT_DETAIL event;
  // An empty list is a check too: the event must then raise nothing.
  std::vector<int> ids;  // events raised, in order
  Check check;
  bool push, rebuild;  // the storage manager is asked for a push, for a rebuild
};

// The serial number and the slot are separate because a drive is matched by either one; a step
// below uses the serial of one drive with the slot of the other.
KIV_SAS_EVENT_DETAIL onDrive(uint32_t code, uint32_t cls, const char* serial, int slot) {
  KIV_SAS_EVENT_DETAIL e = decoded("PD_EVENT", code, cls, "Drive text");
  e.driveSerial = serial;
  e.driveSlot = slot;
  return e;
}
// The slot is fixed at 1, so this helper fits drive D1 only; another serial would change D1 as
// well. Only the low 16 bits of the state count: 0x10010 is taken as 0x10, logged as 16.
KIV_SAS_EVENT_DETAIL stateChange(const char* serial, uint32_t newState) {
  KIV_SAS_EVENT_DETAIL e = onDrive(114, KIV_SAS_EVENT_CLASS_INFO, serial, 1);
  e.newState = newState;
  return e;
}
// The target is compared with the volume's logical disk ID, which oneVolume sets to "0". A target
// such as 4 or 7 therefore stands for a volume the controller does not have.
KIV_SAS_EVENT_DETAIL onVolume(uint32_t code, uint32_t cls, int target) {
  KIV_SAS_EVENT_DETAIL e = decoded("LD_EVENT", code, cls, "Volume text");
  e.targetId = target;
  return e;
}

// Replaces all drive records. The second drive is OK whatever the first one is, which later steps
// without a setup of their own rely on.
void twoDrives(Probe& p, KIV_RESOURCE_HEALTH first) {
  p.drives() = {driveRecord("D1", "1", kLoc1, first), driveRecord("D2", "2", kLoc2, KIV_RESOURCE_HEALTH_OK)};
}
// Replaces the volumes but not the drives, so an event's "Drives" list depends on twoDrives having
// run before.
void oneVolume(Probe& p, KIV_RESOURCE_HEALTH health) {
  p.volumes() = {volumeRecord("0", kVolA, health, {"D1", "D2"})};
}

template <typename Record>
void expectStatus(Record& r, KIV_RESOURCE_STATE state, KIV_RESOURCE_HEALTH health) {
  // Both pairs of status are compared, because the analysis has to change them together; one left
  // behind would judge the next event by old values.
  EXPECT_EQ(r.getState(), state);
  EXPECT_EQ(r.getEventState(), state);
  EXPECT_EQ(r.getHealth(), health);
  EXPECT_EQ(r.getEventHealth(), health);
}

void runSteps(const std::vector<Step>& steps) {
  // One controller for the whole list: a step without a setup starts from what the previous one
  // left. Moving, removing or inserting steps can change the outcome of those that follow.
  Probe p;
  p.record().setPhysicalLocation(kCtrlLoc);
  p.record().setSerialNumber("SK00000010");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before(p);
    // Cleared after the setup and right before the event, so that the flags checked below are this
    // step's.
    clearRequests();
    // The analysis takes a pointer to a changeable event, so it works on a copy and the step list
    // stays as written.
    KIV_SAS_EVENT_DETAIL event = step.event;
    p.analyzeAndGenerateEvent(&event);
    const std::vector<Raised> raised = takeRaised();
    EXPECT_EQ(idsOf(raised), step.ids);
    EXPECT_EQ(pushRequested(), step.push);
    EXPECT_EQ(rebuildRequested(), step.rebuild);
    if (step.check) step.check(p, raised);
  }
}

// Steps whose outcome does not depend on the forward-all switch.
std::vector<Step> commonSteps() {
  return {
      // Drives.
      {"96 on a Critical drive", [](Probe& p) { twoDrives(p, KIV_RESOURCE_HEALTH_CRITICAL); },
       onDrive(96, KIV_SAS_EVENT_CLASS_WARNING, "D1", 1), {539},
       [](Probe& p, const std::vector<Raised>& r) {
         // Warning 96 brings even a Critical drive down to Warning; the rule asks whether the
         // drive is in Warning already, not whether it is worse. That is why the same event in the
         // next step raises nothing.
         expectStatus(p.drives()[0], KIV_RESOURCE_STATE_PREDICTIVE_FAILURE, KIV_RESOURCE_HEALTH_WARNING);
         EXPECT_TRUE(r[0].service);
         EXPECT_EQ(r[0].location, kLoc1);
         EXPECT_EQ(r[0].data["EventInfo"], text(96, "Drive text"));
         EXPECT_EQ(p.drives()[0].getEventInfoString(), text(96, "Drive text"));
       }},
      {"96 again: already Warning", nullptr, onDrive(96, KIV_SAS_EVENT_CLASS_WARNING, "D1", 1), {}},
      {"87 as information", [](Probe& p) { twoDrives(p, KIV_RESOURCE_HEALTH_OK); },
       onDrive(87, KIV_SAS_EVENT_CLASS_INFO, "D2", 2), {539},
       [](Probe& p, const std::vector<Raised>&) {
         // Code 87 counts as a predictive failure although it came as information: for such codes
         // the code decides, not the class.
         expectStatus(p.drives()[1], KIV_RESOURCE_STATE_PREDICTIVE_FAILURE, KIV_RESOURCE_HEALTH_WARNING);
       }},
      {"112 on a Critical drive: offline, push, no event",
       [](Probe& p) { twoDrives(p, KIV_RESOURCE_HEALTH_CRITICAL); },
       onDrive(112, KIV_SAS_EVENT_CLASS_INFO, "D1", 1), {},
       [](Probe& p, const std::vector<Raised>&) {
         // The drive was Critical already, so no second 538 is raised. The removal still changes
         // the inventory, hence the push and the rebuild.
         expectStatus(p.drives()[0], KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL);
       },
       true, true},
      {"112 on a working drive", nullptr, onDrive(112, KIV_SAS_EVENT_CLASS_WARNING, "D2", 2), {538},
       [](Probe& p, const std::vector<Raised>& r) {
         // D2 was left OK by the setup of the step before, so here the same code does raise the
         // failure, and as no service event.
         expectStatus(p.drives()[1], KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL);
         EXPECT_FALSE(r[0].service);
       },
       true, true},
      {"114 to unconfigured bad on a working drive: Failed", [](Probe& p) { twoDrives(p, KIV_RESOURCE_HEALTH_OK); },
       stateChange("D1", 1), {538},
       [](Probe& p, const std::vector<Raised>& r) {
         // The first bad state of a working drive is recorded as Failed and not under its own
         // name. Only when it is repeated, in the next step, does the drive become unconfigured
         // bad.
         expectStatus(p.drives()[0], KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
         EXPECT_TRUE(r[0].service);
       }},
      {"114 to unconfigured bad again", nullptr, stateChange("D1", 1), {},
       [](Probe& p, const std::vector<Raised>&) {
         // The health was Critical before and stays so; the state alone moves on, and without a
         // change of health no event is raised.
         EXPECT_EQ(p.drives()[0].getState(), KIV_RESOURCE_STATE_UNCONFIGURED_BAD);
         EXPECT_EQ(p.drives()[0].getEventHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
       }},
      {"114 to offline (high bits ignored)", nullptr, stateChange("D1", 0x10010), {},
       [](Probe& p, const std::vector<Raised>&) { EXPECT_EQ(p.drives()[0].getState(), KIV_RESOURCE_STATE_OFFLINE); }},
      {"114 to rebuild", nullptr, stateChange("D1", 20), {540},
       [](Probe& p, const std::vector<Raised>& r) {
         // A rebuild makes the drive OK again, so 540 is raised, with an empty text like the one
         // for a good drive that is inserted.
         expectStatus(p.drives()[0], KIV_RESOURCE_STATE_REBUILD, KIV_RESOURCE_HEALTH_OK);
         EXPECT_FALSE(r[0].service);
         EXPECT_EQ(r[0].data["EventInfo"], "");
       }},
      {"114 to a state of no name", nullptr, stateChange("D1", 99), {},
       [](Probe& p, const std::vector<Raised>&) { EXPECT_EQ(p.drives()[0].getState(), KIV_RESOURCE_STATE_UNKNOWN); }},
      {"a serial of one drive and the slot of another: both", [](Probe& p) { twoDrives(p, KIV_RESOURCE_HEALTH_OK); },
       onDrive(0x110, KIV_SAS_EVENT_CLASS_CRITICAL, "D1", 2), {538, 538},
       [](Probe& p, const std::vector<Raised>& r) {
         // Two events in the order of the drive records: D1 is found by its serial number, D2 by
         // the slot.
         EXPECT_EQ(r[0].location, kLoc1);
         EXPECT_EQ(r[1].location, kLoc2);
         expectStatus(p.drives()[1], KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
       }},
      {"a dead drive event", nullptr, onDrive(0x110, KIV_SAS_EVENT_CLASS_DEAD, "D1", 1), {}},
      {"an information code of no row", nullptr, onDrive(300, KIV_SAS_EVENT_CLASS_INFO, "D1", 1), {}},
      {"a warning for no drive", nullptr, onDrive(96, KIV_SAS_EVENT_CLASS_WARNING, "D9", 9), {}},
      // Volumes.
      {"138: push and rebuild, whatever the volume", [](Probe& p) { oneVolume(p, KIV_RESOURCE_HEALTH_OK); },
       onVolume(138, KIV_SAS_EVENT_CLASS_INFO, 7), {}, nullptr, true, true},
      {"251 on an Optimal volume", nullptr, onVolume(251, KIV_SAS_EVENT_CLASS_CRITICAL, 0), {681},
       [](Probe& p, const std::vector<Raised>& r) {
         // The volume goes from OK to Warning, so 681 is raised. The two drives in its data come
         // from the records left by the drive steps above, matched by the members D1 and D2.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING);
         EXPECT_FALSE(r[0].service);
         EXPECT_EQ(r[0].location, "");
         EXPECT_EQ(r[0].data["Data"]["Drives"].size(), 2u);
         EXPECT_EQ(r[0].data["Data"]["Drives"][1]["SerialNumber"], "D2");
         EXPECT_EQ(r[0].data["EventInfo"], text(251, "Volume text"));
       }},
      {"252 on a Warning volume", nullptr, onVolume(252, KIV_SAS_EVENT_CLASS_FATAL, 0), {681},
       [](Probe& p, const std::vector<Raised>&) {
         // From Warning to Critical is a further step down, so 681 is raised a second time for the
         // same volume.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL);
       }},
      {"249 on a Critical volume", nullptr, onVolume(249, KIV_SAS_EVENT_CLASS_INFO, 0), {683},
       [](Probe& p, const std::vector<Raised>&) {
         // A recovery raises 683 once. The repeat in the next step finds the volume OK and raises
         // nothing.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_OPTIMAL, KIV_RESOURCE_HEALTH_OK);
       }},
      {"249 again", nullptr, onVolume(249, KIV_SAS_EVENT_CLASS_INFO, 0), {}},
      {"250", nullptr, onVolume(250, KIV_SAS_EVENT_CLASS_WARNING, 0), {681},
       [](Probe& p, const std::vector<Raised>&) {
         // Partially degraded has the health Warning like Degraded, so only the state tells the
         // outcome of 250 from that of 251.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_PARTIALLY_DEGRADED, KIV_RESOURCE_HEALTH_WARNING);
       }},
      {"250 again", nullptr, onVolume(250, KIV_SAS_EVENT_CLASS_WARNING, 0), {}},
      {"another warning code", [](Probe& p) { oneVolume(p, KIV_RESOURCE_HEALTH_OK); },
       onVolume(253, KIV_SAS_EVENT_CLASS_WARNING, 0), {}},
      {"a consistency-check code of a critical class goes to the check", nullptr,
       onVolume(58, KIV_SAS_EVENT_CLASS_CRITICAL, 0), {683},
       [](Probe& p, const std::vector<Raised>&) {
         // The critical class would normally change the volume's status. The code is tested for
         // the consistency check first, so the status stays and only the check's result changes.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_OPTIMAL, KIV_RESOURCE_HEALTH_OK);
         EXPECT_EQ(p.volumes()[0].getLastCCResult(), 1);
       }},
      {"a consistency-check code on an unknown volume", nullptr, onVolume(58, KIV_SAS_EVENT_CLASS_INFO, 5), {}},
      {"a dead volume event", nullptr, onVolume(252, KIV_SAS_EVENT_CLASS_DEAD, 0), {}},
      {"139: deleted, rebuild without a push", nullptr, onVolume(139, KIV_SAS_EVENT_CLASS_INFO, 0), {},
       [](Probe& p, const std::vector<Raised>&) { EXPECT_TRUE(p.volumes()[0].getDeletedEventReceived()); },
       false, true},
      {"252 on a volume the controller does not have", nullptr, onVolume(252, KIV_SAS_EVENT_CLASS_CRITICAL, 4), {}},
      // Controllers.
      {"a critical controller event", nullptr, decoded("CTRL_EVENT", 262, KIV_SAS_EVENT_CLASS_CRITICAL), {398},
       [](Probe& p, const std::vector<Raised>& r) {
         // The controller had no status set by this list until now; the critical event makes it
         // Failed, and the next step relies on that for the recovery.
         expectStatus(p.record(), KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
         EXPECT_TRUE(r[0].service);
         EXPECT_EQ(r[0].location, kCtrlLoc);
         EXPECT_EQ(r[0].data["Type"], "Controller");
         EXPECT_EQ(r[0].data["EventInfo"], text(262, "Library text"));
       }},
      {"452 on a failed controller", nullptr, decoded("CTRL_EVENT", 452, KIV_SAS_EVENT_CLASS_INFO), {397},
       [](Probe& p, const std::vector<Raised>& r) {
         // The recovery is reported because the controller was Failed. Code 511 in the next step
         // finds it running and raises nothing.
         expectStatus(p.record(), KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK);
         EXPECT_FALSE(r[0].service);
       }},
      {"511 on a running controller", nullptr, decoded("CTRL_EVENT", 511, KIV_SAS_EVENT_CLASS_INFO), {}},
      {"a controller warning", nullptr, decoded("CTRL_EVENT", 262, KIV_SAS_EVENT_CLASS_WARNING), {}},
  };
}

}  // namespace

EVENTS_SCENARIO(AnalysisSwitchOff, "library\n", false) {
  std::vector<Step> steps = commonSteps();
  // These rows come after the common ones and bring their own setup, so they do not depend on how
  // the common list ends. The same setups appear in the scenario with the switch on, where the
  // outcome differs.
  const std::vector<Step> own = {
      {"critical on a Critical drive", [](Probe& p) { twoDrives(p, KIV_RESOURCE_HEALTH_CRITICAL); },
       onDrive(0x110, KIV_SAS_EVENT_CLASS_FATAL, "D1", 1), {}},
      {"300 on an Optimal volume", [](Probe& p) { oneVolume(p, KIV_RESOURCE_HEALTH_OK); },
       onVolume(300, KIV_SAS_EVENT_CLASS_CRITICAL, 0), {},
       [](Probe& p, const std::vector<Raised>&) {
         // With the switch off, a critical code the table does not know leaves the volume entirely
         // alone.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_OPTIMAL, KIV_RESOURCE_HEALTH_OK);
       }},
      {"252 on a Critical volume", [](Probe& p) { oneVolume(p, KIV_RESOURCE_HEALTH_CRITICAL); },
       onVolume(252, KIV_SAS_EVENT_CLASS_CRITICAL, 0), {}},
      {"251 on a Warning volume", [](Probe& p) { oneVolume(p, KIV_RESOURCE_HEALTH_WARNING); },
       onVolume(251, KIV_SAS_EVENT_CLASS_CRITICAL, 0), {}},
      {"a second critical controller event", [](Probe& p) { setAll(p.record(), KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL); },
       decoded("CTRL_EVENT", 262, KIV_SAS_EVENT_CLASS_DEAD), {}},
  };
  steps.insert(steps.end(), own.begin(), own.end());
  runSteps(steps);

  const std::string text = log();
  // Steps that raise nothing look alike from outside. These lines show that each was turned down
  // for its own reason; the pairs in them are code and class, such as (96, 3) for a warning.
  for (const char* line : {
           "Ignoring WARNING event as device is already in BAD state",
           "Ignoring FATAL event as device already in CRITICAL state.",
           "Ignoring event ID 249  INFO event as device is already in OK state",
           "KIV has realized that PD has been removed",
           "KIV has realized that PD status has been changed New status: 16",
           "State variable not recognized by KIV SAS RM. Skipping the event",
           "Skipping the event as fru is already BAD state",
           "Error reported on PD [D2] @ slot [2] for controller [SK00000010].",
           "Reporting predictive failure event on PD [D2] @ slot [2] for controller [SK00000010].",
           "Ignoring CRITICAL/FATAL/WARNING event (96, 3) received for PD [D9] @ slot [9] absent in KIV inventory.",
           "Ignoring CRITICAL/FATAL event (252, 4) received for VD[4] absent in KIV inventory.",
           "Dropping the event as Device already in OK state.",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

EVENTS_SCENARIO(AnalysisSwitchOn, "library\n", true) {
  std::vector<Step> steps = commonSteps();
  // With the switch on, critical events are raised even when the device is in that condition
  // already. Only critical and higher classes are affected, which is why the common steps give the
  // same results in both scenarios.
  const std::vector<Step> own = {
      {"critical on a Critical drive", [](Probe& p) { twoDrives(p, KIV_RESOURCE_HEALTH_CRITICAL); },
       onDrive(0x110, KIV_SAS_EVENT_CLASS_FATAL, "D1", 1), {538},
       [](Probe& p, const std::vector<Raised>& r) {
         // The status is the same as before the event, so the raised 538 is the whole difference
         // from the switched-off case.
         expectStatus(p.drives()[0], KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
         EXPECT_TRUE(r[0].service);
       }},
      {"300 on an Optimal volume", [](Probe& p) { oneVolume(p, KIV_RESOURCE_HEALTH_OK); },
       onVolume(300, KIV_SAS_EVENT_CLASS_CRITICAL, 0), {681},
       [](Probe& p, const std::vector<Raised>&) {
         // An unknown critical code now has an effect: the volume becomes Failed and Critical,
         // because there is no more precise state for it.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
       }},
      {"252 on a Critical volume: raised, status kept",
       [](Probe& p) {
         oneVolume(p, KIV_RESOURCE_HEALTH_CRITICAL);
         // oneVolume gives a Critical volume the state Degraded. Failed is set here because 252
         // itself would set Offline, so a status that was overwritten could be seen.
         setAll(p.volumes()[0], KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
       },
       onVolume(252, KIV_SAS_EVENT_CLASS_CRITICAL, 0), {681},
       [](Probe& p, const std::vector<Raised>&) {
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL);
       }},
      {"251 on a Warning volume: raised, status kept", [](Probe& p) { oneVolume(p, KIV_RESOURCE_HEALTH_WARNING); },
       onVolume(251, KIV_SAS_EVENT_CLASS_FATAL, 0), {681},
       [](Probe& p, const std::vector<Raised>&) {
         // Code 251 would set these same values, so this step rests on the raised event; the one
         // before proves that the status is kept.
         expectStatus(p.volumes()[0], KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING);
       }},
      {"a second critical controller event", [](Probe& p) { setAll(p.record(), KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL); },
       decoded("CTRL_EVENT", 262, KIV_SAS_EVENT_CLASS_DEAD), {398}},
  };
  steps.insert(steps.end(), own.begin(), own.end());
  runSteps(steps);
}

// ---- Battery backup units ----

// Every battery code the analysis knows, and codes it does not, whatever the event's class: the
// event raised (none: 0), the controller's status afterwards and its event text. "Degrade" codes
// make a controller Degraded/Warning unless it is Warning or Critical already.
EVENTS_SCENARIO(BatteryEvents, "library\n", false) {
  // The columns give the event, the controller's status before it, and what must follow. The class
  // varies between rows without a pattern, since it has no influence on battery events.
  struct Case {
    uint32_t code;
    uint32_t eventClass;
    KIV_RESOURCE_STATE stateBefore;
    KIV_RESOURCE_HEALTH healthBefore;
    int id;
    KIV_RESOURCE_STATE state;
    KIV_RESOURCE_HEALTH health;
  };
  const auto RUNNING = KIV_RESOURCE_STATE_RUNNING, DEGRADED = KIV_RESOURCE_STATE_DEGRADED,
             FAILED = KIV_RESOURCE_STATE_FAILED;
  const auto OK = KIV_RESOURCE_HEALTH_OK, WARNING = KIV_RESOURCE_HEALTH_WARNING,
             CRITICAL = KIV_RESOURCE_HEALTH_CRITICAL;
  // A degrading code never improves a controller: 330 turns Running/OK into Degraded/Warning but
  // leaves Failed/Critical as it is, and 1179 is raised in both cases. Repeats raise their event
  // again, unlike drive and volume events, and row 330 shows that even the dead class is taken
  // here.
  const Case cases[] = {
      // Degrade, 1179.
      {146, KIV_SAS_EVENT_CLASS_CRITICAL, RUNNING, OK, 1179, DEGRADED, WARNING},
      {154, KIV_SAS_EVENT_CLASS_WARNING, RUNNING, OK, 1179, DEGRADED, WARNING},
      {200, KIV_SAS_EVENT_CLASS_INFO, RUNNING, OK, 1179, DEGRADED, WARNING},
      {211, KIV_SAS_EVENT_CLASS_FATAL, RUNNING, OK, 1179, DEGRADED, WARNING},
      {330, KIV_SAS_EVENT_CLASS_DEAD, RUNNING, OK, 1179, DEGRADED, WARNING},
      {200, KIV_SAS_EVENT_CLASS_INFO, DEGRADED, WARNING, 1179, DEGRADED, WARNING},
      {330, KIV_SAS_EVENT_CLASS_WARNING, FAILED, CRITICAL, 1179, FAILED, CRITICAL},
      // 1179, the status as it is.
      {142, KIV_SAS_EVENT_CLASS_INFO, RUNNING, OK, 1179, RUNNING, OK},
      {253, KIV_SAS_EVENT_CLASS_WARNING, RUNNING, OK, 1179, RUNNING, OK},
      {307, KIV_SAS_EVENT_CLASS_CRITICAL, RUNNING, OK, 1179, RUNNING, OK},
      {378, KIV_SAS_EVENT_CLASS_INFO, RUNNING, OK, 1179, RUNNING, OK},
      {142, KIV_SAS_EVENT_CLASS_INFO, FAILED, CRITICAL, 1179, FAILED, CRITICAL},
      // Degrade, 1181.
      {150, KIV_SAS_EVENT_CLASS_CRITICAL, RUNNING, OK, 1181, DEGRADED, WARNING},
      {161, KIV_SAS_EVENT_CLASS_WARNING, RUNNING, OK, 1181, DEGRADED, WARNING},
      {150, KIV_SAS_EVENT_CLASS_WARNING, FAILED, CRITICAL, 1181, FAILED, CRITICAL},
      // Degrade, 1182.
      {145, KIV_SAS_EVENT_CLASS_WARNING, RUNNING, OK, 1182, DEGRADED, WARNING},
      {431, KIV_SAS_EVENT_CLASS_INFO, RUNNING, OK, 1182, DEGRADED, WARNING},
      {145, KIV_SAS_EVENT_CLASS_FATAL, DEGRADED, WARNING, 1182, DEGRADED, WARNING},
      // Degrade, 1183.
      {386, KIV_SAS_EVENT_CLASS_WARNING, RUNNING, OK, 1183, DEGRADED, WARNING},
      {386, KIV_SAS_EVENT_CLASS_CRITICAL, FAILED, CRITICAL, 1183, FAILED, CRITICAL},
      // No row: nothing.
      {999, KIV_SAS_EVENT_CLASS_INFO, RUNNING, OK, 0, RUNNING, OK},
      {147, KIV_SAS_EVENT_CLASS_CRITICAL, RUNNING, OK, 0, RUNNING, OK},
      {2, KIV_SAS_EVENT_CLASS_WARNING, RUNNING, OK, 0, RUNNING, OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " class " + std::to_string(c.eventClass) + " from " +
                 kivResourceHealthText(c.healthBefore));
    // A new controller for each row, so the order of this table has no meaning and rows can be
    // added anywhere.
    Probe p;
    p.record().setPhysicalLocation(kCtrlLoc);
    p.record().setSerialNumber("SK00000010");
    setAll(p.record(), c.stateBefore, c.healthBefore);
    // A marker that tells a text left alone from one that was written, for the codes that have no
    // row.
    p.record().setEventInfoString("before");
    const std::string description = "Battery " + std::to_string(c.code);
    KIV_SAS_EVENT_DETAIL event = decoded("BBU_EVENT", c.code, c.eventClass, description);
    p.analyzeAndGenerateEvent(&event);
    const std::vector<Raised> raised = takeRaised();
    // Checked before the branch, so the codes without a row must leave the status untouched as
    // well.
    expectStatus(p.record(), c.state, c.health);
    if (c.id == 0) {
      EXPECT_TRUE(raised.empty());
      EXPECT_EQ(p.record().getEventInfoString(), "before");
      continue;
    }
    ASSERT_EQ(idsOf(raised), std::vector<int>{c.id});
    EXPECT_FALSE(raised[0].service);
    EXPECT_EQ(raised[0].location, kCtrlLoc);
    EXPECT_EQ(raised[0].data["Type"], "Controller");
    EXPECT_EQ(raised[0].data["Data"]["SerialNumber"], "SK00000010");
    EXPECT_EQ(raised[0].data["EventInfo"], text(c.code, description));
    EXPECT_EQ(p.record().getEventInfoString(), text(c.code, description));
  }
  // An ignored code is still noted in the debug log; the class shown is the constant for
  // information, 2.
  EXPECT_NE(debugLog().find("Ignoring BBU event (999: Battery 999) class [2] received for controller [SK00000010]."),
            std::string::npos);
}

// ---- Consistency checks ----

// Every end of a check from every result state, with and without an error in the pass: the event
// raised (none: 0), the result state afterwards and whether the pass's first error text comes with
// the event. Afterwards the pass has no error; the text itself is kept. A state no end sets (7)
// stays as it is.
EVENTS_SCENARIO(ConsistencyCheckEnds, "library\n", false) {
  // The first two columns are the volume's memory before the event, the last three what must come
  // of it.
  struct Case {
    int state;
    bool error;
    uint32_t code;
    int id;
    int newState;
    bool withText;
  };
  // An event is raised only if the result changes. The new result is 3 for 56, 2 for 59, 4 for 61
  // and 5 for 62; for 58 it is 1, or 2 if the pass had an error. So {1, true, 58} goes from 1 to 2
  // and raises 683 with the text, while {2, true, 58} stays at 2 and is silent. Only 56 and 58
  // carry the error text.
  const Case cases[] = {
      // 56: aborted.
      {0, false, 56, 681, 3, false}, {0, true, 56, 681, 3, true},
      {1, false, 56, 681, 3, false}, {1, true, 56, 681, 3, true},
      {2, false, 56, 681, 3, false}, {2, true, 56, 681, 3, true},
      {3, false, 56, 0, 3, false},   {3, true, 56, 0, 3, false},
      {4, false, 56, 681, 3, false}, {4, true, 56, 681, 3, true},
      {5, false, 56, 681, 3, false}, {5, true, 56, 681, 3, true},
      {7, false, 56, 0, 7, false},   {7, true, 56, 0, 7, false},
      // 58: done.
      {0, false, 58, 683, 1, false}, {0, true, 58, 683, 2, true},
      {1, false, 58, 0, 1, false},   {1, true, 58, 683, 2, true},
      {2, false, 58, 683, 1, false}, {2, true, 58, 0, 2, false},
      {3, false, 58, 683, 1, false}, {3, true, 58, 683, 2, true},
      {4, false, 58, 683, 1, false}, {4, true, 58, 683, 2, true},
      {5, false, 58, 683, 1, false}, {5, true, 58, 683, 2, true},
      {7, false, 58, 0, 7, false},   {7, true, 58, 0, 7, false},
      // 59: done, inconsistencies corrected.
      {0, false, 59, 683, 2, false}, {0, true, 59, 683, 2, false},
      {1, false, 59, 683, 2, false}, {1, true, 59, 683, 2, false},
      {2, false, 59, 0, 2, false},   {2, true, 59, 0, 2, false},
      {3, false, 59, 683, 2, false}, {3, true, 59, 683, 2, false},
      {4, false, 59, 683, 2, false}, {4, true, 59, 683, 2, false},
      {5, false, 59, 683, 2, false}, {5, true, 59, 683, 2, false},
      {7, false, 59, 0, 7, false},   {7, true, 59, 0, 7, false},
      // 61: failed.
      {0, false, 61, 681, 4, false}, {0, true, 61, 681, 4, false},
      {1, false, 61, 681, 4, false}, {1, true, 61, 681, 4, false},
      {2, false, 61, 681, 4, false}, {2, true, 61, 681, 4, false},
      {3, false, 61, 681, 4, false}, {3, true, 61, 681, 4, false},
      {4, false, 61, 0, 4, false},   {4, true, 61, 0, 4, false},
      {5, false, 61, 681, 4, false}, {5, true, 61, 681, 4, false},
      {7, false, 61, 0, 7, false},   {7, true, 61, 0, 7, false},
      // 62: could not run.
      {0, false, 62, 681, 5, false}, {0, true, 62, 681, 5, false},
      {1, false, 62, 681, 5, false}, {1, true, 62, 681, 5, false},
      {2, false, 62, 681, 5, false}, {2, true, 62, 681, 5, false},
      {3, false, 62, 681, 5, false}, {3, true, 62, 681, 5, false},
      {4, false, 62, 681, 5, false}, {4, true, 62, 681, 5, false},
      {5, false, 62, 0, 5, false},   {5, true, 62, 0, 5, false},
      {7, false, 62, 0, 7, false},   {7, true, 62, 0, 7, false},
  };
  const std::string firstError = "First error of the pass";
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state) + (c.error ? " with" : " without") +
                 " an error, code " + std::to_string(c.code));
    Probe p;
    p.drives() = {driveRecord("D1", "1", kLoc1, KIV_RESOURCE_HEALTH_OK)};
    kivLogicalDiskInfo volume = volumeRecord("0", kVolA, KIV_RESOURCE_HEALTH_OK, {"D1"});
    volume.setLastCCResult(c.state);
    volume.setErrorInCurrentPass(c.error);
    // The text is set in the rows without an error as well. It must then stay out of the event,
    // which shows that the flag decides and not the mere presence of a text.
    volume.setCCEventMessage(firstError);
    volume.setEventInfoString("before");
    KIV_SAS_EVENT_DETAIL event = onVolume(c.code, KIV_SAS_EVENT_CLASS_INFO, 0);
    event.description = "End of the check";
    // True means that the code belongs to the check, not that an event was raised; it also holds
    // for the silent rows.
    EXPECT_TRUE(p.processConsistencyCheckEvents(volume, &event));
    const std::vector<Raised> raised = takeRaised();
    EXPECT_EQ(volume.getLastCCResult(), c.newState);
    // The flag is cleared by each end, even a silent one or one from the unknown state 7;
    // otherwise an old error would be charged to the next pass.
    EXPECT_FALSE(volume.getErrorInCurrentPass());
    EXPECT_EQ(volume.getCCEventMessage(), firstError);
    expectStatus(volume, KIV_RESOURCE_STATE_OPTIMAL, KIV_RESOURCE_HEALTH_OK);
    if (c.id == 0) {
      EXPECT_TRUE(raised.empty());
      // A silent end must not replace the volume's event text, as that still belongs to the last
      // event raised.
      EXPECT_EQ(volume.getEventInfoString(), "before");
      continue;
    }
    ASSERT_EQ(idsOf(raised), std::vector<int>{c.id});
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", c.code);
    // The detail comes between the description and the closing sentence, as
    // getAddEventInfoWithOptionalDetail puts it.
    const std::string want = std::string("[Msg # ") + hex + "] End of the check" +
                             (c.withText ? ", (" + firstError + ")" : "") + kClosing;
    EXPECT_EQ(raised[0].data["EventInfo"], want);
    EXPECT_EQ(volume.getEventInfoString(), want);
    EXPECT_FALSE(raised[0].service);
    EXPECT_EQ(raised[0].location, "");
    // The event carries the volume's record, but no location: a volume has no single place in the
    // machine.
    EXPECT_EQ(raised[0].data["Data"]["DurableName"], kVolA);
  }
}

EVENTS_SCENARIO(ConsistencyChecks, "library\n", false) {
  const std::string first = "Inconsistency found on VD 00 at strip 12";
  // One event of a pass and what must hold right after it. The result and error columns are
  // checked for silent steps too, so the table shows how the memory moves.
  struct CheckStep {
    uint32_t code;
    const char* description;
    int id;              // 0: none
    std::string detail;  // the text in parentheses, empty for none
    int result;
    bool error;
  };
  struct Sequence {
    const char* what;
    std::vector<CheckStep> steps;
  };
  // In the first sequence 57 notes its text and 63 does not replace it, so the first 58 ends with
  // result 2 and that text. The second 58 has no error behind it and goes from 2 to 1, which is a
  // change and raises 683 again; the third stays at 1 and is silent. In the sequence with "New", a
  // silent end drops that error, so the abort later reports "Newer".
  const std::vector<Sequence> sequences = {
      {"errors 57 and 63, then done: the first error's text",
       {{57, first.c_str(), 0, "", 0, true},
        {63, "Another one", 0, "", 0, true},
        {58, "Done", 683, first, 2, false},
        {58, "Done", 683, "", 1, false},
        {58, "Done", 0, "", 1, false}}},
      {"done on a new volume without errors, twice", {{58, "Done", 683, "", 1, false}, {58, "Done", 0, "", 1, false}}},
      {"aborted twice, then done",
       {{56, "Aborted", 681, "", 3, false}, {56, "Aborted", 0, "", 3, false}, {58, "Done", 683, "", 1, false}}},
      {"an error then aborted: the text comes with it",
       {{60, "Error 60", 0, "", 0, true}, {56, "Aborted", 681, "Error 60", 3, false}}},
      {"an error then failed: no text, the error cleared",
       {{57, "Error 57", 0, "", 0, true}, {61, "Failed", 681, "", 4, false}, {61, "Failed", 0, "", 4, false},
        {58, "Done", 683, "", 1, false}}},
      {"done after errors when clean before", {{58, "Done", 683, "", 1, false}, {57, "E", 0, "", 1, true},
                                               {58, "Done", 683, "E", 2, false}}},
      {"done with corrections, twice, then failed otherwise, twice",
       {{59, "Corrected", 683, "", 2, false}, {59, "Corrected", 0, "", 2, false},
        {62, "Could not run", 681, "", 5, false}, {62, "Could not run", 0, "", 5, false},
        {58, "Done", 683, "", 1, false}}},
      {"a new error after an end starts a new text",
       {{57, "Old", 0, "", 0, true}, {58, "Done", 683, "Old", 2, false}, {63, "New", 0, "", 2, true},
        {58, "Done", 0, "", 2, false}, {57, "Newer", 0, "", 2, true}, {56, "Aborted", 681, "Newer", 3, false}}},
      {"codes that accompany a check change nothing",
       {{57, "E", 0, "", 0, true}, {14, "x", 0, "", 0, true}, {64, "x", 0, "", 0, true}, {65, "x", 0, "", 0, true},
        {66, "x", 0, "", 0, true}, {198, "x", 0, "", 0, true}, {327, "x", 0, "", 0, true},
        {407, "x", 0, "", 0, true}, {408, "x", 0, "", 0, true}, {414, "x", 0, "", 0, true}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.what);
    Probe p;
    p.drives() = {driveRecord("D1", "1", kLoc1, KIV_RESOURCE_HEALTH_OK)};
    // The volume lives through the whole sequence and carries the result, the flag and the text
    // from step to step. It starts as Degraded, so a check that set it to Optimal would be noticed
    // at the end.
    kivLogicalDiskInfo volume = volumeRecord("0", kVolA, KIV_RESOURCE_HEALTH_WARNING, {"D1"});
    for (const CheckStep& step : sequence.steps) {
      SCOPED_TRACE(step.code);
      // The class is warning here and information in the table of ends, with the same results: the
      // check goes by the code alone.
      KIV_SAS_EVENT_DETAIL event = onVolume(step.code, KIV_SAS_EVENT_CLASS_WARNING, 0);
      event.description = step.description;
      // Also true for the codes that merely accompany a check; they are taken as dealt with, so
      // they do not go on to the ordinary volume analysis.
      EXPECT_TRUE(p.processConsistencyCheckEvents(volume, &event));
      const std::vector<Raised> raised = takeRaised();
      if (step.id == 0) {
        EXPECT_TRUE(raised.empty());
      } else {
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].id, step.id);
        EXPECT_FALSE(raised[0].service);
        EXPECT_EQ(raised[0].location, "");
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04x", step.code);
        const std::string want = std::string("[Msg # ") + hex + "] " + step.description +
                                 (step.detail.empty() ? "" : ", (" + step.detail + ")") + kClosing;
        EXPECT_EQ(raised[0].data["EventInfo"], want);
        EXPECT_EQ(volume.getEventInfoString(), want);
        // The drive comes from the controller's records through the member "D1", so the check's
        // events have the same data as the other volume events.
        EXPECT_EQ(raised[0].data["Data"]["Drives"][0]["SerialNumber"], "D1");
      }
      // Checked after silent steps as well: 57, 60 and 63 must set the flag while the last result
      // stays until the pass ends.
      EXPECT_EQ(volume.getLastCCResult(), step.result);
      EXPECT_EQ(volume.getErrorInCurrentPass(), step.error);
    }
    // The check never touches the volume's status.
    expectStatus(volume, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING);
  }

  // Other codes are not the check's: nothing changes.
  Probe p;
  kivLogicalDiskInfo volume = volumeRecord("0", kVolA, KIV_RESOURCE_HEALTH_OK);
  // All three parts of the memory are given values other than their defaults, so a reset by an
  // unrelated code would be seen.
  volume.setLastCCResult(2);
  volume.setErrorInCurrentPass(true);
  volume.setCCEventMessage("kept");
  KIV_SAS_EVENT_DETAIL event = onVolume(250, KIV_SAS_EVENT_CLASS_WARNING, 0);
  // False hands the event back, and the caller goes on with the ordinary analysis, where 250 has a
  // meaning of its own.
  EXPECT_FALSE(p.processConsistencyCheckEvents(volume, &event));
  EXPECT_EQ(volume.getLastCCResult(), 2);
  EXPECT_TRUE(volume.getErrorInCurrentPass());
  EXPECT_EQ(volume.getCCEventMessage(), "kept");
  EXPECT_TRUE(takeRaised().empty());
  // With the debug log on, each transition is logged, old and new.
  EXPECT_NE(log().find("MegaRAID CC State [600605b00a1b2c3d2f3e4a5b6c7d8e90] - Old: [0], [false], []"),
            std::string::npos);
  // The three brackets are the result, the error flag and the text. The text is still there after
  // the flag is cleared: an end resets only the flag, and the next first error overwrites the
  // text.
  EXPECT_NE(log().find("MegaRAID CC State [600605b00a1b2c3d2f3e4a5b6c7d8e90] - New: [2], [false], [" + first + "]"),
            std::string::npos);
}
