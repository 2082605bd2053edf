// The MegaRAID back-end's event registration end to end, with the real kivExecutive on the JQ server
// root over the storage library stand-in and zvksim: every controller the library lists gets its
// events, whether it was there when the library was initialised or came later; and at the stop,
// every event the library handed over (its callback returned) reaches the ZVK.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kivTestJson.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"

namespace {

using Daemon = kivtest::StoreLibDaemon;
using Options = kivtest::StoreLibDaemonOptions;

// What sim/fixtures/storelib/server.txt holds.
const char* const kSerial[] = {"SK00417K31", "SV92514810"};
const char* const kLocation[] = {"0301010002EE0902", "0301010003EE0902"};

// The fixture without controller 1 and its drives and volumes.
std::string withoutController1(const std::string& fixture) {
  std::istringstream in(fixture);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find("controller id=1 ") == std::string::npos && line.find(" ctrl=1 ") == std::string::npos)
      out += line + "\n";
  return out;
}

std::string batteryEvent(int ctrl, const std::string& desc) {
  return "ctrl=" + std::to_string(ctrl) + " code=142 locale=0x0008 class=0 desc=\"" + desc + "\"";
}

std::string eventInfo(int code, const std::string& desc) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04x", code);
  return std::string("[Msg # ") + hex + "] " + desc +
         ". Please refer to MegaRAID Software User Guide for further details.";
}

// The storage events at zvksim whose event text is `text`.
std::vector<Json::Value> eventsWithText(Daemon& d, const std::string& text) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : d.storageEvents())
    if (e["VariableData"]["EventInfo"].asString() == text) out.push_back(e);
  return out;
}

// The last successful registration names both controllers of the server.
bool registeredBoth(const Daemon& d) {
  std::string last;
  for (const std::string& line : kivtest::storelibCalls(d.dir(), "0.1 register"))
    if (line.find("status=0x0000") != std::string::npos) last = line;
  return last.find("ctrls=0x00000000/") != std::string::npos &&
         last.find(",0x00000001/") != std::string::npos;
}

size_t successfulRegistrations(const Daemon& d) {
  size_t n = 0;
  for (const std::string& line : kivtest::storelibCalls(d.dir(), "0.1 register"))
    n += line.find("status=0x0000") != std::string::npos;
  return n;
}

}  // namespace

namespace {

struct ControllerCase {
  const char* what;
  std::string atStart;
  bool registeredAtStart;  // a controller is there to register for at the start
  std::string later;       // the fixture once the daemon runs; empty: none
};

void runControllerCase(const ControllerCase& c) {
  Options options;
  options.refreshSeconds = 1;  // the storage manager finds the new controllers by itself
  options.fixture = c.atStart;
  Daemon d(options);
  ASSERT_TRUE(d.start()) << d.sim().output();
  // The library initialised with what the fixture had at the start, and registered for that.
  ASSERT_TRUE(kivtest::waitFor([&] { return !kivtest::storelibCalls(d.dir(), "0.0 init").empty(); }, 20000))
      << d.output();
  if (!c.later.empty()) {
    if (c.registeredAtStart) {
      ASSERT_TRUE(kivtest::waitFor([&] { return successfulRegistrations(d) >= 1; }, 20000)) << d.output();
    }
    kivtest::writeStorelibFixture(d.dir(), c.later);
  }
  ASSERT_TRUE(kivtest::waitFor([&] { return registeredBoth(d); }, 20000))
      << "no registration names both controllers\n"
      << kivtest::readFile(kivtest::storelibFile(d.dir(), "calls.log")).substr(0, 4000) << d.output();
  ASSERT_TRUE(kivtest::waitFor([&] { return !d.sim().inventories().empty(); }, 20000)) << d.output();
  ASSERT_TRUE(d.waitForwarding()) << d.output();

  const std::string tag = std::string(" (") + c.what + ")";
  for (int ctrl = 0; ctrl < 2; ++ctrl)
    kivtest::injectStorelibEvent(d.dir(), batteryEvent(ctrl, "Controller " + std::to_string(ctrl) + tag));
  // The library delivers in order: once this one is in, everything before it is.
  kivtest::injectStorelibEvent(d.dir(), batteryEvent(0, "marker" + tag));
  ASSERT_TRUE(kivtest::waitFor([&] { return !eventsWithText(d, eventInfo(142, "marker" + tag)).empty(); }, 10000))
      << d.output();
  for (int ctrl = 0; ctrl < 2; ++ctrl) {
    SCOPED_TRACE(ctrl);
    const std::vector<Json::Value> got =
        eventsWithText(d, eventInfo(142, "Controller " + std::to_string(ctrl) + tag));
    ASSERT_EQ(got.size(), 1u) << kivtest::readFile(kivtest::storelibFile(d.dir(), "calls.log")).substr(0, 4000);
    EXPECT_EQ(got[0]["ID"], 1179);
    EXPECT_EQ(got[0]["PhysicalLocation"], kLocation[ctrl]);
    EXPECT_EQ(got[0]["VariableData"]["Data"]["SerialNumber"], kSerial[ctrl]);
  }
  // Every registration but the one in force was withdrawn before the next was made.
  EXPECT_EQ(d.withdrawals() + 1, successfulRegistrations(d));
  EXPECT_EQ(d.stop(), 0) << d.output();
  EXPECT_EQ(d.withdrawals(), successfulRegistrations(d));
}

}  // namespace

// Three ways the controllers come: all at the start; one listed only after the library was
// initialised; none at first and both later. In each, once the daemon has registered for what the
// library lists, one event injected for each controller reaches zvksim exactly once, and one
// registration is in force.
TEST(KivExecutiveMegaRAIDRegistration, EveryControllerGetsItsEventsOnce) {
  const std::string server = kivtest::storelibServerFixture();
  const std::vector<ControllerCase> cases = {
      {"both controllers from the start", server, true, ""},
      {"controller 1 listed after the initialisation", withoutController1(server), true, server},
      {"no controller at the initialisation, both later", "library\n", false, server},
  };
  for (const ControllerCase& c : cases) {
    SCOPED_TRACE(c.what);
    runControllerCase(c);
  }
}

namespace {

// Two controllers of 100 drives each, all online.
constexpr int kDrivesPerController = 100;

std::string manyDrives() {
  std::string text = "library\n"
                     "controller id=0 serial=SKA0000001 pci=0000:3b:00.0\n"
                     "controller id=1 serial=SKB0000002 pci=0000:24:00.0\n";
  char line[256];
  for (int ctrl = 0; ctrl < 2; ++ctrl) {
    for (int i = 0; i < kDrivesPerController; ++i) {
      std::snprintf(line, sizeof line,
                    "drive ctrl=%d id=%d slot=%d state=24 blocks=2344225968 product=ST1200MM0088 "
                    "serial=Z40%d%04dR\n",
                    ctrl, 8 + i, i, ctrl, i);
      text += line;
    }
  }
  return text;
}

std::string driveSerial(int ctrl, int i) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "Z40%d%04dR", ctrl, i);
  return serial;
}

std::string fieldOf(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

// SIGTERM in the middle of a burst of drive failures on distinct drives, each one an event the
// analysis forwards: every event whose callback returned to the library (the library then counts
// it as delivered, and the next start registers from the newest sequence number on) reached zvksim,
// and the daemon reports no event of a controller it had already let go.
TEST(KivExecutiveMegaRAIDRegistration, NoHandedOverEventIsLostAtTheStop) {
  Options options;
  options.fixture = manyDrives();
  Daemon d(options);
  ASSERT_TRUE(d.start()) << d.sim().output();
  ASSERT_TRUE(d.waitReady()) << d.output();
  ASSERT_TRUE(d.waitForwarding()) << d.output();

  // Sequence numbers of our own name each event's drive.
  constexpr unsigned kFirstSeq = 100000;
  std::map<unsigned, std::string> driveOfSeq;
  std::vector<std::string> lines;
  for (int i = 0; i < kDrivesPerController; ++i) {
    for (int ctrl = 0; ctrl < 2; ++ctrl) {
      const unsigned seq = kFirstSeq + static_cast<unsigned>(lines.size());
      driveOfSeq[seq] = driveSerial(ctrl, i);
      lines.push_back("ctrl=" + std::to_string(ctrl) + " code=0x110 locale=0x0002 class=2 argtype=1 pd=" +
                      std::to_string(8 + i) + " slot=" + std::to_string(i) + " seq=" +
                      std::to_string(seq) + " desc=\"Drive failed\"");
    }
  }
  const size_t before = d.storageEvents().size();
  kivtest::injectStorelibEvents(d.dir(), lines);
  ASSERT_TRUE(kivtest::waitFor([&] { return d.storageEvents().size() >= before + 10; }, 20000)) << d.output();
  EXPECT_EQ(d.stop(30000), 0) << d.output();

  std::set<unsigned> returned;
  for (const std::string& line : kivtest::storelibCalls(d.dir(), "event seq=")) {
    const unsigned seq = static_cast<unsigned>(std::strtoul(fieldOf(" " + line, "seq").c_str(), nullptr, 10));
    if (seq >= kFirstSeq && fieldOf(line, "returned") == "0") returned.insert(seq);
  }
  std::set<std::string> failedAtZvk;
  for (const Json::Value& e : d.storageEvents())
    if (e["ID"].asInt() == 538) failedAtZvk.insert(e["VariableData"]["Data"]["SerialNumber"].asString());
  std::printf("%zu of %zu events handed over before the stop, %zu drive failures at zvksim\n",
              returned.size(), lines.size(), failedAtZvk.size());
  ASSERT_LT(returned.size(), lines.size()) << "the stop came after the burst; nothing was tested";
  std::vector<unsigned> lost;
  for (unsigned seq : returned)
    if (failedAtZvk.count(driveOfSeq[seq]) == 0) lost.push_back(seq);
  EXPECT_TRUE(lost.empty()) << lost.size() << " handed-over events lost, the first with seq " << lost[0];
  EXPECT_EQ(failedAtZvk.size(), returned.size());
  EXPECT_EQ(d.output().find("absent in KIV inventory"), std::string::npos) << d.output();
  EXPECT_EQ(d.withdrawals(), 1u);
}
