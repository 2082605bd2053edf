// Storage library cache: the cost of a full cache build and of the readers' copies for a large
// server (1x: 8 controllers, 240 drives, 64 volumes) and for twice and four times that, through
// the stand-in library (sim/storelib). A build's own work is its wall time less the time spent
// inside the library's entry point, which the stand-in counts itself.
//
//   build/bin/storelib_cache_bench
//
// Goal: the build's own work for 1x under 5 ms, and linear in the number of devices.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// scale x: 8x controllers, each with 30 drives and 8 volumes (RAID5 of four, RAID1 of two, ...).
std::string fixture(int scale) {
  std::string text = "library record-calls=0\n";
  char line[512];
  for (int c = 0; c < 8 * scale; ++c) {
    std::snprintf(line, sizeof line,
                  "controller id=%d serial=SK%08d vendor=0x1000 device=0x005d subvendor=0x1000 "
                  "subdevice=0x9361 firmware=4.680.00-8527 pci=0000:%02x:00.0\n",
                  c, 4170000 + c, 0x17 + c);
    text += line;
    for (int d = 0; d < 30; ++d) {
      std::snprintf(line, sizeof line,
                    "drive ctrl=%d id=%d slot=%d state=24 interface=2 blocks=2344225968 "
                    "block-size=512 vendor=SEAGATE product=ST1200MM0088 revision=N003 "
                    "serial=Z40%05dR%02d\n",
                    c, 8 + d, d, c, d);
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

// The stand-in reads its whole fixture at every command, which pushes the caller's data out of the
// caches in proportion to the file's size. Every scale's fixture is padded with comment lines to
// the size of the largest, so the scales differ in their devices only.
std::string padded(std::string text, size_t size) {
  std::string comment = "# " + std::string(76, '-') + "\n";
  while (text.size() + comment.size() <= size) text += comment;
  return text;
}

uint64_t (*gLibraryNs)() = nullptr;

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int, char** argv) {
  ensureLibraryPath(argv);
  char rootTemplate[] = "/tmp/kivstorelibbench.XXXXXX";
  if (mkdtemp(rootTemplate) == nullptr) return 1;
  std::string root = rootTemplate;
  setenv("KIV_ROOT", root.c_str(), 1);
  std::string mkdirs = "mkdir -p '" + root + "/opt/orxkiv/vital' '" + root + "/sim/storelib' '" +
                       root + "/log'";
  if (std::system(mkdirs.c_str()) != 0) return 1;
  // Error lines only: no log line is formatted in the measured builds.
  writeFile(root + "/opt/orxkiv/vital/kiv.conf",
            "{\"KIVLogLocation\": \"" + root + "/log/kiv.log\", \"DebugLogLocation\": \"" + root +
                "/log/kivdebug.log\", \"EnableDebugLog\": false, \"LoggingLevel\": \"error\"}\n");
  writeFile(root + "/sim/storelib/fixture.txt", fixture(1));

  kivStoreLibInterface* sl = kivStoreLibInterface::getInstance();
  if (sl->kivStoreInit() != 1) {
    std::fprintf(stderr, "storelib_cache_bench: the stand-in library could not be bound\n");
    return 1;
  }
  void* handle = dlopen(kivsl::kLibraryName, RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr)
    gLibraryNs = reinterpret_cast<uint64_t (*)()>(dlsym(handle, "kivsim_storelib_busy_ns"));
  if (gLibraryNs == nullptr) {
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
    constexpr int kBuilds = 30;
    std::vector<double> own, total, library;
    for (int i = 0; i < kBuilds; ++i) {
      uint64_t before = gLibraryNs();
      auto start = std::chrono::steady_clock::now();
      sl->cacheBuild("All");
      double wall = ms(std::chrono::steady_clock::now() - start);
      double lib = static_cast<double>(gLibraryNs() - before) / 1e6;
      total.push_back(wall);
      library.push_back(lib);
      own.push_back(wall - lib);
    }
    std::sort(own.begin(), own.end());
    std::sort(total.begin(), total.end());
    std::sort(library.begin(), library.end());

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
    double median = own[kBuilds / 2];
    std::printf("%-5s %12zu %8zu %9zu %12.2f %14.2f %14.3f %13.1f\n",
                (std::to_string(scale) + "x").c_str(), controllers.size(), drives, volumes,
                total[kBuilds / 2], library[kBuilds / 2], median, readUs);
    double perDevice = median / static_cast<double>(controllers.size() + drives + volumes);
    if (scale == 1) ownPerDeviceAt1 = perDevice;
    else
      std::printf("      own work per device: %.2fx that of 1x\n", perDevice / ownPerDeviceAt1);
  }
  std::string cleanup = "rm -rf '" + root + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
