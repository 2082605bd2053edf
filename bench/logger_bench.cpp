// Cost of one log line: written to a file, and refused by the level (which every hot path pays).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "Logger.h"

namespace {

// The static initialiser runs once, on the first call, so both benchmarks share one logger and one
// scratch root.
CPlusPlusLogging::Logger* benchLogger() {
  static CPlusPlusLogging::Logger* logger = [] {
    char dir[] = "/tmp/kivbench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("KIV_ROOT", dir, 1);
    std::string root(dir);
    std::string cmd = "mkdir -p " + root + "/opt/orxkiv/vital " + root + "/opt/orxkiv/tmp";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // The temporary stream is closed at the end of this statement, so the configuration is fully
    // written before getInstance runs.
    std::ofstream(root + "/opt/orxkiv/vital/kiv.conf")
        << "{\"LoggingLevel\": \"Warning\", \"KIVLogLocation\": \"" << root << "/log/kiv.log\"}";
    return CPlusPlusLogging::Logger::getInstance();
  }();
  return logger;
}

void BM_FileLine(benchmark::State& state) {
  // Fetched before the loop, which keeps the one-time setup out of the timed iterations.
  auto* log = benchLogger();
  for (auto _ : state) log->warning("controller 0 reported drive 12 predictive failure", "SAS_RM", 421);
}
BENCHMARK(BM_FileLine);

void BM_FilteredLine(benchmark::State& state) {
  auto* log = benchLogger();
  // Info ranks below the configured Warning level, unlike the call in BM_FileLine.
  for (auto _ : state) log->info("inventory ready", "JSON_AGGR", 99);
}
BENCHMARK(BM_FilteredLine);

}  // namespace

BENCHMARK_MAIN();
