// The storage library binding's states: no library, no entry point, each initialise failure, the
// simulation flag, an empty controller list, a bound library and a controller whose information
// cannot be read. The binding is made once per process, so each row runs the same child scenario
// (kivtest::runSelf) with its own build of the stand-in on the library path and its own fixture,
// and the parent checks what the child reported, logged and sent to the library.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kivPath.h"
#include "kivStoreLibInterface.h"
#include "kivTestDaemon.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"

namespace {

constexpr const char* kChildEnv = "KIV_STORELIB_CHILD=1";
// Only the presence of the variable counts, not its value; the name must stay the same as in
// kChildEnv.
bool isChild() { return std::getenv("KIV_STORELIB_CHILD") != nullptr; }

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Must equal the logged message word for word, because the rows count its occurrences in the main
// log.
const char* kLoadFailed =
    "Failed to load library for monitoring MegaRAID devices. If you need KIV to monitor this class "
    "of devices, then kindly remove and install storelib package and restart kiv.service.";
// The binding joins these ids with the device first: device 0x005d and vendor 0x1000 become
// chipset 0x005d1000, and 0x9361 with 0x1000 becomes board 0x93611000. The closing newline lets
// rows append further fixture lines.
const char* kOneController =
    "controller id=0 serial=SK81920345 vendor=0x1000 device=0x005d subvendor=0x1000 "
    "subdevice=0x9361 firmware=4.680.00-8527 pci=0000:3b:00.0\n";

// What the child saw: three binding calls, the binding's flags, the SIGCHLD disposition, and the
// controllers of a full cache build.
std::string summaryPath() { return kivpath::rooted("/summary.txt"); }

}  // namespace

// The scenario run in the child process. DISABLED_ keeps it out of ordinary runs and the
// environment check skips it when disabled tests are run by hand. It judges almost nothing itself;
// it writes what it saw to the summary file for the parent to compare.
TEST(StoreLibBindingChild, DISABLED_Bind) {
  if (!isChild()) GTEST_SKIP();
  kivStoreLibInterface* sl = kivStoreLibInterface::getInstance();
  ASSERT_EQ(sl, kivStoreLibInterface::getInstance());
  // Three calls, because the answer may change after the first: with an empty controller list it
  // is 0 and then 1, and a failed start must not be tried again.
  uint32_t first = sl->kivStoreInit();
  uint32_t second = sl->kivStoreInit();
  uint32_t third = sl->kivStoreInit();
  struct sigaction current;
  // A null new action makes this a pure query, so reading the disposition does not change it.
  sigaction(SIGCHLD, nullptr, &current);
  const char* sigchld = current.sa_handler == &kivStoreLibInterface::sighdlr ? "handler"
                        : current.sa_handler == SIG_DFL                      ? "default"
                                                                             : "other";
  // Has to come before the collection is read, as this call fills it; if initialisation failed,
  // the build is cancelled and the collection stays empty.
  sl->cacheBuild("All");
  std::vector<CTRL_INFO> controllers = sl->getControllerCollection();
  FILE* out = std::fopen(summaryPath().c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fprintf(out, "init=%u,%u,%u present=%u noretry=%d initialised=%u sigchld=%s controllers=%zu\n",
               first, second, third, kivStoreLibInterface::libMRPresent.load(),
               kivStoreLibInterface::doNotRetryLibLoad ? 1 : 0,
               kivStoreLibInterface::initializeMRsuccessful.load(), sigchld, controllers.size());
  for (const CTRL_INFO& c : controllers)
    std::fprintf(out, "ctrl id=%u serial=%s fw=%s chipset=0x%08x board=0x%08x pci=%s iface=%s\n",
                 c.controllerId, c.serialNumber.c_str(), c.firmwareVersion.c_str(), c.chipsetID,
                 c.boardID, c.pciLocation.c_str(), c.interfaceType.c_str());
  // Closing flushes the text to disk before the process ends and the parent reads it.
  std::fclose(out);
}

namespace {

// A count of 0 states that the text must be absent.
struct LogCount {
  const char* text;
  size_t count;
};

struct BindingCase {
  const char* name;
  const char* variant;  // stand-in build on the library path; "" for none
  std::string fixture;
  std::string summary;              // the child's summary, first line and controller lines
  std::vector<LogCount> mainLines;  // main log
  std::vector<LogCount> debugLines;
  // Tells a start that failed inside the library, which sent one command, from one that never got
  // that far, which sent none.
  size_t initCommands;  // initialise commands the library received
};

std::vector<BindingCase> bindingCases() {
  const std::string controller = kOneController;
  // Builds a row for a library that loads but refuses to initialise with the given status. All
  // three calls answer 0, yet one command is expected, so the failure is remembered.
  auto initFailure = [&](const char* name, const char* status, const char* debugText) {
    BindingCase row{name, "storelib", std::string("fail init status=") + status + "\n" + controller,
                    "init=0,0,0 present=1 noretry=0 initialised=0 sigchld=handler controllers=0\n",
                    {{"InitLib failed for MegaRAID SAS Controller!!", 1}},
                    {{"MR library was not initialized hence cancelling cache build", 1}},
                    1};
    // Without a message of its own, a status must leave no InitializeLibraryMR line in the debug
    // log at all.
    if (debugText != nullptr)
      row.debugLines.push_back({debugText, 1});
    else
      row.debugLines.push_back({"InitializeLibraryMR", 0});
    return row;
  };
  // The two load failures differ in retrying: a missing library sets noretry and is logged once,
  // while a missing entry point is tried again at each of the three calls. When controller
  // information cannot be read, the controller stays in the list with empty text and zero ids.
  return {
      {"no library", "", controller,
       "init=0,0,0 present=0 noretry=1 initialised=0 sigchld=handler controllers=0\n",
       {{kLoadFailed, 1}},
       {{"Error occurred while loading MegaRAID lib dlerror = ", 1},
        {"MR library was not initialized hence cancelling cache build", 1}},
       0},
      {"no entry point", "storelib-noentry", controller,
       "init=0,0,0 present=1 noretry=0 initialised=0 sigchld=default controllers=0\n",
       {{kLoadFailed, 0}},
       {{"Library loaded for MegaRAID SAS Controller.", 3},
        {"Unable to get Entry Point function address Exiting.", 3},
        {"Initializing library for MegaRAID SAS Controller...", 0}},
       0},
      initFailure("init failed", "0x8002", "InitializeLibraryMR failed _FAILED"),
      initFailure("init not present", "0x802c", "InitializeLibraryMR failed _NOT_PRESENT"),
      initFailure("init no sysfs", "0x801e", "InitializeLibraryMR failed:LIBSYSFS_NOT_PRESENT"),
      initFailure("init access level", "0x802b",
                  "User Access level incorrect, administrator privilege required"),
      initFailure("init other status", "0x8009", nullptr),
      {"simulation flag", "storelib", "library simulation=1\n" + controller,
       "init=1,1,1 present=1 noretry=0 initialised=1 sigchld=handler controllers=1\n"
       "ctrl id=0 serial=SK81920345 fw=4.680.00-8527 chipset=0x005d1000 board=0x93611000 "
       "pci=0000:3b:00.0 iface=SAS/SATA\n",
       {{"MegaRAID SAS Controller is running under Simulation Mode.", 1}},
       {{"Initializing library for MegaRAID SAS Controller...", 1},
        {"InitializeLibraryMR successful", 1}},
       1},
      {"empty list", "storelib", "library\n",
       "init=0,1,1 present=1 noretry=0 initialised=1 sigchld=handler controllers=0\n",
       {{"No LSI MR controllers found", 1}, {"Simulation Mode", 0}},
       {{"InitializeLibraryMR successful", 1}, {"Total controllers found: 0", 1}},
       1},
      {"bound", "storelib", controller,
       "init=1,1,1 present=1 noretry=0 initialised=1 sigchld=handler controllers=1\n"
       "ctrl id=0 serial=SK81920345 fw=4.680.00-8527 chipset=0x005d1000 board=0x93611000 "
       "pci=0000:3b:00.0 iface=SAS/SATA\n",
       {{"No LSI MR controllers found", 0}, {"InitLib failed", 0}},
       {{"Library loaded for MegaRAID SAS Controller.", 1}, {"Total controllers found: 1", 1}},
       1},
      {"controller information fails", "storelib", controller + "fail ctrl-info status=0x800a\n",
       "init=1,1,1 present=1 noretry=0 initialised=1 sigchld=handler controllers=1\n"
       "ctrl id=0 serial=SK81920345 fw= chipset=0x00000000 board=0x00000000 pci= iface=SAS/SATA\n",
       {{"Skipping the controller", 0}},
       {{"Total controllers found: 1", 1}},
       1},
  };
}

}  // namespace

TEST(StoreLibBinding, StatesTable) {
  for (const BindingCase& row : bindingCases()) {
    SCOPED_TRACE(row.name);
    // A new root per row keeps summary, logs and recorded library calls of one child apart from
    // the next.
    kivtest::ScratchRoot root;
    kivtest::writeFileLogConfig(root);
    kivtest::writeStorelibFixture(root.dir(), row.fixture);
    // The empty search path is set explicitly, so a path inherited from the surrounding shell
    // cannot supply a library to the row that needs none.
    std::string libraryPath = *row.variant ? kivtest::storelibLibraryPath(row.variant)
                                           : std::string("LD_LIBRARY_PATH=");
    kivtest::RunResult r =
        kivtest::runSelf("StoreLibBindingChild.DISABLED_Bind", {libraryPath, kChildEnv});
    ASSERT_EQ(r.status, 0) << r.output;
    // An exit status of 0 is not enough, because a run that skips the test or finds none also ends
    // with 0.
    ASSERT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    EXPECT_EQ(root.read("/summary.txt"), row.summary);
    std::string mainLog = kivtest::mainLogOf(root);
    std::string debugLog = kivtest::debugLogOf(root);
    for (const LogCount& line : row.mainLines)
      EXPECT_EQ(countOf(mainLog, line.text), line.count) << line.text << "\n" << mainLog;
    for (const LogCount& line : row.debugLines)
      EXPECT_EQ(countOf(debugLog, line.text), line.count) << line.text << "\n" << debugLog;
    // Every later binding call is answered without the library: the initialise command is sent
    // once at most, also after it failed.
    EXPECT_EQ(kivtest::storelibCalls(root.dir(), "0.0 init").size(), row.initCommands);
  }
}

// The scratch root of sim/layout-root.sh puts the stand-in on the library search path.
TEST(StoreLibBinding, FoundThroughTheLayoutRoot) {
  kivtest::ScratchRoot root;
  std::vector<std::string> env = kivtest::layOutServerRoot(
      root, {"--storelib", kivtest::fixturePath("storelib/server.txt")});
  // Without this variable the child would skip its scenario, still exit with 0 and leave no
  // summary.
  env.push_back(kChildEnv);
  kivtest::RunResult r = kivtest::runSelf("StoreLibBindingChild.DISABLED_Bind", env);
  ASSERT_EQ(r.status, 0) << r.output;
  // The root is new, so a matching summary also proves that the child ran. Two controllers in id
  // order show that each gets its own board id and PCI address while sharing one chipset.
  EXPECT_EQ(root.read("/summary.txt"),
            "init=1,1,1 present=1 noretry=0 initialised=1 sigchld=handler controllers=2\n"
            "ctrl id=0 serial=SK00417K31 fw=4.680.00-8527 chipset=0x005d1000 board=0x30201000 "
            "pci=0000:3b:00.0 iface=SAS/SATA\n"
            "ctrl id=1 serial=SV92514810 fw=4.740.00-8452 chipset=0x005d1000 board=0x93631000 "
            "pci=0000:24:00.0 iface=SAS/SATA\n");
}
