// Drive and volume synchronisation across discoveries, and the drive events it raises, seen
// through the fixture controller: what the controller hands out, the placeholders it keeps, whether
// a push was requested, and the events that reach zvksim.
#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivJsonAggregator.h"
#include "kivTestStorage.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivUtils.h"
#include "kivEventDrain.h"
#include "kivZvkSim.h"

namespace {

using kivtest::FixtureStorageController;
using kivtest::fixtureDrive;

// The comma expression is there for its call: it runs during static initialisation, before main
// and before gRoot below, because initialisers in one source file run in order.
const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

// Null until the environment's set-up creates it and deleted in its tear-down, so it may be used
// from running tests but not from static initialisers.
kivtest::ZvkSim* gZvk = nullptr;

// Registers the shared environment during static initialisation. The first lambda builds the
// configuration text with the log kept under the scratch root; the steps then start what every
// test here relies on.
kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return "{\"LoggingLevel\":\"info\",\"EnableDebugLog\":false,\"KIVLogLocation\":\"" +
             root.dir() + "/log/kiv.log\",\"DebugLogLocation\":\"syslog\"}";
    },
    kivtest::EnvironmentSteps()
        .withSimBin()
        .withLogger()
        .withFastIpmi(1)
        .withSetUp([](kivtest::ScratchRoot& root) {
          gZvk = new kivtest::ZvkSim(root);
          // A failed assertion returns from this lambda at once, so the inventory flag below would
          // stay unset.
          ASSERT_TRUE(gZvk->ready()) << gZvk->output();
          // Storage events pass only once the first inventory collection is done.
          kivJsonAggregator::firstInventoryPushComplete.store(true);
        })
        .withTearDown([] { delete gZvk; }));

// Two distinct locations, used for the drives in slots 0 and 1, so an event's location tells which
// drive it is about.
const char* const L0 = "1000000000000001";
const char* const L1 = "1000000000000002";
// The all-F location counts as no location; together with slot "-1" it makes a drive that cannot
// be identified.
const char* const NOLOC = "FFFFFFFFFFFFFFFF";

// The part of an event the tables compare. Fields missing from the JSON are read as empty strings,
// so an event without a location equals one whose location is empty.
struct Event {
  int id;
  std::string location;  // "" when the event has no PhysicalLocation
  std::string info;      // VariableData.EventInfo
  bool operator==(const Event& o) const {
    return id == o.id && location == o.location && info == o.info;
  }
};
// GoogleTest prints values through this operator when two event lists differ.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.id << ", " << e.location << ", \"" << e.info << "\"}";
}

// Events captured since the previous call. Delivery is synchronous, so a marker event sent now
// arrives after every event raised before it.
std::vector<Event> drainEvents() {
  // Lives as long as the process and is shared by all tests here, so events one test leaves unread
  // turn up in the next one's first drain. That is why tests drain before the step they measure.
  static size_t seen = 0;
  std::vector<Event> out;
  for (const Json::Value& e : kivtest::drainEventObjects(*gZvk, seen))
    out.push_back({e["ID"].asInt(), e.get("PhysicalLocation", "").asString(),
                   e["VariableData"].get("EventInfo", "").asString()});
  return out;
}

// Reading the request also clears it; the placeholder test depends on this when it counts one push
// over three discoveries.
bool takePushRequest() {
  return kivtest::takeStorageFlag(SASResourceManager::sendInventoryToZVK);
}

Json::Value drives(std::initializer_list<Json::Value> list) {
  // Typed as an array from the start, so that an empty list is an empty JSON array and not null.
  Json::Value a(Json::arrayValue);
  for (const auto& d : list) a.append(d);
  return a;
}

// One controller, discovered once per call with the drives given.
struct Controller {
  // Holds the controller from construction until the destructor releases it. The struct must not
  // be copied, as both copies would release the same controller.
  explicit Controller(unsigned flags) : c(new FixtureStorageController("t")) { flags_ = flags; }
  ~Controller() { kivControllerRelease(c); }
  // Replaces the whole fixture and runs one discovery. The controller keeps its drive list between
  // calls, so each call is compared with the result of the one before; the first call only sets
  // the baseline.
  std::vector<kivDiskInfo> discover(const Json::Value& list) {
    Json::Value f(Json::objectValue);
    f["eventFlags"] = flags_;
    f["drives"] = list;
    c->setFixture(f);
    c->enableEvents();
    std::vector<kivDiskInfo> out;
    EXPECT_EQ(0, c->discoverPhysicalDiskInventory(out));
    return out;
  }
  FixtureStorageController* c;
  unsigned flags_;
};

// Takes its own copy because the loop needs records it can modify. A trailing '*' marks a record
// flagged as missing, so one string shows both identity and placeholder state.
std::vector<std::string> serials(std::vector<kivDiskInfo> list) {
  std::vector<std::string> out;
  for (auto& d : list) out.push_back(d.getSerialNumber() + (d.getDeviceMissing() ? "*" : ""));
  return out;
}

// Appears as event text where SN-C takes the bay of a failed SN-B; when the old drive was running,
// the events carry no text.
const std::string kSerialChange =
    "Detected change in disk serial number (Current serial number: SN-C; Last known serial "
    "number: SN-B).";

// Runs two discoveries per row and checks only what the second one causes. The rows show that
// events follow the drive's state: a change of health alone raises none, and neither does a step
// from Failed to Offline, or the removal of a drive that had already failed.
TEST(DriveSynchronisation, TwoBuilds) {
  const Json::Value A = fixtureDrive("SN-A", "0", L0);
  const Json::Value B = fixtureDrive("SN-B", "1", L1);
  const Json::Value C = fixtureDrive("SN-C", "1", L1);
  // Works on a copy, so A and B keep their running state for the other rows.
  auto with = [](Json::Value d, const char* state, const char* health = "OK") {
    d["State"] = state;
    d["Health"] = health;
    return d;
  };
  struct Case {
    const char* what;
    // Bit 4 turns events on and bit 2 leaves drive events to another source, so 4 and 5 raise
    // events here while 0, 6 and 7 raise none. Placeholders and push requests do not depend on the
    // flags: a removal under 7 still keeps "SN-B*" and asks for a push.
    unsigned flags;
    Json::Value first, second;
    std::vector<std::string> handedOut;  // serials; '*' marks a placeholder
    std::vector<std::string> kept;       // the controller's current list
    // True when the set of drives changes by an addition, a removal or a replacement; a new state
    // on the same drive does not ask for a push.
    bool push;
    // Compared in order. 538 reports a failed, offline or removed drive, 539 a predictive failure
    // and 540 a drive that is running again; a replacement raises two events.
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"drive added, running", 4, drives({A}), drives({A, B}), {"SN-A", "SN-B"}, {"SN-A", "SN-B"},
       true, {}},
      {"drive added, failed", 4, drives({A}), drives({A, with(B, "Failed", "Critical")}),
       {"SN-A", "SN-B"}, {"SN-A", "SN-B"}, true, {{538, L1, ""}}},
      {"drive added, predictive failure", 4, drives({A}),
       drives({A, with(B, "Predictive failure", "Warning")}), {"SN-A", "SN-B"}, {"SN-A", "SN-B"},
       true, {{539, L1, ""}}},
      {"drive removed", 4, drives({A, B}), drives({A}), {"SN-A"}, {"SN-A", "SN-B*"}, true,
       {{538, L1, ""}}},
      {"drive removed, was failed", 4, drives({A, with(B, "Failed", "Critical")}), drives({A}),
       {"SN-A"}, {"SN-A", "SN-B*"}, true, {}},
      {"drive replaced, old one running", 4, drives({A, B}), drives({A, C}), {"SN-A", "SN-C"},
       {"SN-A", "SN-C"}, true, {{540, L1, ""}, {540, L1, ""}}},
      {"drive replaced, old one failed", 4, drives({A, with(B, "Failed", "Critical")}),
       drives({A, C}), {"SN-A", "SN-C"}, {"SN-A", "SN-C"}, true,
       {{538, L1, kSerialChange}, {540, L1, ""}}},
      {"running to failed", 4, drives({A}), drives({with(A, "Failed", "Critical")}), {"SN-A"},
       {"SN-A"}, false, {{538, L0, ""}}},
      {"running to predictive failure", 4, drives({A}),
       drives({with(A, "Predictive failure", "Warning")}), {"SN-A"}, {"SN-A"}, false,
       {{539, L0, ""}}},
      {"failed to running", 4, drives({with(A, "Failed", "Critical")}), drives({A}), {"SN-A"},
       {"SN-A"}, false, {{540, L0, ""}}},
      {"running to offline", 4, drives({A}), drives({with(A, "Offline", "Critical")}), {"SN-A"},
       {"SN-A"}, false, {{538, L0, ""}}},
      {"failed to offline", 4, drives({with(A, "Failed", "Critical")}),
       drives({with(A, "Offline", "Critical")}), {"SN-A"}, {"SN-A"}, false, {}},
      {"health alone", 4, drives({A}), drives({with(A, "Running", "Warning")}), {"SN-A"}, {"SN-A"},
       false, {}},
      {"no location now: previous location used", 4, drives({A}), [&] {
         // Built in a lambda because the location is blanked after the state is set. The drive is
         // still matched to its earlier record, and the event takes L0 from there.
         Json::Value a = with(A, "Failed", "Critical");
         a["PhysicalLocation"] = "";
         return drives({a});
       }(), {"SN-A"}, {"SN-A"}, false, {{538, L0, ""}}},
      {"event-driven drives (7): removed", 7, drives({A, B}), drives({A}), {"SN-A"},
       {"SN-A", "SN-B*"}, true, {}},
      {"event-driven drives (7): failed", 7, drives({A}), drives({with(A, "Failed", "Critical")}),
       {"SN-A"}, {"SN-A"}, false, {}},
      {"event-driven ports only (5): failed", 5, drives({A}),
       drives({with(A, "Failed", "Critical")}), {"SN-A"}, {"SN-A"}, false, {{538, L0, ""}}},
      {"event-driven drives, events on (6): removed", 6, drives({A, B}), drives({A}), {"SN-A"},
       {"SN-A", "SN-B*"}, true, {}},
      {"events disabled (0): added failed", 0, drives({A}),
       drives({A, with(B, "Failed", "Critical")}), {"SN-A", "SN-B"}, {"SN-A", "SN-B"}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new controller per row, so no placeholder or earlier drive list carries over.
    Controller controller(c.flags);
    controller.discover(c.first);
    // The baseline discovery may itself ask for a push or raise events; both are discarded so that
    // the checks see the second discovery alone.
    takePushRequest();
    drainEvents();
    std::vector<kivDiskInfo> out = controller.discover(c.second);
    EXPECT_EQ(c.handedOut, serials(out));
    // Placeholders show up here but not in the list handed out: after a removal the caller gets
    // "SN-A" while the controller keeps "SN-A" and "SN-B*".
    EXPECT_EQ(c.kept, serials(controller.c->currentDrives()));
    EXPECT_EQ(c.kept, serials(controller.c->previousDrives()));
    EXPECT_EQ(c.push, takePushRequest());
    EXPECT_EQ(c.events, drainEvents());
  }
}

// A missing drive is reported once, not at each discovery. Three discoveries without SN-B together
// give one push and one 538 event, because from the second one on the drive is compared with its
// own placeholder.
TEST(DriveSynchronisation, PlaceholderOverThreeDiscoveriesAndReturn) {
  Controller controller(4);
  const Json::Value A = fixtureDrive("SN-A", "0", L0);
  const Json::Value B = fixtureDrive("SN-B", "1", L1);
  controller.discover(drives({A, B}));
  takePushRequest();
  drainEvents();
  int pushes = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::vector<std::string>{"SN-A"}, serials(controller.discover(drives({A}))));
    EXPECT_EQ((std::vector<std::string>{"SN-A", "SN-B*"}), serials(controller.c->currentDrives()));
    // Index 1 is the placeholder because it is kept after the drives that were found.
    kivDiskInfo placeholder = controller.c->currentDrives()[1];
    EXPECT_EQ(KIV_RESOURCE_STATE_OFFLINE, placeholder.getState());
    EXPECT_EQ(KIV_RESOURCE_HEALTH_CRITICAL, placeholder.getHealth());
    pushes += takePushRequest() ? 1 : 0;
  }
  EXPECT_EQ(1, pushes);
  EXPECT_EQ((std::vector<Event>{{538, L1, ""}}), drainEvents());

  // Back at its bay with the same serial: replaces the placeholder, reported against Offline.
  EXPECT_EQ((std::vector<std::string>{"SN-A", "SN-B"}), serials(controller.discover(drives({A, B}))));
  // The kept list still held SN-B, so its return is no addition and asks for no push, unlike a
  // drive seen for the first time.
  EXPECT_FALSE(takePushRequest());
  EXPECT_EQ((std::vector<Event>{{540, L1, ""}}), drainEvents());
}

// Page support stays with the drive, not with the bay. The same serial number keeps the earlier
// false even though the second fixture no longer says so, while another serial number in the same
// bay starts with its own true.
TEST(DriveSynchronisation, PageFlagsFollowTheSerialNumber) {
  Json::Value B = fixtureDrive("SN-B", "1", L1);
  B["TempPage"] = false;
  Json::Value sameAgain = fixtureDrive("SN-B", "1", L1);
  Json::Value other = fixtureDrive("SN-C", "1", L1);
  {
    Controller controller(4);
    controller.discover(drives({B}));
    controller.discover(drives({sameAgain}));
    EXPECT_FALSE(controller.c->currentDrives()[0].getIfTempPageSupported());
  }
  {
    Controller controller(4);
    controller.discover(drives({B}));
    takePushRequest();
    controller.discover(drives({other}));
    EXPECT_TRUE(controller.c->currentDrives()[0].getIfTempPageSupported());
    EXPECT_TRUE(takePushRequest());
  }
  // The replacement above raises events that no check here reads; draining them keeps them out of
  // the next test.
  drainEvents();
}

TEST(DriveSynchronisation, UnidentifiableDrivesAreLeftAlone) {
  // Slot "-1" and no location: never matched, never a placeholder, never refreshed here.
  Controller controller(4);
  // Failed from the start, so the empty event list at the end also shows that a bad state alone
  // raises nothing for such a drive.
  Json::Value z = fixtureDrive("SN-Z", "-1", NOLOC, "Failed", "Critical");
  controller.discover(drives({z}));
  EXPECT_FALSE(takePushRequest());
  // The drive is still listed in the previous records; it is the comparison that passes it over,
  // which is why no placeholder follows when it disappears.
  EXPECT_EQ((std::vector<std::string>{"SN-Z"}), serials(controller.c->previousDrives()));
  EXPECT_TRUE(controller.discover(drives({})).empty());
  EXPECT_TRUE(controller.c->currentDrives().empty());
  EXPECT_FALSE(takePushRequest());
  EXPECT_EQ(0u, controller.c->statusRefreshes().count("SN-Z"));
  EXPECT_TRUE(drainEvents().empty());
}

// An empty slot and location differ from "-1" and the all-F location: such drives are matched by
// serial number, so they do get records and placeholders.
TEST(DriveSynchronisation, DrivesWithoutSlotOrLocationKeepTheirOwnRecords) {
  Controller controller(4);
  Json::Value x = fixtureDrive("SN-X", "", "");
  Json::Value y = fixtureDrive("SN-Y", "", "");
  y["TempPage"] = false;
  controller.discover(drives({x, y}));
  takePushRequest();

  // The same two drives listed the other way round: each finds its own previous record, so there
  // is no serial change and no push, and Y keeps its page flag.
  controller.discover(drives({fixtureDrive("SN-Y", "", ""), fixtureDrive("SN-X", "", "")}));
  EXPECT_FALSE(takePushRequest());
  std::vector<kivDiskInfo> now = controller.c->currentDrives();
  ASSERT_EQ(2u, now.size());
  EXPECT_EQ("SN-Y", now[0].getSerialNumber());
  // The second fixture does not set the page flag for Y, so false can only have come from Y's own
  // earlier record; matching by list position would have given it X's.
  EXPECT_FALSE(now[0].getIfTempPageSupported());

  // X leaves: it becomes a placeholder of its own instead of being taken for Y.
  EXPECT_EQ(std::vector<std::string>{"SN-Y"},
            serials(controller.discover(drives({fixtureDrive("SN-Y", "", "")}))));
  EXPECT_EQ((std::vector<std::string>{"SN-Y", "SN-X*"}), serials(controller.c->currentDrives()));
  // Losing X changes the set of drives, so a push is due even though no event can be raised.
  EXPECT_TRUE(takePushRequest());
  // Neither has a location: nothing to raise an event at.
  EXPECT_TRUE(drainEvents().empty());

  // Two records with empty slots and the same serial number are one drive.
  Controller single(4);
  single.discover(drives({x}));
  takePushRequest();
  single.discover(drives({fixtureDrive("SN-X", "", "")}));
  EXPECT_FALSE(takePushRequest());
  EXPECT_EQ(std::vector<std::string>{"SN-X"}, serials(single.c->currentDrives()));
}

// ---- Volumes ----

Json::Value volume(const std::string& name, const std::string& id = "0") {
  Json::Value v(Json::objectValue);
  v["DurableName"] = name;
  v["LogicalDiskID"] = id;
  v["RAIDLevel"] = "RAID1";
  v["State"] = "Optimal";
  v["Health"] = "OK";
  return v;
}

// Marks placeholders with '*' in the same way as serials does for drives.
std::vector<std::string> names(const std::vector<kivLogicalDiskInfo>& list) {
  std::vector<std::string> out;
  for (auto v : list) out.push_back(v.getDurableName() + (v.getDeviceMissing() ? "*" : ""));
  return out;
}

// A volume that vanishes stays as a placeholder until its deleted event names it. Unlike drive
// placeholders, volume placeholders are part of the list handed out to the caller.
TEST(VolumeSynchronisation, PlaceholdersUntilDeletedEvent) {
  auto* c = new FixtureStorageController("v");
  // Deleted events default to an empty array, so a call that names none also shows whether an
  // earlier deletion lasts.
  auto discover = [&](Json::Value volumes, Json::Value deleted = Json::Value(Json::arrayValue)) {
    Json::Value f(Json::objectValue);
    f["volumes"] = volumes;
    f["deletedEvents"] = deleted;
    c->setFixture(f);
    std::vector<kivLogicalDiskInfo> out;
    EXPECT_EQ(0, c->discoverLogicalDiskInventory(out));
    return names(out);
  };
  auto list = [](std::initializer_list<Json::Value> l) {
    Json::Value a(Json::arrayValue);
    for (const auto& v : l) a.append(v);
    return a;
  };
  // Clears a request left by an earlier test, so that the check at the end speaks for volumes
  // alone.
  takePushRequest();
  EXPECT_EQ((std::vector<std::string>{"V1", "V2", ""}),
            discover(list({volume("V1"), volume("V2"), volume("", "7")})));
  // V2 and the nameless one vanish: V2 is kept as a placeholder, the nameless one is not.
  EXPECT_EQ((std::vector<std::string>{"V1", "V2*"}), discover(list({volume("V1")})));
  EXPECT_EQ((std::vector<std::string>{"V1", "V2*"}), discover(list({volume("V1")})));
  // Its deleted event arrives: dropped at the next discovery, and stays gone.
  Json::Value deleted(Json::arrayValue);
  deleted.append("V2");
  EXPECT_EQ(std::vector<std::string>{"V1"}, discover(list({volume("V1")}), deleted));
  // V2 is in neither list of this fixture, so its absence shows that the placeholder was really
  // dropped and not merely hidden for one discovery.
  EXPECT_EQ(std::vector<std::string>{"V1"}, discover(list({volume("V1")})));
  // Volume synchronisation raises nothing and requests no push.
  EXPECT_FALSE(takePushRequest());
  EXPECT_TRUE(drainEvents().empty());
  kivControllerRelease(c);
}

// ---- Storage event forms ----

TEST(StorageEvents, FormsAndMadeUpRecords) {
  drainEvents();
  kivLogicalDiskInfo volume;
  volume.setDurableName("V1");
  volume.setRAIDLevel("RAID5");
  // Second form: no location, no part number.
  SASResourceManager::generateEvent(683, true, volume);
  kivDiskInfo disk;
  disk.setSerialNumber("SN-1");
  SASResourceManager::generateEvent(539, "0000000000000042", true, disk);
  // On WUTA the Intel controller record carries the WUTA description.
  kivUtils::platformFamily = "1590PID08080102";
  // The platform family is shared by the whole process. It is set and marked as cached for this
  // one event, and the name is emptied again right after it.
  kivUtils::platformFamilyCached.store(true);
  SASResourceManager::generateTestEvent(398, "00000000000000C0", false);
  kivUtils::platformFamily = "";
  // An ID without a made-up record raises nothing.
  SASResourceManager::generateTestEvent(999, "00000000000000C0", false);

  // The marker closes the sequence: once it has arrived, all events raised above have arrived too.
  kivEventHandler().generateEvent(kivEvent(9999, "MARKER", false, "now", Json::Value(), "TEST"));
  std::vector<Json::Value> events;
  // Polls up to 200 times with 10 ms between tries, about two seconds, and stops the test if the
  // marker never becomes the last event.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      events = gZvk->eventObjects();
      if (!events.empty() && events.back()["ID"].asInt() == 9999) return true;
      usleep(10000);
    }
    return false;
  }());
  ASSERT_GE(events.size(), 4u);
  // Takes the three events just before the marker. Had ID 999 raised one, the window would move by
  // one and start with 539 instead of 683.
  std::vector<Json::Value> mine(events.end() - 4, events.end() - 1);
  EXPECT_EQ(683, mine[0]["ID"].asInt());
  EXPECT_FALSE(mine[0].isMember("PhysicalLocation"));
  EXPECT_EQ("KIV", mine[0]["Source"].asString());
  EXPECT_EQ("Volume", mine[0]["VariableData"]["Type"].asString());
  EXPECT_EQ("RAID5", mine[0]["VariableData"]["Data"]["VolumeType"].asString());
  EXPECT_EQ(539, mine[1]["ID"].asInt());
  EXPECT_EQ("0000000000000042", mine[1]["PhysicalLocation"].asString());
  EXPECT_EQ("SN-1", mine[1]["VariableData"]["Data"]["SerialNumber"].asString());
  EXPECT_EQ(398, mine[2]["ID"].asInt());
  // Test events name another source than the 683 event above, so a receiver can tell them apart.
  EXPECT_EQ("KIV-CLI", mine[2]["Source"].asString());
  EXPECT_EQ("PCI 0000:00:17.0 r001i01s00",
            mine[2]["VariableData"]["Data"]["Oem"]["Description"].asString());
  EXPECT_EQ("00000000000000C0", mine[2]["VariableData"]["Data"]["Oem"]["PhysicalLocation"].asString());
  // Reading the simulator directly did not move the position kept in drainEvents, so these events
  // still have to be consumed.
  drainEvents();
}

}  // namespace
