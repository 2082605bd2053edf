// MegaRAID back-end: the cost of one storage pass as the storage manager makes it (the factory's
// discovery, then every controller's inventory, drive and volume discovery and enableEvents) for a
// large server (1x: 8 controllers, 240 drives, 64 volumes) and for twice and four times that,
// through the stand-in library (sim/storelib). Every controller's inventory discovery rebuilds the
// library's whole cache, so a pass makes one cache build per controller, plus the factory's
// controller build: its cost grows with the square of the number of controllers. Own work is the
// pass's wall time less the time spent inside the library's entry point, which the stand-in counts.
//
//   build/bin/megaraid_pass_bench
//
// Goal: a pass of 1x in under 20 ms of own work (a build every hour by default).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "kivMegaRAIDController.h"
#include "kivMegaRAIDControllerFactory.h"
#include "kivStoreLibInterface.h"

namespace {

using kivbench::padded;
using kivbench::writeFile;

// scale x: 8x controllers, each with 30 drives in slots 1 to 30 and 8 RAID5 volumes of three.
std::string fixture(int scale) { return kivbench::storeLibFixture(scale, "", 1); }

struct PassCounts {
  size_t controllers = 0, drives = 0, volumes = 0;
};

// One pass as the storage manager's build makes it; the references are released at the end.
PassCounts pass() {
  PassCounts counts;
  std::vector<IkivStorageController*> controllers;
  if (kivMegaRAIDControllerFactory::getInstance()->discoverControllers(controllers) < 0) return counts;
  for (IkivStorageController* controller : controllers) {
    kivStorageControllerInfo record;
    std::vector<kivDiskInfo> drives;
    std::vector<kivLogicalDiskInfo> volumes;
    if (controller->discoverInventory(record) < 0 || controller->discoverPhysicalDiskInventory(drives) < 0 ||
        controller->discoverLogicalDiskInventory(volumes) < 0)
      continue;
    controller->enableEvents();
    ++counts.controllers;
    counts.drives += drives.size();
    counts.volumes += volumes.size();
  }
  for (IkivStorageController* controller : controllers) kivControllerRelease(controller);
  return counts;
}

}  // namespace

int main(int, char** argv) {
  kivbench::ensureLibraryPath(argv, std::string(KIV_BINARY_DIR) + "/lib/storelib");
  char rootTemplate[] = "/tmp/kivmegaraidbench.XXXXXX";
  std::string root;
  if (!kivbench::makeStoreLibRoot(rootTemplate, root)) return 1;
  const size_t largest = fixture(4).size();
  writeFile(root + "/sim/storelib/fixture.txt", padded(fixture(1), largest));

  if (pass().controllers == 0) {
    std::fprintf(stderr, "megaraid_pass_bench: no controller through the stand-in library\n");
    return 1;
  }
  kivbench::BusyNs libraryNs = kivbench::storeLibBusyNs();
  if (libraryNs == nullptr) {
    std::fprintf(stderr, "megaraid_pass_bench: the stand-in's time counter is missing\n");
    return 1;
  }

  std::printf("%-5s %12s %8s %9s %10s %12s %13s %16s\n", "scale", "controllers", "drives",
              "volumes", "pass ms", "library ms", "own work ms", "per controller");
  for (int scale : {1, 2, 4}) {
    writeFile(root + "/sim/storelib/fixture.txt", padded(fixture(scale), largest));
    pass();  // the new controllers are made here
    PassCounts counts = pass();
    const kivbench::Split split = kivbench::measureSplit(15, libraryNs, [] { pass(); });
    double median = split.own;
    std::printf("%-5s %12zu %8zu %9zu %10.2f %12.2f %13.2f %13.3f ms\n",
                (std::to_string(scale) + "x").c_str(), counts.controllers, counts.drives,
                counts.volumes, split.total, split.library, median,
                median / static_cast<double>(counts.controllers));
  }
  kivMegaRAIDControllerFactory::getInstance()->shutdownFactory();
  std::string cleanup = "rm -rf '" + root + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
