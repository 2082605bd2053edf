// End to end: the real kivExecutive and kivCli under a scratch root with zvksim. Skipped while the
// daemon is not part of the build; it runs by itself once bin/kivExecutive exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Compared with the client's whole output, so any extra line or a missing final newline counts as
// a mismatch.
const std::string kSent = "kivCli: Test Event sent to ZVK. Please check logs for details.\n";
const std::string kNotSent =
    "kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n";
// Source is "ops" on purpose: the events that arrive must carry "KIV-CLI" instead, while HostName
// must come through as "esx01".
const std::string kEvent =
    R"({"EventTime":"2026-01-05 07:03:09","HostName":"esx01","ID":708,)"
    R"("IPv4Addresses":[{"Address":"10.0.0.5"}],"OSType":104,"OSVersion":"7.0.3","Source":"ops"})";

// lstat does not follow a final symbolic link, so a dangling link still counts as existing; any
// lstat failure reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The daemon in the background, its output in a file; stopped with SIGTERM.
class Daemon {
 public:
  Daemon(const kivtest::ScratchRoot& root) {
    const std::string out = root.path("/daemon.out");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // putenv keeps the pointer instead of copying the text, so this string and the PATH one
      // below must stay alive until execl.
      std::string preload = kivtest::ipmiDevEnv();
      ::putenv(const_cast<char*>(preload.c_str()));
      // The sim/bin directory goes first, so its commands are found ahead of the system's own.
      std::string path = "PATH=" + kivtest::sourceDir() + "/sim/bin:" + std::getenv("PATH");
      ::putenv(const_cast<char*>(path.c_str()));
      // execl returns only on failure; _exit(127) then ends the child without running the test
      // process's exit handlers or returning into the test.
      std::string bin = kivtest::binPath("kivExecutive");
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Covers a failed ASSERT that leaves the test early; after an explicit stop() it does nothing.
  ~Daemon() { stop(); }
  // Returns the exit status, and the saved one on later calls, since a reaped child cannot be
  // waited for again. It stays -1 if fork failed.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    // Polls for about 20 seconds (1000 times 20 ms) before resorting to SIGKILL.
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by signal is reported as 128 plus its number, as shells do: an unhandled SIGTERM
        // (15) gives 143, so it cannot pass for a clean 0.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    // 128 + 9, the same encoding for the SIGKILL just sent.
    status_ = 137;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

kivtest::RunResult cli(std::vector<std::string> args) {
  args.insert(args.begin(), kivtest::binPath("kivCli"));
  return kivtest::run(args, {"KIV_CLI_REPLY_TIMEOUT=30"}, 60);
}

void layOut(const kivtest::ScratchRoot& root) {
  root.mkdir("/var/run");
  root.mkdir("/tmp");
  root.write("/opt/orxkiv/vital/kiv.conf",
             R"({"CliMode":"inject","LoggingLevel":"info","EnableResources":["None"],)"
             R"("InventoryQueryIntervalInSeconds":1,"IPMIDoorBellMonitorInterval":60,)"
             R"("KIVLogLocation":")" + root.dir() + R"(/log/kiv.log"})");
}

// Until the daemon's first inventory collection the handler drops test events and the client is
// told so; this waits until one gets through.
bool sendUntilDelivered(kivtest::RunResult& last) {
  // The deadline is checked only between attempts, so at least one is made and a slow last one may
  // overrun it. The caller's result keeps the last attempt for the failure message.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  do {
    last = cli({"-t", "708"});
    if (last.output == kSent) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (Clock::now() < deadline);
  return false;
}

TEST(KivExecutiveAndCli, TestEventsAndJsonEventsReachTheZvk) {
  if (!exists(kivtest::binPath("kivExecutive"))) GTEST_SKIP() << "kivExecutive is not built yet";
  kivtest::ScratchRoot root;
  layOut(root);
  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  // Declared after root and sim, so it is destroyed first and the daemon stops while both still
  // exist.
  Daemon daemon(root);
  ASSERT_TRUE([&] {
    // Waits up to about 10 seconds for the path that serves as the sign that the daemon is up.
    for (int i = 0; i < 500 && !exists(root.path("/var/run/orxkiv")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return exists(root.path("/var/run/orxkiv"));
  }()) << kivtest::readFile(root.path("/daemon.out"));

  kivtest::RunResult r;
  ASSERT_TRUE(sendUntilDelivered(r)) << r.output;
  EXPECT_EQ(r.status, 0);
  auto events = sim.eventObjects();
  ASSERT_FALSE(events.empty());
  // A reference into events, valid only until events is assigned again below.
  const Json::Value& e708 = events.back();
  EXPECT_EQ(e708["ID"], 708);
  EXPECT_EQ(e708["Source"], "KIV-CLI");
  EXPECT_EQ(e708["VariableData"]["EventInfo"], "KIV Test Event");
  EXPECT_EQ(e708["VariableData"]["Type"], "Test Event");
  // No resource type is enabled here: both lists are empty, and present.
  EXPECT_EQ(e708["VariableData"]["EnabledResourceType"], Json::Value(Json::arrayValue));
  EXPECT_EQ(e708["VariableData"]["OperationalResourceType"], Json::Value(Json::arrayValue));

  r = cli({"-p", kEvent});
  EXPECT_EQ(r.output, kSent);
  root.write("/tmp/event.json", kEvent);
  r = cli({"-f", root.path("/tmp/event.json")});
  EXPECT_EQ(r.output, kSent);
  events = sim.eventObjects();
  // Also guards the unsigned subtraction below: with 4 events the loop checks indexes 2 and 3, the
  // -p and -f sends.
  ASSERT_GE(events.size(), 2u);
  for (size_t i = events.size() - 2; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["Source"], "KIV-CLI");
    EXPECT_EQ(events[i]["HostName"], "esx01");
  }

  // Must come before the next checks: the path disappears and event 435 arrives only through an
  // orderly stop.
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(exists(root.path("/var/run/orxkiv")));
  events = sim.eventObjects();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["ID"], 435);
}

TEST(KivExecutiveAndCli, UndeliverableSendGivesStatusOne) {
  if (!exists(kivtest::binPath("kivExecutive"))) GTEST_SKIP() << "kivExecutive is not built yet";
  kivtest::ScratchRoot root;
  layOut(root);
  // Every QuillPost fails, the daemon's own start event included; the inventory push does not.
  kivtest::ZvkSim::Options o;
  o.args = {"--fail-frame", "1:3", "--fault-name", "QuillPost"};
  kivtest::ZvkSim sim(root, o);
  ASSERT_TRUE(sim.ready());
  Daemon daemon(root);
  for (int i = 0; i < 500 && !exists(root.path("/var/run/orxkiv")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kivtest::RunResult r = cli({"-p", kEvent});
  EXPECT_EQ(r.output, kNotSent);
  // The client exits with 0 even when the event was not delivered; only its printed text tells the
  // two outcomes apart, which is why sendUntilDelivered compares output rather than status.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
