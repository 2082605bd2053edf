// Costs of reading host facts: one command run (what every localcli, vim-cmd call pays), the saved
// PCI list searched for one card's subsystem vendor (once per adapter per inventory build) and the
// Fibre Channel topology fill, on a list the size of a large host's (300 PCI functions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kivCommand.h"
#include "kivOSInterface.h"
#include "kivUtils.h"

namespace {

std::string bigPciList() {
  std::string list;
  char address[16];
  for (int i = 0; i < 300; ++i) {
    std::snprintf(address, sizeof address, "0000:%02x:%02x.%x", i / 8, (i / 2) % 4, i % 8);
    list += std::string(address) + "\n   Address: " + address + "\n   Segment: 0x0000\n" +
            "   VMkernel Name: vmhba" + std::to_string(i) + "\n   Vendor ID: 0x1000\n" +
            "   Device ID: 0x005d\n   SubVendor ID: 0x1000\n   SubDevice ID: 0x3020\n" +
            "   Module Name: lsi_mr3\n   Physical Slot: 4294967295\n" +
            "   Slot Description: Chassis slot 2; function 0; relative bdf 3b:00.0\n\n";
  }
  return list;
}

void BM_RunCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kivcmd::runCommand({"/bin/true"}));
}
BENCHMARK(BM_RunCommand);

void BM_SubvendorFromSavedList(benchmark::State& state) {
  const std::string list = bigPciList();
  for (auto _ : state)
    benchmark::DoNotOptimize(kivpcilist::blockFieldValues(list, "0000:25:01.7", "SubVendor ID"));
}
BENCHMARK(BM_SubvendorFromSavedList);

void BM_FcTopologyFill(benchmark::State& state) {
  const std::string list = bigPciList();
  kivUtils u;
  for (auto _ : state) {
    kivUtils::fcGeoIDMap.clear();
    benchmark::DoNotOptimize(u.fillFcInfoMap(list));
  }
}
BENCHMARK(BM_FcTopologyFill);

}  // namespace

BENCHMARK_MAIN();
