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
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kivMegaRAIDController.h"
#include "kivMegaRAIDControllerFactory.h"
#include "kivStoreLibInterface.h"

namespace {

const std::string kBuild = KIV_BINARY_DIR;

// The loader reads LD_LIBRARY_PATH at start only: run again with the stand-in on it.
void ensureLibraryPath(char** argv) {
  std::string dir = kBuild + "/lib/storelib";
  const char* current = std::getenv("LD_LIBRARY_PATH");
  if (current != nullptr && std::string(current).find(dir) != std::string::npos) return;
  std::string value = dir + (current != nullptr && *current ? std::string(":") + current : "");
  setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("execv");
  std::exit(1);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// scale x: 8x controllers, each with 30 drives and 8 RAID5 volumes of three drives.
std::string fixture(int scale) {
  std::string text = "library record-calls=0\n";
  char line[512];
  for (int c = 0; c < 8 * scale; ++c) {
    std::snprintf(line, sizeof line,
                  "controller id=%d serial=SK%08d subdevice=0x9361 firmware=4.680.00-8527 "
                  "pci=0000:%02x:00.0\n",
                  c, 4170000 + c, 0x17 + c);
    text += line;
    for (int d = 0; d < 30; ++d) {
      std::snprintf(line, sizeof line,
                    "drive ctrl=%d id=%d slot=%d state=24 interface=2 blocks=2344225968 "
                    "block-size=512 vendor=SEAGATE product=ST1200MM0088 revision=N003 "
                    "serial=Z40%05dR%02d\n",
                    c, 8 + d, d + 1, c, d);
      text += line;
    }
    for (int v = 0; v < 8; ++v) {
      int first = 8 + (v * 3) % 30;
      std::snprintf(line, sizeof line,
                    "volume ctrl=%d target=%d raid=5 span=1 state=3 blocks=7032676352 "
                    "durable=600605b00a1b2c3d%08x%08x members=%d,%d,%d\n",
                    c, v, c, v, first, first + 1, first + 2);
      text += line;
    }
  }
  return text;
}

// The stand-in reads its whole fixture at every command: every scale's fixture is padded to the
// size of the largest, so the scales differ in their devices only.
std::string padded(std::string text, size_t size) {
  std::string comment = "# " + std::string(76, '-') + "\n";
  while (text.size() + comment.size() <= size) text += comment;
  return text;
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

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
  ensureLibraryPath(argv);
  char rootTemplate[] = "/tmp/kivmegaraidbench.XXXXXX";
  if (mkdtemp(rootTemplate) == nullptr) return 1;
  std::string root = rootTemplate;
  setenv("KIV_ROOT", root.c_str(), 1);
  std::string mkdirs = "mkdir -p '" + root + "/opt/orxkiv/vital' '" + root + "/sim/storelib' '" +
                       root + "/log'";
  if (std::system(mkdirs.c_str()) != 0) return 1;
  // Error lines only: no log line is formatted in the measured passes.
  writeFile(root + "/opt/orxkiv/vital/kiv.conf",
            "{\"KIVLogLocation\": \"" + root + "/log/kiv.log\", \"DebugLogLocation\": \"" + root +
                "/log/kivdebug.log\", \"EnableDebugLog\": false, \"LoggingLevel\": \"error\"}\n");
  const size_t largest = fixture(4).size();
  writeFile(root + "/sim/storelib/fixture.txt", padded(fixture(1), largest));

  if (pass().controllers == 0) {
    std::fprintf(stderr, "megaraid_pass_bench: no controller through the stand-in library\n");
    return 1;
  }
  void* handle = dlopen(kivsl::kLibraryName, RTLD_LAZY | RTLD_NOLOAD);
  auto libraryNs =
      handle != nullptr ? reinterpret_cast<uint64_t (*)()>(dlsym(handle, "kivsim_storelib_busy_ns"))
                        : nullptr;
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
    constexpr int kPasses = 15;
    std::vector<double> own, total, library;
    for (int i = 0; i < kPasses; ++i) {
      uint64_t before = libraryNs();
      auto start = std::chrono::steady_clock::now();
      pass();
      double wall = ms(std::chrono::steady_clock::now() - start);
      double lib = static_cast<double>(libraryNs() - before) / 1e6;
      total.push_back(wall);
      library.push_back(lib);
      own.push_back(wall - lib);
    }
    std::sort(own.begin(), own.end());
    std::sort(total.begin(), total.end());
    std::sort(library.begin(), library.end());
    double median = own[kPasses / 2];
    std::printf("%-5s %12zu %8zu %9zu %10.2f %12.2f %13.2f %13.3f ms\n",
                (std::to_string(scale) + "x").c_str(), counts.controllers, counts.drives,
                counts.volumes, total[kPasses / 2], library[kPasses / 2], median,
                median / static_cast<double>(counts.controllers));
  }
  kivMegaRAIDControllerFactory::getInstance()->shutdownFactory();
  std::string cleanup = "rm -rf '" + root + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
