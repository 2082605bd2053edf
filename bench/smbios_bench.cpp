// SMBIOS reader: cost of a load and of one query on a large table (about the size of a VMware
// guest's: several hundred structures, a few dozen of them slots).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivSmbios.h"

namespace {

// Builds a synthetic SMBIOS image in memory, a 31-byte entry point followed by the structure
// table, and times the reader on it. The load benchmark pairs every init with a deinit inside the
// timed loop. The query benchmark loads once and frees the returned records in each iteration.
std::vector<uint8_t> bigDevice() {
  std::vector<uint8_t> table;
  auto add = [&table](uint8_t type, uint8_t length, const std::string& text) {
    const size_t start = table.size();
    table.resize(start + length, 0);
    table[start] = type;
    table[start + 1] = length;
    table[start + 4] = 1;  // first string
    table.insert(table.end(), text.begin(), text.end());
    table.push_back(0);
    table.push_back(0);
  };
  add(1, 27, "Bench Systems");
  // Of the 600 structures 60 are slots (type 9), 60 are onboard devices (type 41) and 480 are
  // filler of types 4 to 6.
  for (int i = 0; i < 600; ++i) {
    if (i % 10 == 0)
      add(9, 17, "PCIe Slot " + std::to_string(i / 10) + " r001u01p0i01");
    else if (i % 10 == 5)
      add(41, 11, "Onboard LAN r001u01p0i00");
    else
      add(static_cast<uint8_t>(4 + i % 3), 24, "Other structure text");
  }
  add(127, 4, "");
  std::vector<uint8_t> dev(31 + table.size(), 0);
  std::memcpy(dev.data(), "_SM_", 4);
  dev[5] = 31;
  // The table length is a 16-bit little-endian field: these 26978 bytes are stored as 0x62, then
  // 0x69.
  dev[0x16] = table.size() & 0xff;
  dev[0x17] = (table.size() >> 8) & 0xff;
  std::memcpy(dev.data() + 31, table.data(), table.size());
  return dev;
}

void BM_Load(benchmark::State& state) {
  const auto dev = bigDevice();
  for (auto _ : state) {
    benchmark::DoNotOptimize(SmBiosInitFromData(dev.data(), dev.size()));
    SmBiosDeinit();
  }
}
BENCHMARK(BM_Load);

void BM_QuerySlots(benchmark::State& state) {
  const auto dev = bigDevice();
  SmBiosInitFromData(dev.data(), dev.size());
  for (auto _ : state) {
    void* records = nullptr;
    int count = 0;
    benchmark::DoNotOptimize(getSmbiosRecordsByType(9, &records, &count));
    free(records);
  }
  SmBiosDeinit();
}
BENCHMARK(BM_QuerySlots);

}  // namespace

BENCHMARK_MAIN();
