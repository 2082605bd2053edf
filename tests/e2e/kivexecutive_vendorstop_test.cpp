// The real kivExecutive stopped while a vendor library misbehaves: a storage-library command that
// takes seconds or a minute while the library's event thread is inside the daemon's callback, an HBA
// call that hangs, a vendor that claims four billion ports. Whatever the vendor does, SIGTERM ends
// the daemon within 10 s: the stop event is sent, the stop is recorded and the exit status is 0; a
// manager's thread still inside the vendor's call at the stop's deadline is left behind with one
// log line naming it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kivTestDaemon.h"
#include "kivTestHbaApi.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using Clock = std::chrono::steady_clock;

class DaemonRun {
 public:
  explicit DaemonRun(const std::vector<std::string>& layout) : env_(kivtest::layOutServerRoot(root_, layout)) {}
  void start() {
    sim_ = std::make_unique<kivtest::ZvkSim>(root_);
    ASSERT_TRUE(sim_->ready()) << sim_->output();
    daemon_ = std::make_unique<kivtest::BackgroundProcess>(
        std::vector<std::string>{kivtest::binPath("kivExecutive")}, env_, root_.path("/daemon.out"));
  }
  const kivtest::ScratchRoot& root() const { return root_; }
  kivtest::ZvkSim& sim() { return *sim_; }
  pid_t pid() const { return daemon_->pid(); }
  std::string mainLog() const { return kivtest::mainLogOf(root_); }
  std::string debugLog() const { return kivtest::debugLogOf(root_); }
  // The daemon's output and the end of its log, for a failure's message.
  std::string output() const {
    const std::string log = mainLog();
    return kivtest::readFile(root_.path("/daemon.out")) +
           (log.size() > 6000 ? "...\n" + log.substr(log.size() - 6000) : log);
  }
  // SIGTERM: the exit status and how long the daemon took (-1 status: not within timeoutMs).
  std::pair<int, double> stop(int timeoutMs) {
    const auto start = Clock::now();
    daemon_->signal(SIGTERM);
    const int status = daemon_->wait(timeoutMs);
    return {status, std::chrono::duration<double>(Clock::now() - start).count()};
  }

 private:
  kivtest::ScratchRoot root_;
  std::vector<std::string> env_;
  std::unique_ptr<kivtest::ZvkSim> sim_;
  std::unique_ptr<kivtest::BackgroundProcess> daemon_;
};

std::vector<std::string> layoutFor(const char* resource) {
  return {"--record", "none", "--resources", resource, "--conf", "InventoryQueryIntervalInSeconds=1"};
}

// The library's event thread is inside the daemon's callback, rebuilding the drive cache over a
// drive-information command that now takes `ms` (the event costs dozens of commands).
void eventDuringSlowCommands(DaemonRun& run, int ms) {
  ASSERT_TRUE(kivtest::waitFor([&] { return !run.sim().inventories().empty(); }, 20000)) << run.output();
  kivtest::writeStorelibFixture(
      run.root().dir(), kivtest::readFile(kivtest::fixturePath("storelib/server.txt")) +
                            "delay pd-info ms=" + std::to_string(ms) + "\n");
  kivtest::injectStorelibEvent(run.root().dir(),
                               "ctrl=0 code=272 locale=0x0002 class=2 argtype=1 pd=12 slot=5 "
                               "desc=\"Drive in bay 5 failed\"");
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return run.mainLog().find("[Msg # 0x0110] Drive in bay 5 failed") != std::string::npos; },
      10000))
      << run.output();
  // Into its first slow command.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The Fibre Channel build is inside the adapter's first call.
void insideTheFirstAdapter(DaemonRun& run) {
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return run.debugLog().find("Adapter name is qlogic-qle2692-0") != std::string::npos; },
      20000))
      << run.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

const char* const kAdapter =
    "library record-calls=0\n"
    "adapter name=qlogic-qle2692-0 model=QLE2692 description=\"QLE2692 Dual Port 16Gb FC\" "
    "node=20:00:f4:e9:d4:58:dd:b6 ";

std::string serverStorage() { return kivtest::readFile(kivtest::fixturePath("storelib/server.txt")); }

struct Case {
  const char* name;
  const char* resource;
  std::string storelibFixture;  // empty: none
  std::string hbaapiFixture;    // empty: none
  std::function<void(DaemonRun&)> provoke;
  // The manager's thread left behind at the deadline, and the vendor call it is said to be in;
  // null when every thread must be joined.
  const char* leftBehind;
  const char* vendorCall;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VendorStop : public ::testing::TestWithParam<Case> {};

TEST_P(VendorStop, EndsWithinTenSecondsInOrder) {
  const Case& c = GetParam();
  DaemonRun run(layoutFor(c.resource));
  if (!c.storelibFixture.empty()) kivtest::writeStorelibFixture(run.root().dir(), c.storelibFixture);
  if (!c.hbaapiFixture.empty()) kivtest::writeHbaapiFixture(run.root().dir(), c.hbaapiFixture);
  run.start();
  if (HasFatalFailure()) return;
  c.provoke(run);
  if (HasFatalFailure()) return;

  const auto [status, seconds] = run.stop(30000);
  std::printf("%s: stop took %.2f s\n", c.name, seconds);
  EXPECT_EQ(status, 0) << run.output();
  EXPECT_LT(seconds, 10.0);
  const std::vector<int> ids = kivtest::eventIds(run.sim().eventObjects());
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 434);
  EXPECT_EQ(ids.back(), 435);
  const auto record = kivtest::recordValues(run.root().read("/opt/orxkiv/vital/orxKIVStartStop.txt"));
  EXPECT_EQ(record.at("current_start"), 0) << "the stop was recorded";

  const std::string log = run.mainLog();
  if (c.leftBehind == nullptr) {
    EXPECT_EQ(log.find("left behind."), std::string::npos) << run.output();
  } else {
    std::string line = std::string("JOB_MGR: ") + c.leftBehind + " did not stop within 6000 ms";
    if (c.vendorCall != nullptr) line += std::string(" (inside the vendor call ") + c.vendorCall + ")";
    line += "; left behind.";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << run.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, VendorStop,
    ::testing::Values(
        Case{"StorageLibraryCommandOf3sDuringAnEvent", "StorageControllers", serverStorage(), "",
             [](DaemonRun& run) { eventDuringSlowCommands(run, 3000); },
             "Resource manager StorageControllers", "ProcessLibCommand"},
        Case{"StorageLibraryCommandOf60sDuringAnEvent", "StorageControllers", serverStorage(), "",
             [](DaemonRun& run) { eventDuringSlowCommands(run, 60000); },
             "Resource manager StorageControllers", "ProcessLibCommand"},
        Case{"HbaCallOf60s", "FibreChannelDevices", "",
             std::string(kAdapter) + "delay-ms=60000\nport wwn=21:00:f4:e9:d4:58:dd:b6 state=online\n",
             insideTheFirstAdapter, "Resource manager FibreChannelDevices", "HBA_GetAdapterAttributes"},
        // The claim is bounded: the pass reads 64 ports and ends, and the stop finds an idle thread.
        Case{"FourBillionClaimedPorts", "FibreChannelDevices", "", std::string(kAdapter) + "ports=4294967295\n",
             [](DaemonRun& run) {
               ASSERT_TRUE(kivtest::waitFor(
                   [&] {
                     return run.mainLog().find("FC_RM: Adapter qlogic-qle2692-0 reports 4294967295 "
                                               "ports; only the first 64 are read.") != std::string::npos &&
                            !run.sim().inventories().empty();
                   },
                   20000))
                   << run.output();
             },
             nullptr, nullptr}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Every descriptor of the running daemon beyond the standard three is close-on-exec, those it was
// started with included: a child that a vendor library starts (not through the daemon's command
// runner, which closes them itself) inherits none of them.
TEST(VendorChildren, InheritNoDescriptorOfTheDaemon) {
  DaemonRun run({"--record", "none", "--conf", "InventoryQueryIntervalInSeconds=1", "--storelib",
                 kivtest::fixturePath("storelib/server.txt"), "--hbaapi",
                 kivtest::fixturePath("hbaapi/server.txt")});
  // Handed down by whoever started the daemon, without close-on-exec.
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(0, ::pipe(pipeEnds));
  const int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  run.start();
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ::close(devNull);
  if (HasFatalFailure()) return;
  // Everything open that a run opens: the inventory of every manager is out.
  ASSERT_TRUE(kivtest::waitFor(
      [&] {
        const auto docs = run.sim().inventories();
        return !docs.empty() && docs.back().find("\"Oem\"") != std::string::npos;
      },
      60000))
      << run.output();

  const std::string fds = "/proc/" + std::to_string(run.pid()) + "/fd";
  std::vector<std::string> inheritable;
  size_t seen = 0;
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) <= 2) continue;
      ++seen;
      const std::string info = kivtest::readFile("/proc/" + std::to_string(run.pid()) + "/fdinfo/" + name);
      const size_t at = info.find("flags:");
      if (at == std::string::npos) continue;  // closed meanwhile
      const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
      char target[512] = {};
      const ssize_t n = ::readlink((fds + "/" + name).c_str(), target, sizeof target - 1);
      if ((flags & O_CLOEXEC) == 0) inheritable.push_back(name + " -> " + std::string(target, n > 0 ? n : 0));
    }
    ::closedir(dir);
  }
  EXPECT_GE(seen, 4u) << "the log files, the request pipe and the stop pipe at least";
  EXPECT_TRUE(inheritable.empty()) << ::testing::PrintToString(inheritable);
  const auto [status, seconds] = run.stop(15000);
  EXPECT_EQ(status, 0) << run.output();
}

}  // namespace
