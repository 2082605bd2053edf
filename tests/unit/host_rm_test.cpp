// Host resource manager: the esxtop memory parser, the memory sample through the esxtop stand-in,
// the host inventory element, the readers' fall-back to the previous copy, the push handshake, the
// refresh loop and the running check. Boot detection has its own file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HostResourceManager.h"
#include "kivConfig.h"
#include "kivJsonAggregator.h"
#include "kivServiceTiming.h"
#include "kivTestHost.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

// The interface list the address scan sees.
std::vector<std::pair<std::string, std::string>> gInterfaces;

// Stands in for getifaddrs. The tail pointer appends each node, so the list keeps the order of
// gInterfaces, and an empty vector gives a null list with status 0. The braces zero each node,
// which ends the list at the last one. Addresses must be dotted IPv4 text.
int fakeGet(struct ifaddrs** out) {
  struct ifaddrs* head = nullptr;
  struct ifaddrs** tail = &head;
  for (const auto& entry : gInterfaces) {
    auto* node = new ifaddrs{};
    node->ifa_name = strdup(entry.first.c_str());
    auto* sa = new sockaddr_in{};
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, entry.second.c_str(), &sa->sin_addr);
    node->ifa_addr = reinterpret_cast<sockaddr*>(sa);
    *tail = node;
    tail = &node->ifa_next;
  }
  *out = head;
  return 0;
}

// Counterpart of fakeGet and valid for its lists only: the name came from strdup and goes to free,
// while node and address came from new. The address is cast back to sockaddr_in, the type it was
// allocated as. The next pointer is read before its node is deleted.
void fakeFree(struct ifaddrs* list) {
  while (list != nullptr) {
    struct ifaddrs* next = list->ifa_next;
    free(list->ifa_name);
    delete reinterpret_cast<sockaddr_in*>(list->ifa_addr);
    delete list;
    list = next;
  }
}

// Shares one scratch root and the manager's static state among the tests of the suite. SetUp
// resets the statics but not the logs, so tests that expect a certain number of log lines compare
// counts from before and after.
class HostRM : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& root = kivtest::processRoot();
    kivtest::useSimBin();
    kivtest::installLocalcliFixtures(root);
    kivtest::installFakeVimCmd(root);
    kivUtils::setInterfaceListSource(fakeGet, fakeFree);
    // The timing is static and set once for the suite, not per test. A test that changes it has to
    // put it back itself, or the tests after it run with its pauses.
    HostResourceManager::Timing fast;
    fast.bootPause = 0;
    fast.refreshPeriod = 1;
    fast.runningPause = 0;
    HostResourceManager::setTiming(fast);
  }
  void SetUp() override {
    kivtest::installEsxtopFixture(root());
    gInterfaces = {{"lo", "127.0.0.1"}, {"vmk0", "10.20.30.40"}, {"vmk1", "192.168.1.7"}};
    // These statics outlive the manager objects of a single test. A leftover stop request would
    // end the next loop before it builds, and a recent lastRefreshTime would make startInventory
    // return at once.
    HostResourceManager::service().clearStop();
    HostResourceManager::refreshCache = true;
    HostResourceManager::lastRefreshTime = 0;
    HostResourceManager::getTotalPhysicalMemoryFailureLogged = false;
    kivJsonAggregator::pushInventory = false;
  }
  static const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }
  static std::string mainLog() { return kivtest::mainLogOf(root()); }
  static std::string debugLog() { return kivtest::debugLogOf(root()); }
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa". The text to look for must not be empty, since that would match at every
  // position.
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// Ends both rows with a line feed. The parser takes the data row to start after a comma followed
// by a line feed, so headers passed here end in a comma; the case without that comma spells out
// its input instead.
std::string csv(const std::string& header, const std::string& data) {
  return header + "\n" + data + "\n";
}

TEST_F(HostRM, EsxtopParserTable) {
  const std::string fixture = kivtest::readFile(kivtest::fixturePath("esxtop/batch.csv"));
  struct Case {
    const char* what;
    std::string input;
    long total;
    long free;
  };
  // Total comes from the Machine MBytes column and free from Free MBytes, both as whole numbers in
  // the unit of the sample. A column or value that can't be used leaves 0 rather than an error, so
  // callers can't tell it from a real 0.
  const std::vector<Case> cases = {
      {"the committed sample", fixture, 262143, 198765},
      {"columns in the other order",
       csv("\"t\",\"\\\\h\\Memory\\Free MBytes\",\"\\\\h\\Memory\\Machine MBytes\",",
           "\"x\",\"7\",\"2048\","),
       2048, 7},
      {"no line feed after a comma: no data row",
       "\"t\",\"\\\\h\\Memory\\Machine MBytes\"\n\"x\",\"4096\"\n", 0, 0},
      {"no memory columns", csv("\"t\",\"\\\\h\\Cpu\\Load\",", "\"x\",\"4096\","), 0, 0},
      {"Kernel Free MBytes is not the free column",
       csv("\"t\",\"\\\\h\\Memory\\Kernel Free MBytes\",", "\"x\",\"4096\","), 0, 0},
      {"unquoted and empty values leave 0",
       csv("\"t\",\"\\\\h\\Memory\\Machine MBytes\",\"\\\\h\\Memory\\Free MBytes\",",
           "\"x\",4096,\"\","),
       0, 0},
      {"a later match replaces an earlier one",
       csv("\"t\",\"A Machine MBytes\",\"B Machine MBytes\",", "\"x\",\"1\",\"2\","), 2, 0},
      {"fractional values read as their integer part",
       csv("\"t\",\"\\\\h\\Memory\\Machine MBytes\",", "\"x\",\"65535.75\","), 65535, 0},
      {"last data field without a comma",
       csv("\"t\",\"\\\\h\\Memory\\Machine MBytes\",", "\"x\",\"3000\""), 3000, 0},
      {"nothing at all", "", 0, 0},
      {"huge value saturates instead of overflowing",
       csv("\"t\",\"\\\\h\\Memory\\Machine MBytes\",", "\"x\",\"99999999999999999999999\","),
       LONG_MAX, 0},
  };
  for (const auto& c : cases) {
    // Both start at -1 so that an expected 0 proves the parser wrote it, even for empty input.
    long total = -1;
    long free = -1;
    HostResourceManager::parseEsxtopMemory(c.input, total, free);
    EXPECT_EQ(total, c.total) << c.what;
    EXPECT_EQ(free, c.free) << c.what;
  }
}

// The sample's megabytes become GiB by division by 1024 with the fraction dropped: 262143 / 1024
// is 255.99 and gives 255, 198765 / 1024 is 194.1 and gives 194. The vector holds total first,
// then free.
TEST_F(HostRM, MemorySampleThroughEsxtopInWholeGiB) {
  HostResourceManager manager;
  size_t before = kivtest::esxtopCalls(root()).size();
  EXPECT_EQ(manager.getTotalPhysicalMemory(), (std::vector<double>{255, 194}));
  auto calls = kivtest::esxtopCalls(root());
  ASSERT_EQ(calls.size(), before + 1);
  // One sample means one esxtop run, in batch mode with a single iteration. The whole argument
  // string is compared, including the blank at its end.
  EXPECT_EQ(calls.back(), "-c " + root().path("/opt/orxkiv/data/esxtopconf") + " -b -n 1 ");

  // The two sides of the first GiB: 1023 MB is cut to 0, 1024 MB gives 1.
  kivtest::setEsxtopSample(root(), csv("\"t\",\"\\\\h\\Memory\\Machine MBytes\",\"\\\\h\\Memory\\Free MBytes\",",
                                       "\"x\",\"1023\",\"1024\","));
  EXPECT_EQ(manager.getTotalPhysicalMemory(), (std::vector<double>{0, 1}));
  // Nothing left behind in the install directory's tmp.
  EXPECT_FALSE(root().exists("/opt/orxkiv/tmp/kiv-mem.txt"));
}

// Failure is an empty vector, not two zeros. The static getTotalPhysicalMemoryFailureLogged keeps
// the second failure out of the log, so two calls add one line.
TEST_F(HostRM, FailingEsxtopGivesNoMemoryAndIsLoggedOnce) {
  HostResourceManager manager;
  kivtest::setEsxtopStatus(root(), 3);
  size_t logged = count(mainLog(), "Error occurred in fetching physical memory information");
  EXPECT_TRUE(manager.getTotalPhysicalMemory().empty());
  EXPECT_TRUE(manager.getTotalPhysicalMemory().empty());
  EXPECT_EQ(count(mainLog(), "Error occurred in fetching physical memory information : exit status 3"),
            logged + 1);
  // A missing configuration file fails the command too.
  kivtest::setEsxtopStatus(root(), 0);
  ::unlink(root().path("/opt/orxkiv/data/esxtopconf").c_str());
  EXPECT_TRUE(manager.getTotalPhysicalMemory().empty());
}

TEST_F(HostRM, BuildMakesTheHostElement) {
  HostResourceManager manager;
  // The entry put in beforehand shows that the call clears the caller's vector even when there is
  // nothing to deliver. Status 0 before the first build means that no build is running, not that
  // there is data.
  std::vector<Json::Value> inventory{Json::Value("stale")};
  EXPECT_EQ(manager.getInventoryJsonObject(inventory), 0);
  EXPECT_TRUE(inventory.empty());

  manager.cacheBuild();
  ASSERT_EQ(manager.getInventoryJsonObject(inventory), 0);
  ASSERT_EQ(inventory.size(), 1u);
  const Json::Value& e = inventory[0];
  // The names are compared as a full list in sorted order, so an additional member fails the test
  // as well as a missing one.
  ASSERT_EQ(e.getMemberNames(), (std::vector<std::string>{"CollectionInfo", "HostOSInfo"}));

  const Json::Value& c = e["CollectionInfo"];
  EXPECT_EQ(c["CollectionType"], "FieldAssist");
  ASSERT_TRUE(c["CollectionFrequencyMin"].isInt());
  EXPECT_EQ(c["CollectionFrequencyMin"].asInt64(),
            kivConfig::getInstance()->getInventoryPushIntervalSettings());
  // Only the start of the time text is compared, because the clock moves on between the build and
  // this line.
  EXPECT_EQ(c["LastCollection"].asString().substr(0, 3), kivUtils().getDateTime().substr(0, 3));

  const Json::Value& h = e["HostOSInfo"];
  EXPECT_EQ(h.getMemberNames(),
            (std::vector<std::string>{"HostName", "IPv4Addresses", "OSDescription",
                                      "OSMemorySummary", "OSName", "OSType", "OSVersion"}));
  // Host name and description are expected from the same uname call on the machine running the
  // test, so they hold on any build host; the OS name and version are fixed expectations.
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(h["HostName"], u.nodename);
  EXPECT_EQ(h["OSName"], "VMwareESXi");
  EXPECT_EQ(h["OSVersion"], "6.7.0");
  EXPECT_EQ(h["OSDescription"].asString(), std::string(u.sysname) + " " + u.nodename + " " +
                                               u.release + " " + u.version + " " + u.machine);
  ASSERT_TRUE(h["OSType"].isInt());
  EXPECT_EQ(h["OSType"].asInt(), 104);
  ASSERT_TRUE(h["OSMemorySummary"]["TotalSystemMemoryGiB"].isNumeric());
  EXPECT_EQ(h["OSMemorySummary"]["TotalSystemMemoryGiB"].asDouble(), 255);
  EXPECT_EQ(h["OSMemorySummary"]["TotalFreeSystemMemoryGiB"].asDouble(), 194);
  // The loopback address is left out as long as another interface has an address, and the others
  // keep their order. The second build below has lo alone and then does report 127.0.0.1.
  Json::Value addresses(Json::arrayValue);
  for (const char* a : {"10.20.30.40", "192.168.1.7"}) {
    Json::Value o;
    o["Address"] = a;
    addresses.append(o);
  }
  EXPECT_EQ(h["IPv4Addresses"], addresses);
  EXPECT_EQ(manager.getHostInventory().size(), 1u);

  // A second build replaces the element: still one.
  gInterfaces = {{"lo", "127.0.0.1"}};
  // With esxtop failing, the build still succeeds and still delivers an element. The empty memory
  // sample turns into 0 for both values; the 255 and 194 of the first build aren't carried over.
  kivtest::setEsxtopStatus(root(), 1);
  manager.cacheBuild();
  ASSERT_EQ(manager.getInventoryJsonObject(inventory), 0);
  ASSERT_EQ(inventory.size(), 1u);
  Json::Value loopback(Json::arrayValue);
  loopback.append(Json::Value(Json::objectValue));
  loopback[0]["Address"] = "127.0.0.1";
  EXPECT_EQ(inventory[0]["HostOSInfo"]["IPv4Addresses"], loopback);
  EXPECT_EQ(inventory[0]["HostOSInfo"]["OSMemorySummary"]["TotalSystemMemoryGiB"].asDouble(), 0);
  EXPECT_EQ(inventory[0]["HostOSInfo"]["OSMemorySummary"]["TotalFreeSystemMemoryGiB"].asDouble(), 0);
}

TEST_F(HostRM, ReadersGetThePreviousCopyWhileABuildRuns) {
  HostResourceManager manager;
  manager.cacheBuild();
  std::vector<Json::Value> current;
  ASSERT_EQ(manager.getInventoryJsonObject(current), 0);
  // The backup step of the next build, then the build holding its lock.
  pthread_mutex_lock(&HostResourceManager::mlock);
  // The test thread holds mlock itself from here on, so a reader that waited for the lock would
  // hang. It has to notice the busy lock, hand out the backup and return 1. getHostInventory has
  // no such fall-back and comes back empty.
  manager.backupInventory();
  std::vector<Json::Value> seen;
  EXPECT_EQ(manager.getInventoryJsonObject(seen), 1);
  EXPECT_EQ(seen, current);
  EXPECT_TRUE(manager.getHostInventory().empty());
  pthread_mutex_unlock(&HostResourceManager::mlock);

  // The lock is free now, so the flag alone must be enough to send readers to the previous copy.
  // It is static and is cleared right after the call, before it can affect other managers.
  HostResourceManager::_cacheBuildInProgress = true;
  EXPECT_EQ(manager.getInventoryJsonObject(seen), 1);
  HostResourceManager::_cacheBuildInProgress = false;
  EXPECT_NE(debugLog().find("Cache build is in progress. Returning previous copy of inventory."),
            std::string::npos);

  // During the first build of a fresh manager the previous copy is empty.
  HostResourceManager fresh;
  pthread_mutex_lock(&HostResourceManager::mlock);
  seen = {Json::Value(1)};
  EXPECT_EQ(fresh.getInventoryJsonObject(seen), 1);
  EXPECT_TRUE(seen.empty());
  pthread_mutex_unlock(&HostResourceManager::mlock);
}

// isInventoryReady also leaves a mark: a "not ready" answer to query 8 makes the next build set
// the aggregator's pushInventory flag. Answers to queries 0 to 7 leave no such mark, so an
// ordinary build stays silent.
TEST_F(HostRM, LateManagerRequestsOnePush) {
  HostResourceManager manager;
  for (int query = 0; query < 8; ++query) EXPECT_FALSE(manager.isInventoryReady(query));
  manager.cacheBuild();
  EXPECT_FALSE(kivJsonAggregator::pushInventory) << "queries 0 to 7 never ask for a push";

  HostResourceManager late;
  EXPECT_FALSE(late.isInventoryReady(8));
  size_t before = count(debugLog(), "hostRM Requesting cache push");
  late.cacheBuild();
  EXPECT_TRUE(late.isInventoryReady(8));
  EXPECT_TRUE(kivJsonAggregator::pushInventory);
  EXPECT_EQ(count(debugLog(), "hostRM Requesting cache push"), before + 1);
  // Cleared by hand so that a second request would show. The following build leaves it false,
  // which means the mark of the late query was used up by the first build.
  kivJsonAggregator::pushInventory = false;
  late.cacheBuild();
  EXPECT_FALSE(kivJsonAggregator::pushInventory) << "one push only";
  EXPECT_NE(mainLog().find("Host cache ready 0"), std::string::npos);
  EXPECT_NE(mainLog().find("Host cache ready 1"), std::string::npos);
}

TEST_F(HostRM, LoopBuildsAtOnceThenEveryPeriodAndStopsPromptly) {
  HostResourceManager manager;
  std::thread loop([&] { manager.init(); });
  // The first build comes at once (no boot pause here), the next after the period.
  auto start = Clock::now();
  std::vector<Json::Value> inventory;
  // Both conditions are needed: before the first build the status is already 0 with an empty
  // vector, and during a build it is 1 with the previous copy.
  while (manager.getInventoryJsonObject(inventory) != 0 || inventory.empty()) {
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each build samples the memory through esxtop, so the recorded calls serve as a build counter.
  // One more call than now means that the periodic refresh has started another build.
  size_t builds = kivtest::esxtopCalls(root()).size();
  while (kivtest::esxtopCalls(root()).size() < builds + 1) {
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto stopAt = Clock::now();
  manager.stopResourceManagerJob();
  loop.join();
  EXPECT_LT(Clock::now() - stopAt, std::chrono::milliseconds(900));
  EXPECT_NE(mainLog().find("Resource manager stop called."), std::string::npos);
  EXPECT_NE(mainLog().find("Signalled for stop."), std::string::npos);

  // A second init finds the manager built and does nothing.
  size_t calls = kivtest::esxtopCalls(root()).size();
  manager.init();
  EXPECT_EQ(kivtest::esxtopCalls(root()).size(), calls);
  EXPECT_NE(debugLog().find("KIV thread for host already active. Cannot spawn another one."),
            std::string::npos);
}

// A loop that slept through its whole period of 60 would miss the 900 ms limit by far, so the stop
// has to wake the wait. The unchanged esxtop count shows that waking up isn't mistaken for the end
// of the period.
TEST_F(HostRM, StopDuringTheWaitEndsWithoutABuild) {
  HostResourceManager::Timing slow = HostResourceManager::timing();
  slow.refreshPeriod = 60;
  HostResourceManager::setTiming(slow);
  // With refreshCache true, as SetUp leaves it, the loop would build at once; false makes it begin
  // with the wait that this test is about.
  HostResourceManager::refreshCache = false;
  HostResourceManager manager;
  size_t calls = kivtest::esxtopCalls(root()).size();
  std::thread loop([&] { manager.startInventory(); });
  // Gives the thread time to get into the wait. Without it the stop could arrive before the loop
  // starts, which is a different path.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stopAt = Clock::now();
  manager.stopResourceManagerJob();
  loop.join();
  EXPECT_LT(Clock::now() - stopAt, std::chrono::milliseconds(900));
  EXPECT_EQ(kivtest::esxtopCalls(root()).size(), calls);
  std::vector<Json::Value> inventory;
  manager.getInventoryJsonObject(inventory);
  EXPECT_TRUE(inventory.empty());
  // The period goes back to the suite's 1, because the next tests use the same static timing.
  slow.refreshPeriod = 1;
  HostResourceManager::setTiming(slow);
}

// The stop request is made before init on the same thread, which gives the order without any
// timing. The request must survive the start of init: boot detection runs once, then init returns
// without a build, and the inventory stays empty and not ready.
TEST_F(HostRM, StopDuringTheBootDetectionEndsBeforeAnyBuild) {
  HostResourceManager manager;
  size_t calls = kivtest::esxtopCalls(root()).size();
  size_t syncs = kivtest::vimCmdCalls(root()).size();
  manager.stopResourceManagerJob();  // arrives while the boot detection runs
  manager.init();
  EXPECT_EQ(kivtest::vimCmdCalls(root()).size(), syncs + 1) << "the boot detection still finishes";
  EXPECT_EQ(kivtest::esxtopCalls(root()).size(), calls);
  std::vector<Json::Value> inventory;
  EXPECT_EQ(manager.getInventoryJsonObject(inventory), 0);
  EXPECT_TRUE(inventory.empty());
  EXPECT_FALSE(manager.isInventoryReady(0));
}

TEST_F(HostRM, RecentRefreshSkipsTheLoop) {
  // The loop is skipped on the strength of this time alone, since refreshCache is still true from
  // SetUp. startInventory runs on the test's own thread and nobody requests a stop, so entering
  // the loop would hang the test instead of just failing it.
  HostResourceManager::lastRefreshTime = static_cast<int64_t>(time(nullptr));
  HostResourceManager manager;
  auto start = Clock::now();
  manager.startInventory();  // returns without entering the loop
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_NE(debugLog().find("cache was recently refreshed. skipping the current refresh cycle"),
            std::string::npos);
}

// A manager without inventory is tried three times, with one log line per try, before the answer
// is false. The suite's runningPause of 0 makes the tries follow each other directly. After one
// build the same check answers true.
TEST_F(HostRM, RunningCheck) {
  HostResourceManager empty;
  size_t before = count(mainLog(), "_cacheBuildInProgress = 0,HostInventory.size() =0,retryCount =");
  EXPECT_FALSE(empty.isRunning());
  const std::string log = mainLog();
  EXPECT_EQ(count(log, "_cacheBuildInProgress = 0,HostInventory.size() =0,retryCount ="), before + 3);
  EXPECT_NE(log.find("retryCount =2"), std::string::npos);

  HostResourceManager built;
  built.cacheBuild();
  EXPECT_TRUE(built.isRunning());
}

// The configured push period is read once per process: each period is tried in a child of its own.
TEST(HostRMChild, DISABLED_CollectionFrequencyOfTheConfiguredPeriod) {
  // The variable is set by the parent test, which also prepares the scratch root; without it there
  // is no expectation to compare with, so the test skips. It uses no fixture class, hence the
  // useSimBin call of its own.
  const char* expected = std::getenv("KIV_TEST_EXPECTED_MINUTES");
  if (expected == nullptr) GTEST_SKIP();
  kivtest::useSimBin();
  HostResourceManager manager;
  manager.cacheBuild();
  std::vector<Json::Value> inventory;
  ASSERT_EQ(manager.getInventoryJsonObject(inventory), 0);
  ASSERT_EQ(inventory.size(), 1u);
  const Json::Value& minutes = inventory[0]["CollectionInfo"]["CollectionFrequencyMin"];
  // isInt holds only for values that fit 32 bits, so a field written as a larger number fails here
  // before the values are compared.
  ASSERT_TRUE(minutes.isInt());
  EXPECT_EQ(minutes.asInt64(), std::atoll(expected));
}

// A period beyond the 32-bit field saturates there instead of wrapping into a negative number.
TEST(HostRMPeriod, CollectionFrequencySaturates) {
  // 2147483647 is the largest 32-bit value and passes unchanged; one more is already held at that
  // limit. Cut to 32 bits, 3000000000 would turn into -1294967296. The last row is the largest
  // signed 64-bit number.
  const struct {
    const char* configured;
    const char* expected;
  } cases[] = {
      {"60", "60"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483647"},
      {"3000000000", "2147483647"},
      {"9223372036854775807", "2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    kivtest::ScratchRoot root;
    // Each period gets its own root and configuration file, written before the child starts
    // because the child reads the setting just once. The log path also points into that root.
    root.write("/opt/orxkiv/vital/kiv.conf",
               std::string("{\"KIVLogLocation\": \"") + root.dir() +
                   "/log/kiv.log\", \"LoggingLevel\": \"Info\", \"PushInventoryFrequencyInMinutes\": " +
                   c.configured + "}");
    kivtest::installLocalcliFixtures(root);
    kivtest::installEsxtopFixture(root);
    const kivtest::RunResult r =
        kivtest::runSelf("HostRMChild.DISABLED_CollectionFrequencyOfTheConfiguredPeriod",
                         {std::string("KIV_TEST_EXPECTED_MINUTES=") + c.expected});
    EXPECT_EQ(r.status, 0) << r.output;
    // Exit status 0 isn't enough: a child whose test was skipped, or whose filter matched nothing,
    // also ends with 0 but doesn't report one passed test.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  }
}

// The managers' stop ends a running check in its pause: a client's test event waiting for it does
// not hold the daemon's stop for the check's retries.
TEST_F(HostRM, RunningCheckEndsAtTheManagersStop) {
  const HostResourceManager::Timing saved = HostResourceManager::timing();
  HostResourceManager::Timing slow = saved;
  // A pause this long between tries makes the difference visible: the check can finish within the
  // two seconds below only if the announced stop cuts the pause short.
  slow.runningPause = 5;
  HostResourceManager::setTiming(slow);
  HostResourceManager empty;
  bool running = true;
  const auto start = Clock::now();
  std::thread check([&] { running = empty.isRunning(); });
  // Lets the check reach its first pause, so that the announcement has to interrupt a wait already
  // under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kivtiming::announceManagersStop();
  check.join();
  EXPECT_FALSE(running);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Announced: no check pauses any more.
  const auto again = Clock::now();
  EXPECT_FALSE(empty.isRunning());
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(500));
  // The announcement applies to the whole process, not to this manager. Left in place, it would
  // take the pauses out of the running checks in later tests.
  kivtiming::clearManagersStop();
  HostResourceManager::setTiming(saved);
}

// Each call uses a new temporary factory, yet the pointers are equal, so the manager for type 1
// lives outside the factory. Callers share it and must not delete it.
TEST_F(HostRM, FactoryHoldsTheProcessWideManager) {
  EXPECT_EQ(kivFactory().createInstance(1), HostResourceManager::getInstance());
  EXPECT_EQ(kivFactory().createInstance(1), kivFactory().createInstance(1));
}

}  // namespace
