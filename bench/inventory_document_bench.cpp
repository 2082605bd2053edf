// The whole inventory document of a large server: the aggregator's assembly of every section from
// the managers' JSON lists and its compact serialisation, at 1x (8 storage controllers, 240 drives,
// 64 volumes, 16 Fibre Channel ports on 8 dual-port adapters, 16 network ports) and at twice and
// four times that. The storage manager builds from an in-memory factory in the real registry, the
// Fibre Channel manager through the HBA API loader from the vendor library stand-in, the network
// manager from the localcli stand-in's adapter list, both under a scratch root; their builds are
// made before the clock runs. The document is not logged (logging level warning) and not sent (the
// aggregator's sender only takes its size). Beside the time, the most heap a push holds above what
// was in use before it (C++ allocations, which are all of the document's), in KiB.
//
//   build/bin/inventory_document_bench [rounds]
//
// Goal: under 5 ms per document at 1x, and linear in the number of devices.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "FCResourceManager.h"
#include "NICResourceManager.h"
#include "SASResourceManager.h"
#include "benchStorageFactory.h"
#include "benchSupport.h"
#include "kivJsonAggregator.h"
#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"
#include "kivUtils.h"

// Heap in use through operator new, and the most since the last reset; every C++ allocation of the
// program, libkiv's and jsoncpp's included, comes through here.
namespace {
std::atomic<size_t> gHeapInUse{0};
std::atomic<size_t> gHeapPeak{0};

void* allocate(size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = gHeapInUse.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  gHeapInUse.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

const std::string kSource = KIV_SOURCE_DIR;
const std::string kBinary = KIV_BINARY_DIR;

constexpr int kControllers = 8;
constexpr int kDrivesPerController = 30;
constexpr int kVolumesPerController = 8;
constexpr int kNicPorts = kivbench::kLargeServerNicPorts;
constexpr int kFcAdapters = kivbench::kLargeServerFcAdapters;  // two ports each

int gScale = 1;

class BenchController : public kivStorageController {
 public:
  explicit BenchController(int index) : index_(index) { familyFlags = 0xFF; }
  int discoverInventory(kivStorageControllerInfo& out) override {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    inventory.setModel("Broadcom / LSI MegaRAID SAS-3 3108 [Invader]");
    inventory.setSerialNumber("SK" + std::to_string(100000 + index_));
    inventory.setFirmwareVersion("4.680.00-8527");
    inventory.setManufacturer("Broadcom / LSI");
    inventory.setPhysicalLocation("0301010002EE0902");
    inventory.setDescription("PCI 0000:3b:00.0 r001u01p0i02");
    inventory.setState(KIV_RESOURCE_STATE_RUNNING);
    inventory.setHealth(KIV_RESOURCE_HEALTH_OK);
    out = inventory;
    return 0;
  }
  int discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) override {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    lastPhysicalDrivesInventory = physicalDrivesInventory;
    physicalDrivesInventory.clear();
    for (int i = 0; i < kDrivesPerController; ++i) {
      kivDiskInfo d;
      d.setSerialNumber("Z4013PKR" + std::to_string(index_ * 100 + i));
      d.setSlot(std::to_string(i));
      d.setPhysicalLocation("380101" + std::to_string(100000 + index_ * 100 + i) + "0902");
      d.setModel("ST1200MM0099");
      d.setManufacturer("SEAGATE");
      d.setRevision("ST31");
      d.setProtocol("SAS");
      d.setMediaType("HDD");
      d.setCapacityBytes(1200243695616ULL);
      d.setState(KIV_RESOURCE_STATE_RUNNING);
      d.setHealth(KIV_RESOURCE_HEALTH_OK);
      physicalDrivesInventory.push_back(d);
    }
    synchronizePhysicalDrivesInventory();
    out = physicalDrivesInventory;
    return 0;
  }
  int discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) override {
    std::lock_guard<std::recursive_mutex> lock(ctlrLock);
    lastLogicalDiskInventory = logicalDiskInventory;
    logicalDiskInventory.clear();
    for (int i = 0; i < kVolumesPerController; ++i) {
      kivLogicalDiskInfo v;
      v.setDurableName("600605b00a1b2c3d2f3e4a5b6c7d" + std::to_string(1000 + index_ * 10 + i));
      for (int m = 0; m < 3; ++m) {
        std::string member = "Z4013PKR" + std::to_string(index_ * 100 + i * 3 + m);
        v.addPhysicalDisk(member);
      }
      v.setCapacityBytes(2400487391232ULL);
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

// Grows to the scale's number of controllers at each discovery (the scales only grow).
class BenchFactory final : public kivbench::StorageFactory {
 public:
  int discoverControllers(std::vector<IkivStorageController*>& out) override {
    while (static_cast<int>(controllers_.size()) < kControllers * gScale)
      controllers_.push_back(new BenchController(static_cast<int>(controllers_.size())));
    return StorageFactory::discoverControllers(out);
  }
};

BenchFactory gFactory;
kivRegistryManager<IkivStorageControllerFactory*> gRegistration(&gFactory);

using kivbench::writeFile;

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!out) return false;
  }
  return ::chmod(to.c_str(), mode) == 0;
}

// The vendor library stand-in installed as the loader accepts it (not writable by group or
// others), named in hba.conf.
bool installHbaLibrary(const std::string& root) {
  const std::string library = root + "/opt/hbaapi/lib/libkivhbaapi.so";
  if (!copyFile(kBinary + "/lib/hbaapi/libkivhbaapi.so", library, 0755)) return false;
  const std::string conf = root + "/opt/orxkiv/data/hba.conf";
  writeFile(conf, "kivhbaapi\t" + library + "\n");
  return ::chmod(conf.c_str(), 0644) == 0;
}

size_t gDocumentBytes = 0;
int takeSize(const std::string&, const std::string& payload) {
  gDocumentBytes = payload.size();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  char dirTemplate[] = "/tmp/kivdocbench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string root = dirTemplate;
  ::setenv("KIV_ROOT", root.c_str(), 1);
  const std::string path = kSource + "/sim/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  // The localcli fixtures give the Fibre Channel name maps and the saved PCI list's source.
  std::string mk = "mkdir -p '" + root + "/opt/orxkiv/vital' '" + root + "/opt/orxkiv/tmp' '" +
                   root + "/opt/orxkiv/data' '" + root + "/opt/hbaapi/lib' '" + root +
                   "/sim/hbaapi' '" + root + "/sim/localcli' '" + root + "/log' && cp '" + kSource +
                   "'/sim/fixtures/localcli/*.txt '" + root + "/sim/localcli/'";
  if (std::system(mk.c_str()) != 0) return 1;
  if (!installHbaLibrary(root)) {
    std::fprintf(stderr, "inventory_document_bench: cannot install the HBA API stand-in\n");
    return 1;
  }
  writeFile(root + "/opt/orxkiv/vital/kiv.conf",
            "{\"EnableResources\":[\"StorageControllers\",\"FibreChannelDevices\","
            "\"EthernetDevices\"],\"LoggingLevel\":\"warning\",\"EnableDebugLog\":false,"
            "\"KIVLogLocation\":\"" + root + "/log/kiv.log\"}");
  kivUtils().initFcInfoMap();
  kivUtils().initFcNameMap();
  kivJsonAggregator::setSender(takeSize);

  std::printf("%-5s %11s %7s %8s %11s %9s %11s %12s %12s %13s\n", "scale", "controllers",
              "drives", "volumes", "FC adapters", "NIC ports", "bytes", "median ms", "fastest ms",
              "push peak KiB");
  for (int scale : {1, 2, 4}) {
    gScale = scale;
    kivbench::writeNicFixtures(root, kNicPorts * scale);
    kivbench::writeFcFixture(root, kFcAdapters * scale);
    SASResourceManager::getInstance()->cacheBuild();
    FCResourceManager::getInstance()->cacheBuild();
    NICResourceManager::getInstance()->cacheBuild();
    std::vector<Json::Value> fc;
    FCResourceManager::getInstance()->getInventoryJsonObject(fc);
    std::vector<Json::Value> nic;
    NICResourceManager::getInstance()->getInventoryJsonObject(nic);

    std::vector<double> ms;
    std::vector<size_t> peaks;
    for (int r = 0; r < rounds; ++r) {
      kivJsonAggregator aggregator;
      const size_t before = gHeapInUse.load();
      gHeapPeak.store(before);
      const auto t0 = std::chrono::steady_clock::now();
      aggregator.createInventoryJsonString();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count());
      peaks.push_back(gHeapPeak.load() - before);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(peaks.begin(), peaks.end());
    std::printf("%-5s %11d %7d %8d %11zu %9zu %11zu %12.3f %12.3f %13zu\n",
                (std::to_string(scale) + "x").c_str(), kControllers * scale,
                kControllers * kDrivesPerController * scale,
                kControllers * kVolumesPerController * scale, fc.size(), nic.size(), gDocumentBytes,
                ms[ms.size() / 2], ms.front(), peaks[peaks.size() / 2] / 1024);
  }
  std::printf("goal: under 5 ms per document at 1x\n");
  std::string clean = "rm -rf '" + root + "'";
  if (std::system(clean.c_str()) != 0) {
  }
  return 0;
}
