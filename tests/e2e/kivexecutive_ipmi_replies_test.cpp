// The real kivExecutive against zvksim's malformed replies: a JSON event sent with kivCli (inject
// mode) counts as delivered only when the reply to its last frame is whole (completion code 00 and
// the four reply bytes). Any other reply fails the transfer, with the daemon's line saying what was
// wrong, the client told "not sent", and no frame sent after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kivTestDaemon.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

const std::string kSent = "kivCli: Test Event sent to ZVK. Please check logs for details.\n";
const std::string kNotSent =
    "kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n";
// Four frames once the daemon has set its source.
const std::string kEvent =
    R"({"EventTime":"2026-01-05 07:03:09","HostName":"esx01","ID":708,)"
    R"("IPv4Addresses":[{"Address":"10.0.0.5"}],"OSType":104,"OSVersion":"7.0.3","Source":"ops"})";

struct ReplyCase {
  const char* what;
  std::vector<std::string> faults;  // zvksim's rule for the event's command; none: a whole reply
  const char* logged;               // the daemon's line on the transfer
  const char* detail;               // zvksim's record of the command
};

TEST(KivExecutiveIpmiReplies, OnlyAWholeReplyWithCompletionCode00IsADelivery) {
  kivtest::ScratchRoot root;
  const std::vector<std::string> env = kivtest::layOutServerRoot(
      root, {"--resources", "None", "--record", "none", "--conf", R"(CliMode="inject")"});
  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready()) << sim.output();
  kivtest::BackgroundProcess daemon({kivtest::binPath("kivExecutive")}, env, root.path("/daemon.out"));
  auto daemonOutput = [&] { return kivtest::readFile(root.path("/daemon.out")); };
  // The start event has gone through before any fault is set.
  ASSERT_TRUE(kivtest::waitFor(
      [&] { return root.exists("/var/run/orxkiv") && !sim.eventObjects().empty(); }, 15000))
      << daemonOutput();

  const std::vector<ReplyCase> cases = {
      {"whole reply", {}, "", ""},
      {"error completion code, no data", {"--error-cc", "0xc0:last"},
       "ZVK answered net function 0x3a command 0x80 with completion code 0xc0 and no data",
       "completion code 0xc0 to frame 4"},
      {"error completion code followed by the reply", {"--error-cc-data", "0xc3:last"},
       "ZVK answered frame 4 of QuillPost with completion code 0xc3 and 4 data bytes",
       "completion code 0xc3 with reply data to frame 4"},
      {"completion code alone", {"--short-reply", "0:last"},
       "ZVK answered frame 4 of QuillPost with 0 of the 4 reply bytes", "reply of 0 bytes to frame 4"},
      {"one reply byte", {"--short-reply", "1:last"},
       "ZVK answered frame 4 of QuillPost with 1 of the 4 reply bytes", "reply of 1 bytes to frame 4"},
      {"two reply bytes", {"--short-reply", "2:last"},
       "ZVK answered frame 4 of QuillPost with 2 of the 4 reply bytes", "reply of 2 bytes to frame 4"},
      {"three reply bytes", {"--short-reply", "3:last"},
       "ZVK answered frame 4 of QuillPost with 3 of the 4 reply bytes", "reply of 3 bytes to frame 4"},
      {"empty reply", {"--empty-reply", "last"},
       "ZVK answered frame 4 of QuillPost with an empty reply (no completion code)", "empty reply to frame 4"},
      {"short reply to the first frame", {"--short-reply", "2:1"},
       "ZVK answered frame 1 of QuillPost with 2 of the 4 reply bytes", "reply of 2 bytes to frame 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> faults = c.faults;
    if (!faults.empty()) faults.insert(faults.end(), {"--fault-name", "QuillPost"});
    ASSERT_TRUE(sim.setFaults(faults)) << sim.output();
    const size_t logStart = kivtest::readFile(root.path("/log/kiv.log")).size();
    const size_t commandsBefore = sim.commands().size();
    const size_t eventsBefore = sim.events().size();

    kivtest::RunResult r =
        kivtest::run({kivtest::binPath("kivCli"), "-p", kEvent}, {"KIV_CLI_REPLY_TIMEOUT=20"}, 30);
    const bool whole = c.faults.empty();
    EXPECT_EQ(whole ? kSent : kNotSent, r.output);

    const std::string log = kivtest::readFile(root.path("/log/kiv.log")).substr(logStart);
    // One command, and nothing sent after the reply that ended it.
    const std::vector<kivtest::ZvkSim::CommandRecord> commands = sim.commands();
    ASSERT_EQ(commandsBefore + 1, commands.size()) << sim.output();
    const kivtest::ZvkSim::CommandRecord& command = commands.back();
    EXPECT_EQ("QuillPost", command.name);
    if (whole) {
      EXPECT_EQ("accepted", command.outcome) << command.detail;
      EXPECT_EQ(4u, command.frames);
      EXPECT_EQ(eventsBefore + 1, sim.events().size());
      EXPECT_EQ(std::string::npos, log.find("IPMI")) << log;
    } else {
      EXPECT_EQ("aborted", command.outcome);
      EXPECT_NE(std::string::npos, command.detail.find(c.detail)) << command.detail;
      EXPECT_EQ(eventsBefore, sim.events().size());
      EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
      EXPECT_NE(std::string::npos, log.find("Error occurred while executing ZVK_CLI_Exec")) << log;
    }
  }

  ASSERT_TRUE(sim.setFaults({}));
  daemon.signal(SIGTERM);
  EXPECT_EQ(0, daemon.wait(20000)) << daemonOutput();
}

}  // namespace
