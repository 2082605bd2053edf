// Storage manager cost per cache build and per reader: a server-sized inventory (4 controllers with
// 24 drives and 4 volumes each) from an in-memory factory registered in the real registry.
//
//   KIV_ROOT=$(mktemp -d) build/bin/storage_build_bench
//
// Goals: a build of this inventory well under 10 ms (about 1 ms measured); a reader's copy of the
// 96-drive section under 1 ms (about 0.3 ms), and never waiting for a build.
#include <benchmark/benchmark.h>

#include <string>
#include <tuple>
#include <vector>

#include "SASResourceManager.h"
#include "benchStorageFactory.h"
#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"

namespace {

// Controllers that make up their inventory in memory stand behind a statically registered factory,
// and SASResourceManager is timed on top of them. One benchmark repeats the cache build; the other
// builds once and then times only the copying of the drive section. Each discovery call refills
// the controller's own list under its lock and hands a copy to the caller.
constexpr int kControllers = 4;
constexpr int kDrives = 24;
constexpr int kVolumes = 4;

class BenchController : public kivStorageController {
 public:
  explicit BenchController(int index) : index_(index) { familyFlags = 0xFF; }
  int discoverInventory(kivStorageControllerInfo& out) override {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    inventory.setModel("MegaRAID 9361-8i");
    inventory.setSerialNumber("SK" + std::to_string(index_));
    inventory.setState(KIV_RESOURCE_STATE_RUNNING);
    inventory.setHealth(KIV_RESOURCE_HEALTH_OK);
    out = inventory;
    return 0;
  }
  int discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) override {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    // The old list must be saved before the clear, or the previous build's drives would be gone
    // when synchronizePhysicalDrivesInventory runs.
    lastPhysicalDrivesInventory = physicalDrivesInventory;
    physicalDrivesInventory.clear();
    for (int i = 0; i < kDrives; ++i) {
      kivDiskInfo d;
      d.setSerialNumber("SN" + std::to_string(index_) + "-" + std::to_string(i));
      d.setSlot(std::to_string(i));
      // The number keeps locations unique and 16 characters long: controller 2, drive 5 gives
      // 1205. This holds while a controller has at most 100 drives.
      d.setPhysicalLocation("0A0B0C0D0E0F" + std::to_string(1000 + index_ * 100 + i));
      d.setModel("ST91000640NS");
      d.setCapacityBytes(1000204886016ULL);
      d.setState(KIV_RESOURCE_STATE_RUNNING);
      d.setHealth(KIV_RESOURCE_HEALTH_OK);
      physicalDrivesInventory.push_back(d);
    }
    synchronizePhysicalDrivesInventory();
    // Copied after the synchronize call, so the caller gets the list as that call left it.
    out = physicalDrivesInventory;
    return 0;
  }
  int discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) override {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    lastLogicalDiskInventory = logicalDiskInventory;
    logicalDiskInventory.clear();
    for (int i = 0; i < kVolumes; ++i) {
      kivLogicalDiskInfo v;
      // Names stay distinct up to ten volumes per controller: controller 3, volume 2 gives 600632.
      v.setDurableName("6006" + std::to_string(index_ * 10 + i));
      // This must match the serial number format of the drive discovery: volume 2 of controller 1
      // names SN1-2, the drive in slot 2.
      std::string member = "SN" + std::to_string(index_) + "-" + std::to_string(i);
      v.addPhysicalDisk(member);
      logicalDiskInventory.push_back(v);
    }
    synchronizeLogicalDiskInventory();
    out = logicalDiskInventory;
    return 0;
  }
  int discoverStorageEnclosureInventory(std::vector<kivStorageEnclosureInfo>&) override { return 0; }
  bool enableEvents() override { return true; }
  void poll() override {}

 private:
  int index_;
};

class BenchFactory final : public kivbench::StorageFactory {
 public:
  BenchFactory() {
    for (int i = 0; i < kControllers; ++i) controllers_.push_back(new BenchController(i));
  }
};

BenchFactory gFactory;
// Objects in one file are initialized in order of definition, so gFactory must stay above this
// line to be complete when it is registered.
kivRegistryManager<IkivStorageControllerFactory*> gRegistration(&gFactory);

void BM_CacheBuild(benchmark::State& state) {
  SASResourceManager manager;
  // One manager serves all iterations, so builds after the first start from controllers that
  // already hold an inventory.
  for (auto _ : state) manager.cacheBuild();
  std::vector<Json::Value> drives;
  manager.getInventoryJsonObject2(2, drives);
  state.counters["drives"] = static_cast<double>(drives.size());
}
BENCHMARK(BM_CacheBuild)->Unit(benchmark::kMillisecond);

void BM_ReadDrives(benchmark::State& state) {
  SASResourceManager manager;
  manager.cacheBuild();
  for (auto _ : state) {
    // Declared inside the loop, so each iteration fills an empty vector and its release is timed
    // too.
    std::vector<Json::Value> drives;
    benchmark::DoNotOptimize(manager.getInventoryJsonObject2(2, drives));
  }
}
BENCHMARK(BM_ReadDrives)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
