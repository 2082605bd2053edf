// The physical-location factory: one interface per process, chosen from the platform family, with
// the mock when the family is unknown or its library cannot be used. Each scenario runs in a child
// process (the choice is made once per process) with the stand-in libraries of sim/physloc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "kivJQPhysLocInterface.h"
#include "kivPhysLocInterface.h"
#include "kivWUTAPhysLocInterface.h"
#include "physloc_test_util.h"

using namespace physloctest;

namespace {

using kivtest::writeFileLogConfig;
using kivtest::mainLogOf;
using kivtest::debugLogOf;

const std::string NONE = "FFFFFFFFFFFFFFFF";
const char* kUnknownWarning =
    "Unable to determine platform type [%s]. Physical location will be reported by KIV as "
    "FFFFFFFFFFFFFFFF for all FRUs.";
const char* kFallbackWarning =
    "PL_FACT: Physical location will be reported by KIV as FFFFFFFFFFFFFFFF for all FRUs.";

std::string unknownWarning(const std::string& family) {
  char text[512];
  std::snprintf(text, sizeof text, kUnknownWarning, family.c_str());
  return text;
}

void expectMock(kivPhysLocInterface* pl) {
  ASSERT_EQ(pl, kivMockPhysLocInterface::getInstance());
  EXPECT_EQ(pl->getPhysLocLibraryName(), "Mock-PL library");
  EXPECT_EQ(pl->getPhysLocForIOSlot("0000:3b:00.0"), NONE);
  EXPECT_EQ(pl->getPhysLocForNetworkAdapter("0000:3b:00.0"), NONE);
  EXPECT_EQ(pl->getPhysLocForChassisDriveSlot("0000:3b:00.0", 1), NONE);
  EXPECT_EQ(pl->getPhysLocForExternalDrive("0000:3b:00.0"), NONE);
  EXPECT_EQ(pl->getPhysLocForChassisStorageBackplane("0000:3b:00.0", 1), NONE);
  EXPECT_EQ(pl->getPCIeSlotForIOSlot("0000:3b:00.0"), "0");
  EXPECT_EQ(pl->checkIfPCICardIsOnBoard("0000:3b:00.0"), -4);
  EXPECT_EQ(pl->checkPCIDevicesLocatedInSameChassis("0000:3b:00.0", "0000:3b:00.0"), -3);
  EXPECT_TRUE(pl->Initialize());
}

// Child: the family comes from KIV_TEST_FAMILY; asks several times and checks the kind of answer
// named by KIV_TEST_EXPECT (mock, jq, wuta).
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TEST(PhysLocFactoryChild, DISABLED_Choose) {
  if (!isChild()) GTEST_SKIP();
  setFamily(env("KIV_TEST_FAMILY"));
  setGeoIDs({{"0000:3b:00.0", env("KIV_TEST_GEOID")}});
  kivPhysLocInterface* first = kivPhysLocFactory::getPhysLocInterface();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kivPhysLocFactory::getPhysLocInterface(), first);
  std::string expect = env("KIV_TEST_EXPECT");
  if (expect == "mock") {
    expectMock(first);
  } else if (expect == "jq") {
    ASSERT_EQ(first, kivJQPhysLocInterface::getInstance());
    EXPECT_EQ(first->getPhysLocForIOSlot("0000:3b:00.0"), "0301020304EE0902");
  } else {
    ASSERT_EQ(first, kivWUTAPhysLocInterface::getInstance());
    EXPECT_EQ(first->getPhysLocForIOSlot("0000:3b:00.0"), "030102EE03EE0802");
  }
}

struct FactoryCase {
  std::string family;
  std::string variant;  // build of the stand-in on LD_LIBRARY_PATH, empty for none
  std::string expect;
  std::vector<std::string> logHas;      // in the main log, once each
  std::vector<std::string> logHasNot;
};

TEST(PhysLocFactory, ChoiceByFamilyAndLibrary) {
  const std::string jq = "1590PID09090001";
  const std::vector<FactoryCase> cases = {
      {jq, "physloc", "jq", {}, {"PL_FACT"}},
      {"1590PID08080101", "physloc", "wuta", {}, {"PL_FACT"}},
      {"1590PID08080102", "physloc", "wuta", {}, {"PL_FACT"}},
      {"", "physloc", "mock", {unknownWarning("")}, {}},
      {"1590PID09090001 ", "physloc", "mock", {unknownWarning("1590PID09090001 ")}, {}},
      {"1590pid09090001", "physloc", "mock", {unknownWarning("1590pid09090001")}, {}},
      {"1590PID08080103", "physloc", "mock", {unknownWarning("1590PID08080103")}, {}},
      // The library of the family is missing.
      {jq, "", "mock",
       {"JQPL_INTF: Failed to load physical location library [libpl0909.so]: (libpl0909.so",
        kFallbackWarning},
       {"PL_INTF: Failed to find"}},
      {"1590PID08080102", "", "mock",
       {"WUTAPL_INTF: Failed to load physical location library [libpl0808.so]", kFallbackWarning},
       {}},
      // The library lacks an entry point.
      {jq, "physloc-noencode", "mock",
       {"PL_INTF: Failed to find address of symbol [physloc_encode]", kFallbackWarning},
       {"physloc_init_data"}},
      {"1590PID08080101", "physloc-noinit", "mock",
       {"PL_INTF: Failed to find address of symbol [physloc_init_data]", kFallbackWarning},
       {"[physloc_encode]"}},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE("family [" + c.family + "], library " + c.variant);
    kivtest::ScratchRoot root;
    writeFileLogConfig(root);
    std::vector<std::string> env = {kChildEnv, "KIV_TEST_FAMILY=" + c.family,
                                    "KIV_TEST_EXPECT=" + c.expect,
                                    "KIV_TEST_GEOID=" + std::string(c.expect == "wuta"
                                                                        ? "r001i02s03"
                                                                        : "r001u02p3i04")};
    env.push_back(c.variant.empty() ? "LD_LIBRARY_PATH=" + root.dir() : libraryPath(c.variant));
    expectChildPassed(kivtest::runSelf("PhysLocFactoryChild.DISABLED_Choose", env));
    std::string log = mainLogOf(root);
    for (const std::string& line : c.logHas) EXPECT_EQ(countOf(log, line), 1u) << line << "\n" << log;
    for (const std::string& line : c.logHasNot) EXPECT_EQ(countOf(log, line), 0u) << line << "\n" << log;
    // Only one of the two factory warnings, at most once.
    EXPECT_LE(countOf(log, "PL_FACT"), 1u) << log;
  }
}

// Many threads ask for the first interface at once: one object, the library loaded once.
TEST(PhysLocFactoryChild, DISABLED_ConcurrentFirstCalls) {
  if (!isChild()) GTEST_SKIP();
  setFamily("1590PID09090001");
  setGeoIDs({{"0000:3b:00.0", "r001u02p3i04"}});
  constexpr int kThreads = 32;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<kivPhysLocInterface*> got(kThreads, nullptr);
  std::vector<std::string> codes(kThreads);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      got[i] = kivPhysLocFactory::getPhysLocInterface();
      codes[i] = got[i]->getPhysLocForIOSlot("0000:3b:00.0");
    });
  while (ready.load() < kThreads) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], kivJQPhysLocInterface::getInstance());
    EXPECT_EQ(codes[i], "0301020304EE0902");
  }
}

TEST(PhysLocFactory, ConcurrentFirstCallsGetOneInterfaceInitialisedOnce) {
  kivtest::ScratchRoot root;
  writeFileLogConfig(root);
  expectChildPassed(kivtest::runSelf("PhysLocFactoryChild.DISABLED_ConcurrentFirstCalls",
                                     {kChildEnv, libraryPath("physloc")}));
  EXPECT_EQ(countOf(debugLogOf(root), "Successfully loaded physical location library."), 1u)
      << debugLogOf(root);
}

// factoryLock is taken before the implementation's interfaceLock: while the test holds the JQ
// class's lock, the factory thread waits inside the choice with factoryLock held.
TEST(PhysLocFactoryChild, DISABLED_LockOrder) {
  if (!isChild()) GTEST_SKIP();
  setFamily("1590PID09090001");
  kivJQPhysLocInterface::getInstance();  // the instance exists; Initialize will need the lock
  std::unique_lock<std::mutex> classLock(kivJQPhysLocInterface::interfaceLock);
  kivPhysLocInterface* got = nullptr;
  std::thread asker([&] { got = kivPhysLocFactory::getPhysLocInterface(); });
  bool factoryHeld = false;
  for (int i = 0; i < 2000 && !factoryHeld; ++i) {
    if (kivPhysLocFactory::factoryLock.try_lock())
      kivPhysLocFactory::factoryLock.unlock();
    else
      factoryHeld = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(factoryHeld);
  EXPECT_EQ(kivPhysLocFactory::pllInterface.load(), nullptr);  // not published before it is final
  classLock.unlock();
  asker.join();
  EXPECT_EQ(got, kivJQPhysLocInterface::getInstance());
}

TEST(PhysLocFactory, FactoryLockBeforeInterfaceLock) {
  kivtest::ScratchRoot root;
  writeFileLogConfig(root);
  expectChildPassed(kivtest::runSelf("PhysLocFactoryChild.DISABLED_LockOrder",
                                     {kChildEnv, libraryPath("physloc")}));
}
