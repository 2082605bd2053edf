// Fault injection of the job manager: SimulateUnhandledException 11 ends the process by SIGSEGV and
// 6 by SIGABRT right after the first resource-manager thread is created; other values do nothing.
// Each case runs in a child that reads its own configuration (this process never loads one).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "kivJobManager.h"
#include "kivTestSupport.h"

namespace {

struct FaultCase {
  const char* value;
  int status;             // 128 + signal, or the exit status
  const char* logLine;    // expected in the log, or null for none
};

TEST(FaultInjection, SimulatedUnhandledExceptionEndsTheProcessBySignal) {
  const FaultCase cases[] = {
      {"11", 128 + SIGSEGV, "JOB_MGR: Simulating unhandled exception SIGSEGV. (11)"},
      {"6", 128 + SIGABRT, "JOB_MGR: Simulating unhandled exception SIGABRT. (6)"},
      {"0", 0, nullptr},
      {"-1", 0, nullptr},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.value);
    kivtest::ScratchRoot root;
    root.write("/opt/orxkiv/vital/kiv.conf",
               std::string("{\"EnableResources\":[\"NoSuchResource\"],\"LoggingLevel\":\"Info\","
                           "\"SimulateUnhandledException\":") +
                   c.value + ",\"KIVLogLocation\":\"" + root.path("/log/kiv.log") + "\"}");
    kivtest::RunResult r = kivtest::runInChild(
        [] {
          // Nothing may catch the simulated exception, not even the child runner.
          auto start = []() noexcept { kivJobManager::getInstance()->startResourceManagers(); };
          start();
          kivJobManager::getInstance()->stopResourceManagers();
          return 0;
        },
        20);
    EXPECT_EQ(c.status, r.status) << r.output;
    std::string log = root.read("/log/kiv.log");
    if (c.logLine != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.logLine)) << log;
      // The start was recorded before the first thread; the crash left no stop record behind.
      EXPECT_EQ(0u, root.read("/opt/orxkiv/vital/orxKIVStartStop.txt").find("current_start "));
    } else {
      EXPECT_EQ(std::string::npos, log.find("Simulating unhandled exception")) << log;
      EXPECT_NE(std::string::npos, log.find("KIV Exiting Gracefully!")) << log;
    }
  }
}

}  // namespace
