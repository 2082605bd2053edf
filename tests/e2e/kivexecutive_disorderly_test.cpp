// End to end: the real kivExecutive under the shared server layout against zvksim, started on the
// record of a run that ended without its stop before the host's last boot. The boot detection reports
// the disorderly shutdown (360, then 356), moves last_start to this run's start, and the SIGTERM stop
// writes the record in order. A file of its own: the host manager's 20-second boot pause makes this
// run take about half a minute, and ctest runs it beside the orderly run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "kivTestDaemon.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::eventIds;
using kivtest::recordValues;

TEST(KivExecutiveDisorderly, BootAfterARunWithoutItsStop) {
  kivtest::ScratchRoot root;
  const std::vector<std::string> env =
      kivtest::layOutServerRoot(root, {"--record", "disorderly", "--resources", "HostOSInfo"});
  const std::string recordPath = root.path("/opt/orxkiv/vital/orxKIVStartStop.txt");
  const auto previous = recordValues(kivtest::readFile(recordPath));
  ASSERT_GT(previous.at("last_start"), previous.at("last_stop")) << "a run that never stopped";

  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  const long startedAt = static_cast<long>(time(nullptr));
  kivtest::BackgroundProcess daemon({kivtest::binPath("kivExecutive")}, env,
                                    root.path("/daemon.out"));
  auto daemonOutput = [&] { return kivtest::readFile(root.path("/daemon.out")); };

  // The boot detection runs after its pause, before the first build and the push it brings.
  ASSERT_TRUE(kivtest::waitFor([&] { return !sim.inventories().empty(); }, 60000))
      << daemonOutput();
  EXPECT_EQ(eventIds(sim.eventObjects()), (std::vector<int>{434, 360, 356}));
  for (const auto& e : sim.eventObjects()) EXPECT_EQ(e["Source"], "KIV");
  auto running = recordValues(kivtest::readFile(recordPath));
  const long thisStart = running["current_start"];
  EXPECT_GE(thisStart, startedAt);
  EXPECT_EQ(running["last_start"], thisStart) << "last_start moved forward to this run's start";
  EXPECT_EQ(running["last_stop"], previous.at("last_stop"));
  EXPECT_EQ(kivtest::vimCmdCalls(root), std::vector<std::string>{"hostsvc/firmware/sync_config"});
  EXPECT_NE(kivtest::readFile(root.path("/log/kivdebug.log"))
                .find("In gen OS boot logic.Last shutdown was not-graceful."),
            std::string::npos);

  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(20000), 0) << daemonOutput();
  EXPECT_EQ(eventIds(sim.eventObjects()), (std::vector<int>{434, 360, 356, 435}));
  const std::string record = kivtest::readFile(recordPath);
  const auto stopped = recordValues(record);
  ASSERT_EQ(stopped.count("last_stop"), 1u) << record;
  EXPECT_EQ(record, "last_start " + std::to_string(thisStart) + "\nlast_stop " +
                        std::to_string(stopped.at("last_stop")) + "\ncurrent_start 0\n");
  EXPECT_GE(stopped.at("last_stop"), thisStart);
}

}  // namespace
