// The whole inventory document of a large server: the aggregator's assembly of every section from
// the managers' JSON copies and its compact serialisation, at 1x (8 storage controllers, 240 drives,
// 64 volumes, 16 network ports) and at twice and four times that. The storage manager builds from
// an in-memory factory in the real registry, the network manager from the localcli stand-in's
// adapter list under a scratch root; their builds are made before the clock runs. The Fibre Channel
// manager is still a shell without adapters, so its section is absent. The document is not logged
// (logging level warning) and not sent (the aggregator's sender only takes its size).
//
//   build/bin/inventory_document_bench [rounds]
//
// Goal: under 5 ms per document at 1x, and linear in the number of devices.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "NICResourceManager.h"
#include "SASResourceManager.h"
#include "kivJsonAggregator.h"
#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"

namespace {

const std::string kSource = KIV_SOURCE_DIR;

constexpr int kControllers = 8;
constexpr int kDrivesPerController = 30;
constexpr int kVolumesPerController = 8;
constexpr int kNicPorts = 16;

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

class BenchFactory final : public IkivStorageControllerFactory {
 public:
  int discoverControllers(std::vector<IkivStorageController*>& out) override {
    while (static_cast<int>(controllers_.size()) < kControllers * gScale)
      controllers_.push_back(new BenchController(static_cast<int>(controllers_.size())));
    getControllers(0xFF, out);
    return 0;
  }
  void getControllers(uint8_t, std::vector<IkivStorageController*>& out) override {
    for (int i = 0; i < kControllers * gScale; ++i) {
      kivControllerAddReference(controllers_[static_cast<size_t>(i)]);
      out.push_back(controllers_[static_cast<size_t>(i)]);
    }
  }
  void shutdownFactory() override {}
  void poll() override {}
  void deleteControllers(uint8_t) override {}
  std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() override {
    return models_;
  }

 private:
  std::vector<IkivStorageController*> controllers_;
  std::vector<std::tuple<uint32_t, uint32_t>> models_;
};

BenchFactory gFactory;
kivRegistryManager<IkivStorageControllerFactory*> gRegistration(&gFactory);

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The adapter list of `ports` ports in the real layout, and each port's details.
void writeNicFixtures(const std::string& root, int ports) {
  std::string list =
      "Name      PCI Device    Driver   Admin Status  Link Status  Speed  Duplex  MAC Address        "
      " MTU  Description\n"
      "--------  ------------  -------  ------------  -----------  -----  ------  -----------------  "
      "----  ----------------------------------------------------------------\n";
  char line[256];
  for (int i = 0; i < ports; ++i) {
    std::snprintf(line, sizeof line,
                  "vmnic%-3d  0000:%02x:00.%d  bnxtnet  Up            Up           25000  Full    "
                  "b0:26:28:4e:%02x:%02x  9000  Broadcom BCM57414 NetXtreme-E 10Gb/25Gb RDMA "
                  "Ethernet Controller\n",
                  i, 0x30 + i / 2, i % 2, i / 256, i % 256);
    list += line;
    writeFile(root + "/sim/localcli/network_nic_get_vmnic" + std::to_string(i) + ".txt",
              "   Cable Type: DA\n   Driver Info:\n         Firmware Version: 223.0.161.0 /pkg "
              "223.1.96.0\n   Link Status: Up\n   Name: vmnic" + std::to_string(i) + "\n");
  }
  writeFile(root + "/sim/localcli/network_nic_list.txt", list);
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
  std::string mk = "mkdir -p '" + root + "/opt/orxkiv/vital' '" + root + "/opt/orxkiv/tmp' '" +
                   root + "/sim/localcli' '" + root + "/log'";
  if (std::system(mk.c_str()) != 0) return 1;
  writeFile(root + "/opt/orxkiv/vital/kiv.conf",
            "{\"EnableResources\":[\"StorageControllers\",\"EthernetDevices\"],\"LoggingLevel\":"
            "\"warning\",\"EnableDebugLog\":false,\"KIVLogLocation\":\"" + root + "/log/kiv.log\"}");
  kivJsonAggregator::setSender(takeSize);

  std::printf("%-5s %11s %7s %8s %9s %11s %12s %12s\n", "scale", "controllers", "drives", "volumes",
              "NIC ports", "bytes", "median ms", "fastest ms");
  for (int scale : {1, 2, 4}) {
    gScale = scale;
    writeNicFixtures(root, kNicPorts * scale);
    SASResourceManager::getInstance()->cacheBuild();
    NICResourceManager::getInstance()->cacheBuild();
    std::vector<Json::Value> nic;
    NICResourceManager::getInstance()->getInventoryJsonObject(nic);

    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      kivJsonAggregator aggregator;
      const auto t0 = std::chrono::steady_clock::now();
      aggregator.createInventoryJsonString();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-5s %11d %7d %8d %9zu %11zu %12.3f %12.3f\n", (std::to_string(scale) + "x").c_str(),
                kControllers * scale, kControllers * kDrivesPerController * scale,
                kControllers * kVolumesPerController * scale, nic.size(), gDocumentBytes,
                ms[ms.size() / 2], ms.front());
  }
  std::printf("goal: under 5 ms per document at 1x\n");
  std::string clean = "rm -rf '" + root + "'";
  if (std::system(clean.c_str()) != 0) {
  }
  return 0;
}
