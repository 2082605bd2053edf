// Controller factories and registries: registration rules, one registry per process across libkiv
// and a library loaded beside it, the generic factory's controller list and references, its
// discovery over a sysfs tree, its poll and its shutdown.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SASResourceManager.h"
#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"
#include "kivStorageModels.h"
#include "kivTestSupport.h"

namespace {

kivtest::ScratchRoot gRoot;

// A factory that serves the MegaRAID chipset on any board, as the MegaRAID factory does.
class ModelFactory final : public IkivStorageControllerFactory {
 public:
  explicit ModelFactory(std::vector<std::tuple<uint32_t, uint32_t>> models) : models_(std::move(models)) {}
  int discoverControllers(std::vector<IkivStorageController*>& out) override {
    out.clear();
    return 0;
  }
  void getControllers(uint8_t, std::vector<IkivStorageController*>& out) override { out.clear(); }
  void shutdownFactory() override {}
  void poll() override {}
  void deleteControllers(uint8_t) override {}
  std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() override { return models_; }

 private:
  std::vector<std::tuple<uint32_t, uint32_t>> models_;
};

ModelFactory gMegaRaidLike({std::make_tuple(0x005D1000u, 0u)});
ModelFactory gBoardOnly({std::make_tuple(0x10101010u, 0x20202020u)});

// Registered from static initialisers, as the back-ends do.
kivRegistryManager<IkivStorageControllerFactory*> gRegisterMegaRaidLike(&gMegaRaidLike);
kivRegistryManager<IkivStorageControllerFactory*> gRegisterBoardOnly(&gBoardOnly);

// Counts destructions and records the calls a factory makes.
std::atomic<int> gDeleted{0};
class CountedController : public kivStorageController {
 public:
  CountedController(uint8_t family, uint32_t chipset, const std::string& location) {
    familyFlags = family;
    chipsetID = chipset;
    pciLocation = location;
  }
  ~CountedController() override { gDeleted.fetch_add(1); }
  bool disableEvents() override {
    ++disableCalls;
    return kivStorageController::disableEvents();
  }
  int disableCalls = 0;
};

// A fresh generic factory per test (the process-wide one is never touched here).
class TestFactory final : public kivStorageControllerFactory {
 public:
  ~TestFactory() {
    for (auto* c : _controllerList) kivControllerRelease(c);
  }
  std::vector<IkivStorageController*>& list() { return _controllerList; }
  void add(IkivStorageController* c) {
    std::lock_guard<std::recursive_mutex> lock(_controllerLock);
    _controllerList.push_back(c);
  }
};

void releaseAll(std::vector<IkivStorageController*>& list) {
  for (auto* c : list) kivControllerRelease(c);
  list.clear();
}

// One SCSI host of a PCI function under the scratch root, as sysfs lays it out: the class link
// /sys/class/scsi_host/NAME points into the device tree below the function's directory, and the
// host device's parent (or, with a port directory between, its grandparent) holds the PCI ids.
void makeHost(const std::string& name, const std::string& pciPath, uint16_t vendor, uint16_t device,
              uint16_t subVendor, uint16_t subDevice, bool portDirectory = false) {
  const std::string function = "/sys/devices/" + pciPath;
  char hex[16];
  auto writeHex = [&](const char* attr, uint16_t v) {
    std::snprintf(hex, sizeof hex, "0x%04x\n", v);
    gRoot.write(function + "/" + attr, hex);
  };
  writeHex("vendor", vendor);
  writeHex("device", device);
  writeHex("subsystem_vendor", subVendor);
  writeHex("subsystem_device", subDevice);
  const std::string parent = portDirectory ? function + "/port-" + name : function;
  const std::string hostDir = parent + "/" + name;
  const std::string classDir = hostDir + "/scsi_host/" + name;
  gRoot.mkdir(classDir);
  ASSERT_EQ(::symlink(("../../../" + name).c_str(), gRoot.path(classDir + "/device").c_str()), 0);
  gRoot.mkdir("/sys/class/scsi_host");
  const std::string target = "../../devices/" + pciPath + (portDirectory ? "/port-" + name : "") +
                             "/" + name + "/scsi_host/" + name;
  ASSERT_EQ(::symlink(target.c_str(), gRoot.path("/sys/class/scsi_host/" + name).c_str()), 0) << name;
}

void removeHost(const std::string& name) {
  ::unlink(gRoot.path("/sys/class/scsi_host/" + name).c_str());
}

void resetManagerFlags() {
  SASResourceManager::refreshCache = false;
  SASResourceManager::sendInventoryToZVK = false;
}

std::vector<std::string> ports(IkivStorageController* c) { return c->getPortVector(); }

}  // namespace

TEST(StorageRegistry, RegisteringAgainReplacesAndMovesToTheEnd) {
  auto& factories = kivRegistryManager<IkivStorageControllerFactory*>::_registryList();
  static ModelFactory a({}), b({});
  { kivRegistryManager<IkivStorageControllerFactory*> r(&a); }
  { kivRegistryManager<IkivStorageControllerFactory*> r(&b); }
  { kivRegistryManager<IkivStorageControllerFactory*> r(&a); }
  EXPECT_EQ(std::count(factories.begin(), factories.end(), &a), 1);
  EXPECT_EQ(std::count(factories.begin(), factories.end(), &b), 1);
  ASSERT_GE(factories.size(), 2u);
  EXPECT_EQ(factories.back(), &a);
  EXPECT_EQ(factories[factories.size() - 2], &b);

  auto& classes = kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>::_registryList();
  auto claimOne = [](unsigned, unsigned, std::string&, bool, kivStorageController** out) {
    *out = nullptr;
    return false;
  };
  // Both decline every host, so later discoveries in this process are unaffected.
  auto claimTwo = [](unsigned, unsigned, std::string&, bool, kivStorageController** out) {
    *out = nullptr;
    return false;
  };
  { kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA> r({"classA", claimOne, nullptr}); }
  { kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA> r({"classB", claimOne, nullptr}); }
  { kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA> r({"classA", claimTwo, nullptr}); }
  int named = 0;
  for (const auto& m : classes) named += m.className == "classA";
  EXPECT_EQ(named, 1);
  ASSERT_GE(classes.size(), 2u);
  EXPECT_EQ(classes.back().className, "classA");
  EXPECT_EQ(classes.back().claimDevice, +claimTwo);  // the newer record replaced the older
  EXPECT_EQ(classes[classes.size() - 2].className, "classB");
  // Names compare byte for byte.
  { kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA> r({"classa", claimOne, nullptr}); }
  EXPECT_EQ(classes.back().className, "classa");
  EXPECT_EQ(classes[classes.size() - 2].className, "classA");
}

TEST(StorageRegistry, StaticRegistrationsAreFoundAndModelsAnswered) {
  auto& factories = kivRegistryManager<IkivStorageControllerFactory*>::_registryList();
  EXPECT_NE(std::find(factories.begin(), factories.end(), &gMegaRaidLike), factories.end());
  EXPECT_NE(std::find(factories.begin(), factories.end(), &gBoardOnly), factories.end());
  struct Case {
    uint32_t chipset, board;
    bool supported;
  } cases[] = {{0x005D1000, 0x93631000, true}, {0x005D1000, 0, true},     {0x005D1000, 0x1, true},
               {0x10101010, 0x20202020, true}, {0x10101010, 0, false},    {0x10101010, 0x3, false},
               {0x028F9005, 0x08049005, false}, {0, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(SASResourceManager::isControllerModelSupported(c.chipset, c.board), c.supported)
        << std::hex << c.chipset << " " << c.board;
  // The generic factory serves nothing of its own.
  TestFactory f;
  EXPECT_TRUE(f.getSupportedControllerModels().empty());
}

// A library loaded beside libkiv registers into libkiv's registry, not into a copy of its own.
TEST(StorageRegistry, OneRegistryAcrossLoadedLibraries) {
  const std::string path = kivtest::libPath("libkivstoreplugin.so");
  std::unique_ptr<void, int (*)(void*)> handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), ::dlclose);
  ASSERT_TRUE(handle) << ::dlerror();
  auto symbol = [&](const char* name) {
    void* s = ::dlsym(handle.get(), name);
    EXPECT_NE(s, nullptr) << name;
    return reinterpret_cast<void* (*)()>(s);
  };
  auto* pluginFactory = static_cast<IkivStorageControllerFactory*>(symbol("kivStorePluginFactory")());
  EXPECT_EQ(symbol("kivStorePluginFactoryRegistry")(),
            &kivRegistryManager<IkivStorageControllerFactory*>::_registryList());
  EXPECT_EQ(symbol("kivStorePluginClassRegistry")(),
            &kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>::_registryList());

  auto& factories = kivRegistryManager<IkivStorageControllerFactory*>::_registryList();
  EXPECT_EQ(std::count(factories.begin(), factories.end(), pluginFactory), 1);
  auto& classes = kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>::_registryList();
  EXPECT_TRUE(std::any_of(classes.begin(), classes.end(), [](const auto& m) {
    return m.className == "kivStorePluginController";
  }));
  EXPECT_TRUE(SASResourceManager::isControllerModelSupported(0xBEEF1234u, 0x5u));
  // The library stays loaded: its factory object lives in the registry until the process ends.
  handle.release();
}

TEST(StorageFactory, GetControllersByFamilyWithReferences) {
  gDeleted = 0;
  {
    TestFactory f;
    auto* mr = new CountedController(KIV_STORAGE_FAMILY_MEGARAID, 1, "0000:01:00.0");
    auto* sr = new CountedController(KIV_STORAGE_FAMILY_SATA_RAID, 2, "0000:02:00.0");
    auto* none = new CountedController(0, 3, "0000:03:00.0");
    f.add(mr);
    f.add(sr);
    f.add(none);

    std::vector<IkivStorageController*> out{mr};  // emptied first
    f.getControllers(0, out);
    EXPECT_TRUE(out.empty());
    f.getControllers(0xFF, out);
    EXPECT_EQ(out, (std::vector<IkivStorageController*>{mr, sr}));
    EXPECT_EQ(mr->refCount.load(), 2);
    EXPECT_EQ(none->refCount.load(), 1);
    releaseAll(out);
    f.getControllers(KIV_STORAGE_FAMILY_SATA_RAID | KIV_STORAGE_FAMILY_SMARTRAID, out);
    EXPECT_EQ(out, (std::vector<IkivStorageController*>{sr}));
    releaseAll(out);

    // A controller pending removal is still handed out, with its reference.
    mr->removePending.store(true);
    f.getControllers(KIV_STORAGE_FAMILY_MEGARAID, out);
    EXPECT_EQ(out, (std::vector<IkivStorageController*>{mr}));

    // Deleting takes the entries out and drops the list's reference; a held one lives on.
    f.deleteControllers(KIV_STORAGE_FAMILY_MEGARAID);
    EXPECT_EQ(f.list(), (std::vector<IkivStorageController*>{sr, none}));
    EXPECT_EQ(gDeleted.load(), 0);
    EXPECT_EQ(mr->refCount.load(), 1);
    releaseAll(out);
    EXPECT_EQ(gDeleted.load(), 1);
    f.deleteControllers(0);
    EXPECT_EQ(f.list().size(), 2u);
  }
  EXPECT_EQ(gDeleted.load(), 3);
}

TEST(StorageFactory, ShutdownRemovesEveryController) {
  gDeleted = 0;
  TestFactory f;
  f.shutdownFactory();  // empty: only logs
  auto* a = new CountedController(KIV_STORAGE_FAMILY_MEGARAID, 1, "0000:01:00.0");
  auto* b = new CountedController(KIV_STORAGE_FAMILY_MEGARAID, 2, "0000:02:00.0");
  auto* pending = new CountedController(KIV_STORAGE_FAMILY_MEGARAID, 3, "0000:03:00.0");
  pending->removePending.store(true);
  f.add(a);
  f.add(b);
  f.add(pending);
  kivControllerAddReference(b);  // still held elsewhere
  f.shutdownFactory();
  EXPECT_TRUE(f.list().empty());
  EXPECT_EQ(gDeleted.load(), 2);  // a and the pending one
  EXPECT_EQ(b->disableCalls, 1);
  EXPECT_TRUE(b->removePending.load());
  std::vector<IkivStorageController*> out;
  f.getControllers(0xFF, out);
  EXPECT_TRUE(out.empty());
  kivControllerRelease(b);
  EXPECT_EQ(gDeleted.load(), 3);
}

// Many threads take controller lists while the factory's list changes under its lock.
TEST(StorageFactory, ConcurrentGetControllers) {
  gDeleted = 0;
  {
    TestFactory f;
    for (int i = 0; i < 4; ++i)
      f.add(new CountedController(KIV_STORAGE_FAMILY_MEGARAID, static_cast<uint32_t>(i),
                                  "0000:0" + std::to_string(i) + ":00.0"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&] {
        std::vector<IkivStorageController*> out;
        while (!stop.load()) {
          f.getControllers(0xFF, out);
          for (auto* c : out) (void)c->getInventory();
          releaseAll(out);
        }
      });
    }
    for (int i = 0; i < 300; ++i) {
      f.add(new CountedController(KIV_STORAGE_FAMILY_SATA_RAID, static_cast<uint32_t>(100 + i), "x"));
      f.deleteControllers(KIV_STORAGE_FAMILY_SATA_RAID);
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(gDeleted.load(), 300);
  }
  EXPECT_EQ(gDeleted.load(), 304);
}

TEST(StorageFactory, DiscoveryOverSysfs) {
  // Two hosts of one SmartRAID card, one host of another behind a port directory, a MegaRAID host
  // that another factory serves, a host without PCI ids and a chipset no class supports.
  makeHost("host0", "pci0000:00/0000:00:03.0/0000:03:00.0", 0x9005, 0x028F, 0x9005, 0x0804);
  makeHost("host1", "pci0000:00/0000:00:03.0/0000:03:00.0", 0x9005, 0x028F, 0x9005, 0x0804);
  makeHost("host2", "pci0000:00/0000:00:1c.0/0000:05:00.0", 0x9005, 0x028F, 0x9005, 0x1380, true);
  makeHost("host3", "pci0000:00/0000:00:02.0/0000:02:00.0", 0x1000, 0x005D, 0x1000, 0x9363);
  makeHost("host4", "pci0000:00/0000:00:04.0/0000:04:00.0", 0x1234, 0x0001, 0x1234, 0x0001);
  gRoot.mkdir("/sys/class/scsi_host/host5");  // not a link, no ids

  resetManagerFlags();
  TestFactory f;
  std::vector<IkivStorageController*> out{nullptr};
  EXPECT_EQ(f.discoverControllers(out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out, f.list());
  IkivStorageController* first = out[0];
  IkivStorageController* second = out[1];
  EXPECT_EQ(first->getPciLocation(), "0000:03:00.0");
  EXPECT_EQ(first->getChipsetID(), 0x028F9005u);
  EXPECT_EQ(first->getBoardID(), 0x08049005u);
  EXPECT_EQ(first->getFamilyFlags(), KIV_STORAGE_FAMILY_SMARTRAID);
  EXPECT_TRUE(first->getFoundOnFirstDiscoveryPass());
  EXPECT_EQ(ports(first), (std::vector<std::string>{"/sys/class/scsi_host/host0", "/sys/class/scsi_host/host1"}));
  EXPECT_EQ(second->getPciLocation(), "0000:05:00.0");
  EXPECT_EQ(ports(second), std::vector<std::string>{"/sys/class/scsi_host/host2"});
  EXPECT_EQ(first->refCount.load(), 2);  // the list's and ours
  EXPECT_TRUE(SASResourceManager::sendInventoryToZVK);  // new controllers
  releaseAll(out);

  // Only known hosts: no push request, nothing new.
  resetManagerFlags();
  EXPECT_EQ(f.discoverControllers(out), 0);
  EXPECT_EQ(out, (std::vector<IkivStorageController*>{first, second}));
  EXPECT_FALSE(SASResourceManager::sendInventoryToZVK);
  EXPECT_FALSE(first->getNewDevice());
  EXPECT_EQ(ports(first).size(), 2u);
  releaseAll(out);

  // One port of the first card goes: it stays with one port. All hosts of the second go: it is
  // removed, and the inventory is pushed after the next build. We still hold a reference to it.
  kivControllerAddReference(second);
  removeHost("host1");
  removeHost("host2");
  resetManagerFlags();
  EXPECT_EQ(f.discoverControllers(out), 0);
  EXPECT_EQ(out, std::vector<IkivStorageController*>{first});
  EXPECT_EQ(ports(first), std::vector<std::string>{"/sys/class/scsi_host/host0"});
  EXPECT_TRUE(SASResourceManager::sendInventoryToZVK);
  EXPECT_TRUE(second->removePending.load());
  EXPECT_EQ(second->refCount.load(), 1);
  kivControllerRelease(second);
  releaseAll(out);

  // A host whose id attributes hold no text is offered with 0xFFFF halves: no row, skipped.
  makeHost("host6", "pci0000:00/0000:00:06.0/0000:06:00.0", 0, 0, 0, 0);
  for (const char* attr : {"vendor", "device", "subsystem_vendor", "subsystem_device"})
    gRoot.write(std::string("/sys/devices/pci0000:00/0000:00:06.0/0000:06:00.0/") + attr, "\n");
  EXPECT_EQ(f.discoverControllers(out), 0);
  EXPECT_EQ(out.size(), 1u);
  releaseAll(out);
}

TEST(StorageFactory, RediscoveryReplacesAControllerPendingRemoval) {
  makeHost("host20", "pci0000:80/0000:80:01.0/0000:81:00.0", 0x9005, 0x028F, 0x9005, 0x0608);
  TestFactory f;
  std::vector<IkivStorageController*> out;
  ASSERT_EQ(f.discoverControllers(out), 0);
  auto it = std::find_if(out.begin(), out.end(),
                         [](IkivStorageController* c) { return c->getPciLocation() == "0000:81:00.0"; });
  ASSERT_NE(it, out.end());
  auto* old = dynamic_cast<kivStorageController*>(*it);
  ASSERT_NE(old, nullptr);
  // A back-end marked it removed while it is still listed.
  old->removePending.store(true);
  releaseAll(out);
  resetManagerFlags();
  ASSERT_EQ(f.discoverControllers(out), 0);
  auto fresh = std::find_if(out.begin(), out.end(), [&](IkivStorageController* c) {
    return c != old && c->getPciLocation() == "0000:81:00.0";
  });
  ASSERT_NE(fresh, out.end());
  EXPECT_EQ((*fresh)->getPortVector(), std::vector<std::string>{"/sys/class/scsi_host/host20"});
  EXPECT_FALSE(SASResourceManager::sendInventoryToZVK);  // the hardware itself is not new
  releaseAll(out);
  removeHost("host20");
}

TEST(StorageFactory, PollAsksForARebuildOnlyAfterAChange) {
  gRoot.mkdir("/sys/class/scsi_host");
  gRoot.mkdir("/sys/class/scsi_device");
  TestFactory f;
  resetManagerFlags();
  f.poll();  // first poll only records
  EXPECT_FALSE(SASResourceManager::refreshCache);
  f.poll();
  EXPECT_FALSE(SASResourceManager::refreshCache);

  auto setTimes = [](const std::string& dir, time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(gRoot.path(dir).c_str(), times), 0);
  };
  setTimes("/sys/class/scsi_device", time(nullptr) - 1000);
  f.poll();
  EXPECT_TRUE(SASResourceManager::refreshCache);
  resetManagerFlags();
  f.poll();
  EXPECT_FALSE(SASResourceManager::refreshCache);
  setTimes("/sys/class/scsi_host", time(nullptr) - 2000);
  f.poll();
  EXPECT_TRUE(SASResourceManager::refreshCache);
}
