// Short runs of the real kivExecutive under the shared server layout against zvksim, with the host
// manager disabled (its boot pause would hold every stop for 20 seconds): SIGINT and SIGPIPE stop it
// as SIGTERM does, a run without a usable configuration starts on the built-in defaults and says
// so, and the crash report of a simulated fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "kivTestDaemon.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::eventIds;

// Starts a daemon and a simulator in a scratch root of their own for each run, then judges the
// daemon from outside: by its exit status, the events the simulator got, its logs and its
// start/stop record. The constructor does the whole launch, so a test goes straight on to wait for
// a sign of life, send a signal or collect the status. The log accessors read the files anew on
// each call, which lets them serve as polling conditions.
class DaemonRun {
 public:
  // The order matters: the root is laid out first, the environment completed next, and the daemon
  // comes last because it takes both as it starts.
  explicit DaemonRun(const std::vector<std::string>& layout, const std::vector<std::string>& moreEnv = {},
               bool removeConfig = false)
      : env_(kivtest::layOutServerRoot(root_, layout)) {
    // Done after the layout and before the launch, so the daemon finds no file at its first read.
    if (removeConfig) ::unlink(root_.path("/opt/orxkiv/vital/kiv.conf").c_str());
    env_.insert(env_.end(), moreEnv.begin(), moreEnv.end());
    sim_ = std::make_unique<kivtest::ZvkSim>(root_);
    daemon_ = std::make_unique<kivtest::BackgroundProcess>(
        std::vector<std::string>{kivtest::binPath("kivExecutive")}, env_, root_.path("/daemon.out"));
  }
  const kivtest::ScratchRoot& root() const { return root_; }
  kivtest::ZvkSim& sim() { return *sim_; }
  kivtest::BackgroundProcess& daemon() { return *daemon_; }
  std::string mainLog() const { return kivtest::readFile(root_.path("/log/kiv.log")); }
  std::string debugLog() const { return kivtest::readFile(root_.path("/log/kivdebug.log")); }
  std::string output() const { return kivtest::readFile(root_.path("/daemon.out")); }
  // Polls the debug log, not the main one, and gives false if the line has not appeared within the
  // limit.
  bool waitReady() {
    return kivtest::waitFor(
        [&] { return debugLog().find("KIV ready. Waiting for a SIGTERM or SIGINT") != std::string::npos; },
        15000);
  }

 private:
  // Must stay ahead of env_, whose initialiser lays files out in it. Destruction runs in reverse,
  // so the daemon object goes first and the root last.
  kivtest::ScratchRoot root_;
  std::vector<std::string> env_;
  std::unique_ptr<kivtest::ZvkSim> sim_;
  std::unique_ptr<kivtest::BackgroundProcess> daemon_;
};

const std::vector<std::string> kNoHost = {"--resources", "FibreChannelDevices,EthernetDevices"};

TEST(KivExecutiveSignals, SigintAndSigpipeStopItAsSigtermDoes) {
  for (int signal : {SIGINT, SIGPIPE}) {
    SCOPED_TRACE(signal);
    DaemonRun run(kNoHost);
    ASSERT_TRUE(run.sim().ready());
    // Both signals end a process by default, so one sent too early could kill the daemon instead
    // of stopping it in order.
    ASSERT_TRUE(run.waitReady()) << run.output();
    ::kill(run.daemon().pid(), signal);
    EXPECT_EQ(run.daemon().wait(10000), 0) << run.output();
    EXPECT_EQ(eventIds(run.sim().eventObjects()), (std::vector<int>{434, 435}));
    const std::string debug = run.debugLog();
    // The sender is this test process, since it calls kill() itself.
    EXPECT_NE(debug.find("Sending order to various modules to terminate. (Signal: " +
                         std::to_string(signal) + "; Sender PID: " + std::to_string(getpid()) + ")"),
              std::string::npos);
    EXPECT_NE(run.mainLog().find("KIVExecutive received shutdown notification. Stopping..."),
              std::string::npos);
    // Without the host manager: no boot detection, so no synchronisation either.
    EXPECT_TRUE(kivtest::vimCmdCalls(run.root()).empty());
    const std::string record = run.root().read("/opt/orxkiv/vital/orxKIVStartStop.txt");
    // rfind with position 0 matches only at the very start, so this is a "begins with" check.
    EXPECT_EQ(record.rfind("last_start ", 0), 0u) << record;
    EXPECT_NE(record.find("\ncurrent_start 0\n"), std::string::npos) << record;
  }
}

TEST(KivExecutiveSignals, NoUsableConfigurationStartsOnDefaults) {
  DaemonRun run({"--record", "none"},
          {"LD_PRELOAD=" + kivtest::libPath("libipmidev.so") + ":" + kivtest::libPath("libkivsyslogrec.so")},
          true);
  ASSERT_TRUE(run.sim().ready());
  // Holds the scratch path, so it can only be built once the run exists.
  const std::string warning = "An error occurred in reading the configuration file " +
                              run.root().path("/opt/orxkiv/vital/kiv.conf") +
                              ". Resorting to default settings.";
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& line : kivtest::readSyslog(run.root().path("/syslog.log")))
      out.push_back(line.message);
    return out;
  };
  // Index of the first line containing the part, or -1; signed so that -1 stays below every real
  // index.
  auto indexOf = [&](const std::vector<std::string>& lines, const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  ASSERT_TRUE(kivtest::waitFor([&] { return indexOf(messages(), warning) >= 0; }, 15000))
      << run.output();
  const auto lines = messages();
  const long banner = indexOf(lines, "] *** Started Kivoran (KIV) - Version-3.1.3.0 ***");
  // Needed before the comparison: a missing banner gives -1, which would pass as earlier than the
  // warning.
  ASSERT_GE(banner, 0);
  EXPECT_LT(banner, indexOf(lines, warning));
  ASSERT_TRUE(kivtest::waitFor([&] { return !run.sim().events().empty(); }, 5000));
  EXPECT_EQ(run.sim().eventObjects().front()["ID"], 434);
  EXPECT_TRUE(run.daemon().running());
  // With the defaults the host manager runs, and its boot pause would hold a stop: end it hard.
  run.daemon().signal(SIGKILL);
  run.daemon().wait(5000);
}

TEST(KivExecutiveSignals, SimulatedFaults) {
  // One run: the setting's text, the signal to simulate, and the status expected from wait(), 128
  // plus the signal number: 139 for 11, 134 for 6. The last case shows that the status stays 139
  // when no report is written.
  struct Case {
    const char* capture;
    int fault;
    int status;
    const char* description;  // nullptr: no report
  };
  const std::vector<Case> cases = {
      {"true", 11, 128 + SIGSEGV, "Segmentation fault"},
      {"true", 6, 128 + SIGABRT, "Aborted"},
      {"false", 11, 128 + SIGSEGV, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fault) + " capture " + c.capture);
    std::vector<std::string> layout = kNoHost;
    layout.insert(layout.end(), {"--conf", std::string("CaptureUnhandledExceptionStack=") + c.capture,
                                 "--conf", "SimulateUnhandledException=" + std::to_string(c.fault)});
    DaemonRun run(layout);
    ASSERT_TRUE(run.sim().ready());
    // No wait for readiness here, as the fault ends the daemon by itself; the log is read only
    // after that.
    EXPECT_EQ(run.daemon().wait(15000), c.status) << run.output();
    const std::string log = run.mainLog();
    const std::string simulated = c.fault == 11 ? "Simulating unhandled exception SIGSEGV. (11)"
                                                : "Simulating unhandled exception SIGABRT. (6)";
    EXPECT_NE(log.find(simulated), std::string::npos) << log;
    const size_t entry = log.find("Encountered unhandled exception.");
    if (c.description == nullptr) {
      EXPECT_EQ(entry, std::string::npos);
      continue;
    }
    ASSERT_NE(entry, std::string::npos) << log;
    // The signal number is recovered from the status, 139 - 128 = 11, and the first backtrace
    // frame must follow on the very next line.
    const std::regex first("\\*\\*\\* \\[PID " + std::to_string(run.daemon().pid()) + "\\] Signal " +
                           std::to_string(c.status - 128) + " " + c.description +
                           ", address is (0|0x[0-9a-f]+) from 0x[0-9a-f]+ \\*\\*\\*\n"
                           "    \\[bt\\]: \\(0\\) ");
    EXPECT_TRUE(std::regex_search(log.substr(entry), first)) << log.substr(entry);
    // The pattern accepts either form of address; for signal 11 it must be plain 0.
    if (c.fault == 11) {
      EXPECT_NE(log.find("address is 0 from 0x"), std::string::npos);
    }
    // The start was recorded but never the stop: the next run sees a disorderly end.
    EXPECT_NE(run.root().read("/opt/orxkiv/vital/orxKIVStartStop.txt").find("current_start "),
              std::string::npos);
  }
}

}  // namespace
