// Storage library cache: the cost of a full cache build and of the readers' copies for a large
// server (1x: 8 controllers, 240 drives, 64 volumes) and for twice and four times that, through
// the stand-in library (sim/storelib). A build's own work is its wall time less the time spent
// inside the library's entry point, which the stand-in counts itself.
//
//   build/bin/storelib_cache_bench
//
// Goal: the build's own work for 1x under 5 ms, and linear in the number of devices.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "kivStoreLibInterface.h"

namespace {

using kivbench::ms;
using kivbench::padded;
using kivbench::writeFile;

// scale x: 8x controllers with their PCI IDs, each with 30 drives in slots 0 to 29 and 8 RAID5
// volumes of three.
std::string fixture(int scale) {
  return kivbench::storeLibFixture(scale, "vendor=0x1000 device=0x005d subvendor=0x1000 ", 0);
}

}  // namespace

int main(int, char** argv) {
  kivbench::ensureLibraryPath(argv, std::string(KIV_BINARY_DIR) + "/lib/storelib");
  char rootTemplate[] = "/tmp/kivstorelibbench.XXXXXX";
  std::string root;
  if (!kivbench::makeStoreLibRoot(rootTemplate, root)) return 1;
  writeFile(root + "/sim/storelib/fixture.txt", fixture(1));

  kivStoreLibInterface* sl = kivStoreLibInterface::getInstance();
  if (sl->kivStoreInit() != 1) {
    std::fprintf(stderr, "storelib_cache_bench: the stand-in library could not be bound\n");
    return 1;
  }
  kivbench::BusyNs libraryNs = kivbench::storeLibBusyNs();
  if (libraryNs == nullptr) {
    std::fprintf(stderr, "storelib_cache_bench: the stand-in's time counter is missing\n");
    return 1;
  }

  std::printf("%-5s %12s %8s %9s %12s %14s %14s %13s\n", "scale", "controllers", "drives",
              "volumes", "build ms", "library ms", "own work ms", "readers us");
  double ownPerDeviceAt1 = 0;
  const size_t largest = fixture(4).size();
  for (int scale : {1, 2, 4}) {
    writeFile(root + "/sim/storelib/fixture.txt", padded(fixture(scale), largest));
    sl->cacheBuild("All");  // warm-up
    sl->cacheBuild("All");
    const kivbench::Split split =
        kivbench::measureSplit(30, libraryNs, [sl] { sl->cacheBuild("All"); });

    // A reader's copies: the controller collection and every controller's drives and volumes.
    std::vector<CTRL_INFO> controllers = sl->getControllerCollection();
    size_t drives = 0, volumes = 0;
    constexpr int kReads = 1000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      std::vector<CTRL_INFO> copy = sl->getControllerCollection();
      drives = volumes = 0;
      for (const CTRL_INFO& c : copy) {
        drives += sl->getPDInventoryForCtrl(c.controllerId).size();
        volumes += sl->getLDInventoryForCtrl(c.controllerId).size();
      }
    }
    double readUs = ms(std::chrono::steady_clock::now() - start) * 1000.0 / kReads;
    double median = split.own;
    std::printf("%-5s %12zu %8zu %9zu %12.2f %14.2f %14.3f %13.1f\n",
                (std::to_string(scale) + "x").c_str(), controllers.size(), drives, volumes,
                split.total, split.library, median, readUs);
    double perDevice = median / static_cast<double>(controllers.size() + drives + volumes);
    if (scale == 1) ownPerDeviceAt1 = perDevice;
    else
      std::printf("      own work per device: %.2fx that of 1x\n", perDevice / ownPerDeviceAt1);
  }
  std::string cleanup = "rm -rf '" + root + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
