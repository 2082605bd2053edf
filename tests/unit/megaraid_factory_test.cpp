// The MegaRAID controller factory over the storage library stand-in: the controllers a pass creates,
// keeps, adds and removes by serial number, their references, the push requests, the event
// registration that the first controller makes and the last one withdraws (with no lock held that a
// running callback may wait for), a library that cannot be initialised, and the product's registry.
// The library is bound once per process, so each scenario runs in a child of this test binary
// (kivtest::runSelf) on a JQ server root that the parent laid out, with its own fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SASResourceManager.h"
#include "kivMegaRAIDController.h"
#include "kivMegaRAIDControllerFactory.h"
#include "kivPath.h"
#include "kivStorageModels.h"
#include "kivTestDaemon.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"

namespace {

constexpr const char* kChildEnv = "KIV_MEGARAID_CHILD=1";

std::string controllerLine(int id, const std::string& serial) {
  return "controller id=" + std::to_string(id) + " serial=" + serial + " pci=0000:3b:00." +
         std::to_string(id) + "\n";
}

// Parent side: lays out the root, installs the fixture and runs the scenario's child. Without the
// library the stand-in's directory is left off the library path.
void runScenario(const std::string& name, const std::string& fixture, bool withLibrary = true) {
  kivtest::ScratchRoot root;
  std::vector<std::string> env = kivtest::layOutServerRoot(root, {"--record", "none"});
  if (!withLibrary)
    for (std::string& entry : env)
      if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0) entry = "LD_LIBRARY_PATH=" + kivtest::libPath("physloc");
  kivtest::writeStorelibFixture(root.dir(), fixture);
  env.push_back(kChildEnv);
  kivtest::RunResult r = kivtest::runSelf("MegaRAIDFactoryChild.DISABLED_" + name, env, 120);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Stands in for the library's event registration. At withdrawal it checks, from other threads as a
// running callback would, that neither the factory's list nor the watched controller is locked, and
// how many controllers a callback would find listed.
class FakeRegistration final : public IkivMegaRAIDEventRegistration {
 public:
  bool registerForEvents() override {
    ++registrations;
    return accept;
  }
  uint32_t unregisterForEvents() override {
    ++unregistrations;
    auto found = std::make_shared<std::atomic<size_t>>(0);
    factoryFree = reachable([found] {
      std::vector<IkivStorageController*> listed;
      kivMegaRAIDControllerFactory::getInstance()->getControllers(listed);
      found->store(listed.size());
      for (IkivStorageController* c : listed) kivControllerRelease(c);
    });
    listedAtWithdrawal = found->load();
    if (watched != nullptr) {
      kivMegaRAIDController* c = watched;
      controllerFree = reachable([c] { c->getInventory(); });
    }
    return 0;
  }
  bool namesCurrentControllers() override {
    ++listChecks;
    return current;
  }

  int registrations = 0;
  int unregistrations = 0;
  int listChecks = 0;
  bool accept = true;
  bool current = false;  // the library's list is the registered one
  bool factoryFree = false;
  bool controllerFree = false;
  size_t listedAtWithdrawal = 0;
  kivMegaRAIDController* watched = nullptr;  // the test holds a reference on it meanwhile
  std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);

 private:
  // Whether `call` completes on another thread within two seconds. The thread is left to finish on
  // its own, so a lock held by the caller only fails the check instead of hanging the test.
  template <typename F>
  bool reachable(F call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto left = pending;
    ++*left;
    std::thread([call, done, left] {
      call();
      done->store(true);
      --*left;
    }).detach();
    for (int i = 0; i < 200 && !done->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done->load();
  }
};

// The controllers of one pass, with the references the pass handed out, released at scope end.
struct Pass {
  Pass() = default;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() {
    for (IkivStorageController* c : list) kivControllerRelease(c);
  }
  size_t size() const { return list.size(); }
  kivMegaRAIDController* operator[](size_t i) const {
    return static_cast<kivMegaRAIDController*>(list[i]);
  }
  std::vector<std::string> serials() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back((*this)[i]->getDeviceName());
    return out;
  }

  int result = 0;
  std::vector<IkivStorageController*> list;
};

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

using Strings = std::vector<std::string>;

class MegaRAIDFactoryChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIV_MEGARAID_CHILD") == nullptr) GTEST_SKIP();
    root_ = kivpath::root();
    factory = kivMegaRAIDControllerFactory::getInstance();
    kivMegaRAIDController::setEventRegistration(&registration);
  }
  void TearDown() override {
    if (factory == nullptr) return;
    // As the storage manager's stop does: the controllers a scenario leaves are released, not left
    // behind the factory when the process ends.
    factory->shutdownFactory();
    for (int i = 0; i < 300 && *registration.pending > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kivMegaRAIDController::setEventRegistration(nullptr);
  }
  void setFixture(const std::string& text) { kivtest::writeStorelibFixture(root_, text); }
  std::string debugLog() { return kivtest::readFile(root_ + "/log/kivdebug.log"); }

  // A discovery pass; with `collect`, every controller then discovers its inventory and enables
  // events, as the storage manager's build does.
  void discover(Pass& pass, bool collect = true) {
    pass.result = factory->discoverControllers(pass.list);
    if (!collect) return;
    for (size_t i = 0; i < pass.size(); ++i) {
      kivStorageControllerInfo record;
      if (pass[i]->discoverInventory(record) < 0) continue;
      pass[i]->enableEvents();
    }
  }
  bool takePushRequest() {
    bool requested = SASResourceManager::sendInventoryToZVK;
    SASResourceManager::sendInventoryToZVK = false;
    return requested;
  }

  std::string root_;
  kivMegaRAIDControllerFactory* factory = nullptr;
  FakeRegistration registration;
};

}  // namespace

#define MEGARAID_SCENARIO(name, fixture, ...)                                 \
  TEST(MegaRAIDFactory, name) { runScenario(#name, fixture, ##__VA_ARGS__); } \
  TEST_F(MegaRAIDFactoryChild, DISABLED_##name)

// ---- Passes: created, kept, added, removed, all gone, back again ----

MEGARAID_SCENARIO(ControllersAcrossPasses,
                  "library\n" + controllerLine(0, "SKA0000001") + controllerLine(1, "SKB0000002")) {
  const std::string two = "library\n" + controllerLine(0, "SKA0000001") + controllerLine(1, "SKB0000002");
  kivMegaRAIDController* a = nullptr;
  kivMegaRAIDController* b = nullptr;
  {
    Pass first;
    discover(first);
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(first.serials(), (Strings{"SKA0000001", "SKB0000002"}));
    a = first[0];
    b = first[1];
    EXPECT_EQ(a->getControllerId(), 0u);
    EXPECT_EQ(b->getControllerId(), 1u);
    EXPECT_EQ(a->refCount.load(), 2);  // the list's and this pass's
    EXPECT_EQ(a->getFamilyFlags(), KIV_STORAGE_FAMILY_MEGARAID);
    EXPECT_TRUE(takePushRequest());  // new controllers
    EXPECT_EQ(countOf(debugLog(), "First inventory build"), 1u);
    // Only the MegaRAID family without a mask.
    std::vector<IkivStorageController*> listed;
    factory->getControllers(listed);
    EXPECT_EQ(listed.size(), 2u);
    for (IkivStorageController* c : listed) kivControllerRelease(c);
  }
  EXPECT_EQ(a->refCount.load(), 1);
  EXPECT_EQ(kivMegaRAIDController::getTotalControllers(), 2);

  {
    Pass same;
    discover(same);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0], a);
    EXPECT_EQ(same[1], b);
    EXPECT_TRUE(a->getDeviceDetected() && b->getDeviceDetected());
    EXPECT_FALSE(takePushRequest());
    EXPECT_EQ(countOf(debugLog(), "First inventory build"), 1u);
    EXPECT_EQ(countOf(debugLog(), "Controller instance exists in inventory."), 2u);
  }

  // A new serial number is appended; one that the library no longer reports is removed in the
  // very pass that reads the library without it.
  setFixture(two + controllerLine(2, "SKC0000003"));
  kivMegaRAIDController* c = nullptr;
  {
    Pass added;
    discover(added);
    ASSERT_EQ(added.serials(), (Strings{"SKA0000001", "SKB0000002", "SKC0000003"}));
    c = added[2];
    EXPECT_TRUE(takePushRequest());
    kivControllerAddReference(b);  // an earlier pass's holder still has B
  }
  setFixture("library\n" + controllerLine(0, "SKA0000001") + controllerLine(2, "SKC0000003"));
  {
    Pass removed;
    discover(removed);
    EXPECT_EQ(removed.serials(), (Strings{"SKA0000001", "SKC0000003"}));
    EXPECT_TRUE(takePushRequest());
    EXPECT_TRUE(b->removePending.load());
    EXPECT_EQ(b->refCount.load(), 1);  // only the earlier holder's is left
    EXPECT_EQ(kivMegaRAIDController::getTotalControllers(), 2);
  }
  kivControllerRelease(b);  // deletes it

  // All gone: the pass succeeds with no controller; records again start a first build again.
  setFixture("library\n");
  {
    Pass none;
    discover(none);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(takePushRequest());
    EXPECT_EQ(kivMegaRAIDController::getTotalControllers(), 0);
  }
  setFixture(two);
  {
    Pass back;
    discover(back);
    EXPECT_EQ(back.serials(), (Strings{"SKA0000001", "SKB0000002"}));
    EXPECT_NE(back[0], a);  // a new object for the serial number that came back
    EXPECT_EQ(countOf(debugLog(), "First inventory build"), 2u);
  }
  (void)c;
}

// ---- The event registration ----

MEGARAID_SCENARIO(OneRegistrationWithdrawnByTheLastRemoval,
                  "library\n" + controllerLine(0, "SKA0000001") + controllerLine(1, "SKB0000002")) {
  {
    Pass first;
    discover(first);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(registration.registrations, 1);  // the first enableEvents; the second finds it made
    EXPECT_TRUE(first[0]->isEventsEnabled() && first[1]->isEventsEnabled());
    // Ports and drives come from events: the drive synchronisation raises none for these.
    EXPECT_TRUE(kivMegaRAIDController::getEventRegistered());
  }

  // A pass that changes nothing leaves the registration alone.
  {
    Pass same;
    discover(same);
    EXPECT_EQ(registration.listChecks, 0);
    EXPECT_EQ(registration.registrations, 1);
  }

  // One of two removed: the registration named both, so the other one's enableEvents makes it again,
  // the old one withdrawn first, while a callback could still take the factory's list and the
  // controller's own lock.
  setFixture("library\n" + controllerLine(0, "SKA0000001"));
  {
    Pass watch;
    factory->getControllers(watch.list);
    ASSERT_EQ(watch.size(), 2u);
    registration.watched = watch[0];
    Pass one;
    discover(one);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(registration.listChecks, 1);
    EXPECT_EQ(registration.unregistrations, 1);
    EXPECT_EQ(registration.registrations, 2);
    EXPECT_TRUE(registration.factoryFree);
    EXPECT_TRUE(registration.controllerFree);
    EXPECT_TRUE(one[0]->isEventsEnabled());
    for (int i = 0; i < 300 && *registration.pending > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    registration.watched = nullptr;
  }

  // The last one: withdrawn once, with neither lock held either.
  setFixture("library\n");
  {
    Pass watch;
    factory->getControllers(watch.list);
    ASSERT_EQ(watch.size(), 1u);
    registration.watched = watch[0];
    registration.factoryFree = registration.controllerFree = false;
    Pass none;
    discover(none);
    EXPECT_EQ(registration.unregistrations, 2);
    EXPECT_TRUE(registration.factoryFree);
    EXPECT_TRUE(registration.controllerFree);
    EXPECT_FALSE(kivMegaRAIDController::getEventRegistered());
    EXPECT_FALSE(watch[0]->isEventsEnabled());
    for (int i = 0; i < 300 && *registration.pending > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    registration.watched = nullptr;
  }
  EXPECT_EQ(countOf(debugLog(), "Unregistering AEN for all LSI MegaRAID controllers."), 1u);
  EXPECT_EQ(countOf(debugLog(), "No more LSI MegaRAID controllers remaining."), 1u);

  // Controllers again: registered again, without a withdrawal (none is in force).
  setFixture("library\n" + controllerLine(0, "SKA0000001") + controllerLine(1, "SKB0000002"));
  {
    Pass again;
    discover(again);
    EXPECT_EQ(registration.registrations, 3);
    EXPECT_EQ(registration.unregistrations, 2);
  }
  // At stop the registration goes first, while a callback still finds both controllers listed;
  // then the factory takes them all down.
  factory->shutdownFactory();
  EXPECT_EQ(registration.unregistrations, 3);
  EXPECT_EQ(registration.listedAtWithdrawal, 2u);
  EXPECT_TRUE(registration.factoryFree);
  EXPECT_FALSE(kivMegaRAIDController::getEventRegistered());
  EXPECT_EQ(kivMegaRAIDController::getTotalControllers(), 0);
  std::vector<IkivStorageController*> left;
  factory->getControllers(left);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(countOf(debugLog(), "No more LSI MegaRAID controllers remaining."), 2u);
}

// A refused registration is tried again by the next enableEvents; controllers enabled before the
// library was initialised by an inventory discovery do not register.
MEGARAID_SCENARIO(RefusedRegistrationIsTriedAgain, "library\n" + controllerLine(0, "SKA0000001")) {
  {
    Pass first;
    discover(first, false);
    ASSERT_EQ(first.size(), 1u);
    first[0]->enableEvents();
    EXPECT_EQ(registration.registrations, 0);
  }
  registration.accept = false;
  {
    Pass refused;
    discover(refused);
    EXPECT_EQ(registration.registrations, 1);
    EXPECT_FALSE(refused[0]->isEventsEnabled());
  }
  registration.accept = true;
  {
    Pass accepted;
    discover(accepted);
    EXPECT_EQ(registration.registrations, 2);
    EXPECT_TRUE(accepted[0]->isEventsEnabled());
  }
}

// Two library records with one serial number: two objects at first, one from the second pass on.
// The count is of objects, not of records, so the removal of the last object withdraws the
// registration, and controllers removed before any inventory discovery leave it at zero.
MEGARAID_SCENARIO(CountFollowsObjectsNotRecords,
                  "library\n" + controllerLine(0, "SKD0000004") + controllerLine(1, "SKD0000004")) {
  kivMegaRAIDController* first = nullptr;
  {
    Pass both;
    discover(both);
    ASSERT_EQ(both.serials(), (Strings{"SKD0000004", "SKD0000004"}));
    EXPECT_NE(both[0], both[1]);
    first = both[0];
    EXPECT_EQ(kivMegaRAIDController::getTotalControllers(), 2);
  }
  // The library still lists both records: the registration names them already and stays.
  registration.current = true;
  {
    Pass one;
    discover(one);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], first);
    EXPECT_EQ(kivMegaRAIDController::getTotalControllers(), 1);
    EXPECT_EQ(registration.listChecks, 1);
    EXPECT_EQ(registration.unregistrations, 0);
  }
  registration.current = false;
  setFixture("library\n");
  {
    Pass none;
    discover(none);
    EXPECT_EQ(registration.unregistrations, 1);
    EXPECT_FALSE(kivMegaRAIDController::getEventRegistered());
  }

  setFixture("library\n" + controllerLine(0, "SKE0000005") + controllerLine(1, "SKF0000006"));
  {
    Pass bare;
    discover(bare, false);
    EXPECT_EQ(bare.size(), 2u);
  }
  setFixture("library\n");
  {
    Pass none;
    discover(none, false);
  }
  EXPECT_EQ(kivMegaRAIDController::getTotalControllers(), 0);
  EXPECT_EQ(countOf(debugLog(), "No more LSI MegaRAID controllers remaining."), 2u);
}

// ---- A library that cannot be initialised ----

MEGARAID_SCENARIO(LibraryMissing, "library\n" + controllerLine(0, "SKA0000001"), false) {
  IkivStorageController* const marker = reinterpret_cast<IkivStorageController*>(&registration);
  std::vector<IkivStorageController*> out = {marker};
  EXPECT_EQ(factory->discoverControllers(out), -1);
  EXPECT_EQ(out, std::vector<IkivStorageController*>{marker});
  EXPECT_EQ(factory->discoverControllers(out), -1);  // tried again
  EXPECT_EQ(out, std::vector<IkivStorageController*>{marker});
  EXPECT_EQ(countOf(debugLog(), "Issue occurred in discovering LSI MR inventory."), 2u);
  EXPECT_FALSE(takePushRequest());

  // A controller's own inventory discovery fails the same way, leaving its record as it was.
  kivMegaRAIDController controller;
  kivStorageControllerInfo record;
  record.setModel("untouched");
  EXPECT_EQ(controller.discoverInventory(record), -1);
  EXPECT_EQ(record.getModel(), "untouched");
  EXPECT_EQ(controller.getInventory().getModel(), "");
  EXPECT_NE(kivtest::readFile(root_ + "/log/kiv.log").find("Issue occurred in discovering LSI MR inventory."),
            std::string::npos);
}

// ---- The product's factory ----

// libkiv registers this factory and no other: the fixture back-end of the storage tests is a test
// double that only tests put into the registry.
TEST(MegaRAIDFactory, TheProductsOneRegisteredFactory) {
  auto& factories = kivRegistryManager<IkivStorageControllerFactory*>::_registryList();
  ASSERT_EQ(factories.size(), 1u);
  EXPECT_EQ(factories[0], kivMegaRAIDControllerFactory::getInstance());
  EXPECT_TRUE(SASResourceManager::isControllerModelSupported(0x005D1000, 0x12345678));
  EXPECT_FALSE(SASResourceManager::isControllerModelSupported(0x00971000, 0x30e01000));

  auto& models = kivMegaRAIDControllerFactory::getInstance()->getSupportedControllerModels();
  auto& again = kivMegaRAIDControllerFactory::getInstance()->getSupportedControllerModels();
  EXPECT_EQ(&models, &again);
  EXPECT_EQ(models, (std::vector<std::tuple<uint32_t, uint32_t>>{{0x005D1000u, 0x93631000u},
                                                                  {0x005D1000u, 0u}}));
}
