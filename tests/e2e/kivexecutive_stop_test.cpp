// The real kivExecutive stopped at awkward moments: with many client requests queued, during a
// command that hangs at start-up, while a manager's command hangs, and when it crashes during one.
// A stop is bounded by the daemon itself, never by its peers, and no command's child outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kivTestDaemon.h"
#include "kivTestNic.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivtest::eventIds;

const std::string kSent = "kivCli: Test Event sent to ZVK. Please check logs for details.\n";
const std::string kNotSent =
    "kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n";
// A client whose request found the pipe closed, and one that was waiting for its reply when it went.
const std::string kFailed = "KIV CLI failed. Please check log for details.\n";
const std::string kGone = "kivCli: kivExecutive stopped before it replied.\n" + kFailed;
const std::vector<std::string> kNoHost = {"--resources", "FibreChannelDevices,EthernetDevices"};

class DaemonRun {
 public:
  explicit DaemonRun(const std::vector<std::string>& layout,
                     const std::function<void(const kivtest::ScratchRoot&)>& prepare = nullptr)
      : env_(kivtest::layOutServerRoot(root_, layout)) {
    if (prepare) prepare(root_);
    sim_ = std::make_unique<kivtest::ZvkSim>(root_);
    daemon_ = std::make_unique<kivtest::BackgroundProcess>(
        std::vector<std::string>{kivtest::binPath("kivExecutive")}, env_, root_.path("/daemon.out"));
  }
  const kivtest::ScratchRoot& root() const { return root_; }
  const std::vector<std::string>& env() const { return env_; }
  kivtest::ZvkSim& sim() { return *sim_; }
  kivtest::BackgroundProcess& daemon() { return *daemon_; }
  std::string mainLog() const { return kivtest::readFile(root_.path("/log/kiv.log")); }
  std::string debugLog() const { return kivtest::readFile(root_.path("/log/kivdebug.log")); }
  std::string output() const { return kivtest::readFile(root_.path("/daemon.out")); }
  bool waitReady(int timeoutMs = 15000) {
    return kivtest::waitFor(
        [&] { return debugLog().find("KIV ready. Waiting for a SIGTERM or SIGINT") != std::string::npos; },
        timeoutMs);
  }
  // Sends SIGTERM and returns the exit status and how long the daemon took to end (-1: not within
  // timeoutMs, then it is killed).
  std::pair<int, double> stop(int timeoutMs) {
    const auto start = Clock::now();
    daemon_->signal(SIGTERM);
    const int status = daemon_->wait(timeoutMs);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {status, status < 0 ? -1.0 : seconds};
  }

 private:
  kivtest::ScratchRoot root_;
  std::vector<std::string> env_;
  std::unique_ptr<kivtest::ZvkSim> sim_;
  std::unique_ptr<kivtest::BackgroundProcess> daemon_;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Forty kivCli test events queued behind a slow one: the stop ends within a bound of its own, the
// queued requests are answered as not sent or dropped with a log line, and every client ends.
TEST(KivExecutiveStop, StopWithFortyClientsQueued) {
  // A host without network ports: the generic test event's running check of the network manager
  // waits out its retries, so the first request is slow and the others queue behind it.
  DaemonRun run(kNoHost, [](const kivtest::ScratchRoot& root) { kivtest::writeNicList(root, {}); });
  ASSERT_TRUE(run.sim().ready());
  ASSERT_TRUE(run.waitReady()) << run.output();
  // Test events pass once the first inventory collection has been made (here an empty one: the
  // network manager finds no port).
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return run.mainLog().find("No inventory information found!") != std::string::npos; },
      20000));
  std::vector<std::string> env = run.env();
  env.push_back("KIV_CLI_REPLY_TIMEOUT=600");

  constexpr int kClients = 40;
  std::vector<std::unique_ptr<kivtest::BackgroundProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<kivtest::BackgroundProcess>(
        std::vector<std::string>{kivtest::binPath("kivCli"), "-t", "708"}, env,
        run.root().path("/client" + std::to_string(i) + ".out")));
  }
  // Each client opens its reply pipe just before it sends; the server is busy with the first ones.
  ASSERT_TRUE(kivtest::waitFor(
      [&] {
        for (const auto& c : clients)
          if (!run.root().exists("/var/run/orxkivcli" + std::to_string(c->pid()))) return false;
        return true;
      },
      15000));
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return count(run.debugLog(), "msgFromClient->clientPID") >= 1; }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t servedBefore = count(run.debugLog(), "msgFromClient->clientPID");
  ASSERT_LT(servedBefore, static_cast<size_t>(kClients) - 10) << "requests are not queued";

  const auto [status, seconds] = run.stop(600000);
  std::printf("stop with %d clients queued took %.2f s (%zu requests served before the stop)\n",
              kClients, seconds, servedBefore);
  ::testing::Test::RecordProperty("stop_seconds_40_queued", std::to_string(seconds));
  EXPECT_EQ(status, 0) << run.output();
  ASSERT_GE(seconds, 0.0);
  EXPECT_LT(seconds, 8.0);

  // Every client ends at once: answered (the one in flight as sent, those still queued as not sent),
  // or told that the daemon has gone (its request came after the stop, or found the pipe closed).
  std::map<std::string, int> outcomes;
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_GE(clients[i]->wait(10000), 0) << "client " << clients[i]->pid() << " still waits";
    ++outcomes[run.root().read("/client" + std::to_string(i) + ".out")];
  }
  for (const auto& o : outcomes) std::printf("%2d clients: %s", o.second, o.first.c_str());
  EXPECT_EQ(outcomes[kSent] + outcomes[kNotSent] + outcomes[kGone] + outcomes[kFailed], kClients);
  EXPECT_GT(outcomes[kNotSent], 0) << "the queued requests are answered";
  EXPECT_LE(outcomes[kSent], static_cast<int>(servedBefore) + 1);
  EXPECT_NE(run.mainLog().find("queued requests answered as not sent"), std::string::npos);
  const auto ids = eventIds(run.sim().eventObjects());
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 435);
  EXPECT_EQ(ids.front(), 434);
  EXPECT_FALSE(run.root().exists("/var/run/orxkiv"));
}

// A process that is gone: no such process, or a zombie waiting for its new parent.
bool gone(int pid) {
  const std::string stat = kivtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits until the hanging localcli call of `base` has written its process ID.
int hangingCall(const kivtest::ScratchRoot& root, const std::string& base) {
  int pid = -1;
  kivtest::waitFor([&] { return (pid = kivtest::localcliHangingPid(root, base)) > 0; }, 15000);
  return pid;
}

// SIGTERM while the daemon's first command (the saved PCI list) hangs at start-up: the stop handler
// is already there, the command is ended within the stop's grace, and the daemon stops in order,
// with its stop event and stop record.
TEST(KivExecutiveStop, StopDuringAHungCommandAtStartUp) {
  DaemonRun run(kNoHost, [](const kivtest::ScratchRoot& root) {
    kivtest::setLocalcliDelay(root, "hardware_pci_list", 120);
  });
  ASSERT_TRUE(run.sim().ready());
  const int localcli = hangingCall(run.root(), "hardware_pci_list");
  ASSERT_GT(localcli, 0) << run.output();
  const std::string before = run.root().read("/opt/orxkiv/vital/orxKIVStartStop.txt");
  const auto [status, seconds] = run.stop(30000);
  std::printf("stop during the hung start-up command took %.2f s\n", seconds);
  EXPECT_EQ(status, 0) << run.output();
  EXPECT_GE(seconds, 0.0);
  EXPECT_LT(seconds, 12.0);
  EXPECT_TRUE(gone(localcli)) << "localcli " << localcli << " outlived the daemon";
  const auto ids = eventIds(run.sim().eventObjects());
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 434);
  EXPECT_EQ(ids.back(), 435);
  const auto record = kivtest::recordValues(run.root().read("/opt/orxkiv/vital/orxKIVStartStop.txt"));
  EXPECT_EQ(record.at("current_start"), 0) << "the stop was recorded";
  EXPECT_GT(record.at("last_stop"), kivtest::recordValues(before).at("last_stop"));
}

// SIGTERM while a command hangs on another thread (here the OS version look-up of a client's test
// event, on the request server's thread): the command is ended within the stop's grace, before its
// own time-out, and nothing of it is left.
TEST(KivExecutiveStop, StopDuringAHungCommandOnAnotherThread) {
  // Only the Fibre Channel manager, whose running check answers at once.
  DaemonRun run({"--resources", "FibreChannelDevices"}, [](const kivtest::ScratchRoot& root) {
    // No version yet, so every event looks it up again.
    kivtest::setLocalcliFixture(root, "system_version_get", "");
  });
  ASSERT_TRUE(run.sim().ready());
  ASSERT_TRUE(run.waitReady()) << run.output();
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return run.mainLog().find("No inventory information found!") != std::string::npos; },
      20000));
  kivtest::setLocalcliDelay(run.root(), "system_version_get", 120);
  std::vector<std::string> env = run.env();
  env.push_back("KIV_CLI_REPLY_TIMEOUT=600");
  kivtest::BackgroundProcess client({kivtest::binPath("kivCli"), "-t", "708"}, env,
                                    run.root().path("/client.out"));
  const int localcli = hangingCall(run.root(), "system_version_get");
  ASSERT_GT(localcli, 0) << run.output();
  const auto [status, seconds] = run.stop(30000);
  std::printf("stop during a hung command on the server's thread took %.2f s\n", seconds);
  EXPECT_EQ(status, 0) << run.output();
  EXPECT_GE(seconds, 0.0);
  EXPECT_LT(seconds, 9.0);
  EXPECT_TRUE(gone(localcli)) << "localcli " << localcli << " outlived the daemon";
  EXPECT_NE(run.mainLog().find("KIV_UTILS: localcli system version get: aborted"), std::string::npos)
      << run.mainLog();
  EXPECT_EQ(eventIds(run.sim().eventObjects()).back(), 435);
  EXPECT_GE(client.wait(10000), 0);
}

// A crash while a command hangs: the crash report is written and the command's process group ends
// with the daemon.
TEST(KivExecutiveStop, CrashDuringAHungCommandEndsItsGroup) {
  std::vector<std::string> layout = kNoHost;
  layout.insert(layout.end(), {"--conf", "CaptureUnhandledExceptionStack=true"});
  DaemonRun run(layout, [](const kivtest::ScratchRoot& root) {
    kivtest::setLocalcliDelay(root, "hardware_pci_list", 120);
  });
  ASSERT_TRUE(run.sim().ready());
  const int localcli = hangingCall(run.root(), "hardware_pci_list");
  ASSERT_GT(localcli, 0) << run.output();
  run.daemon().signal(SIGSEGV);
  EXPECT_EQ(run.daemon().wait(10000), 128 + SIGSEGV) << run.output();
  EXPECT_TRUE(kivtest::waitFor([&] { return gone(localcli); }, 2000))
      << "localcli " << localcli << " outlived the daemon";
  const std::string log = run.mainLog();
  EXPECT_NE(log.find("KIV_EXEC: Encountered unhandled exception."), std::string::npos) << log;
  EXPECT_NE(log.find("] Signal 11 Segmentation fault, address is "), std::string::npos) << log;
}

}  // namespace
