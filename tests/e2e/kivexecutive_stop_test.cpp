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
  DaemonRun run(kNoHost);
  ASSERT_TRUE(run.sim().ready());
  ASSERT_TRUE(run.waitReady()) << run.output();
  // Test events pass once the first inventory collection has been made (here an empty one: the
  // network manager finds no adapter).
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

}  // namespace
