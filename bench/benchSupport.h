#pragma once
// Helpers the benchmark programs share: files, child processes, the storage library stand-in's
// scratch root, re-execution and time counter, and the large server's adapter fixtures.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kivbench {

bool exists(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

double ms(std::chrono::steady_clock::duration d);

// Forks argv[0] in a session of its own, with env added to this environment and its output (both
// streams) in the file `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& output);
// Sends signal and waits at most `seconds` for the exit, then kills; the exit status, 128 + the
// signal that ended it, or 137 when it had to be killed.
int stopAndWait(pid_t pid, int signal, int seconds);

// ---- The storage library stand-in (sim/storelib) ----

// The loader reads LD_LIBRARY_PATH at start only: runs this program again with `dir` on it, unless
// it is there already.
void ensureLibraryPath(char** argv, const std::string& dir);

// A scratch root made from `rootTemplate` (mkdtemp) with the stand-in's directory and a kiv.conf
// that logs errors only, so no log line is formatted in the measured work. KIV_ROOT is set to it.
// False when it cannot be made.
bool makeStoreLibRoot(char* rootTemplate, std::string& root);

// A large server's fixture at `scale`: 8 x scale 3108 controllers (their lines carry
// `controllerFields`, "key=value " each, after the serial), each with 30 SAS drives in slots from
// `firstSlot` and 8 RAID5 volumes of three drives; the call log off.
std::string storeLibFixture(int scale, const std::string& controllerFields, int firstSlot);
// The controller, drive and volume lines of such a fixture for `count` controllers, without the
// library line.
std::string storeLibControllers(int count, const std::string& controllerFields, int firstSlot);

// The stand-in reads its whole fixture at every command, which pushes the caller's data out of the
// caches in proportion to the file's size: fixtures of several scales padded with comment lines to
// the size of the largest differ in their devices only.
std::string padded(std::string text, size_t size);

// The stand-in's count of nanoseconds spent inside its entry point; null when the loaded library
// has none.
using BusyNs = uint64_t (*)();
BusyNs storeLibBusyNs();

// Median wall time, time inside the library and own work (wall less library) of `runs` calls of
// work(), in milliseconds.
struct Split {
  double total = 0, library = 0, own = 0;
};
template <typename Work>
Split measureSplit(int runs, BusyNs libraryNs, Work work) {
  std::vector<double> own, total, library;
  for (int i = 0; i < runs; ++i) {
    uint64_t before = libraryNs();
    auto start = std::chrono::steady_clock::now();
    work();
    double wall = ms(std::chrono::steady_clock::now() - start);
    double lib = static_cast<double>(libraryNs() - before) / 1e6;
    total.push_back(wall);
    library.push_back(lib);
    own.push_back(wall - lib);
  }
  std::sort(own.begin(), own.end());
  std::sort(total.begin(), total.end());
  std::sort(library.begin(), library.end());
  const size_t middle = static_cast<size_t>(runs / 2);
  return Split{total[middle], library[middle], own[middle]};
}

// ---- The large server's adapters ----
//
// The large server of the document and daemon benchmarks: 8 storage controllers with 240 drives and
// 64 volumes (storeLibFixture), 16 Fibre Channel ports on 8 dual-port adapters and 16 network ports,
// all times a scale.
constexpr int kLargeServerNicPorts = 16;
constexpr int kLargeServerFcAdapters = 8;

// The localcli stand-in's adapter list of `ports` ports in the real layout, and each port's details,
// under root/sim/localcli.
void writeNicFixtures(const std::string& root, int ports);
// The HBA API stand-in's fixture of `adapters` dual-port QLogic adapters, as
// root/sim/hbaapi/libkivhbaapi.txt.
void writeFcFixture(const std::string& root, int adapters);

}  // namespace kivbench
