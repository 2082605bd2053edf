// The request server applies the client's mode rule itself: in test mode (the default) only the
// generic test event 708 is served, whatever a client writes into the pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "IPMIUtils.h"
#include "Logger.h"
#include "kivJsonAggregator.h"
#include "kivPath.h"
#include "kivPipeClient.h"
#include "kivServer.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

TEST(RequestServerTestMode, OnlyTheGenericTestEventIsServed) {
  ASSERT_TRUE(kivtest::ipmiDevLoaded());
  kivtest::ScratchRoot root;
  root.mkdir("/var/run");
  // No CliMode key: test mode. No resource enabled: the generic event asks no manager.
  root.write("/opt/orxkiv/vital/kiv.conf",
             R"({"LoggingLevel":"error","EnableResources":["None"]})");
  CPlusPlusLogging::Logger::loggerInit();
  ipmi::IPMIUtils::Timing t;
  t.commandPauseMs = 0;
  t.deviceSetupMs = 5;
  ipmi::IPMIUtils::setTiming(t);
  kivtest::ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  kivJsonAggregator::firstInventoryPushComplete = true;

  KIVServer::initializeKIVServer();
  const std::string pipe = kivpath::rooted(kivpath::kRequestPipe);
  for (int i = 0; i < 300; ++i) {
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  struct Case {
    uint16_t code;
    std::string text;
    long status;
    bool sent;
  };
  const std::vector<Case> cases = {
      {258, "708", 0, true},
      {258, "708abc", 0, true},
      {258, "435", 1, false},
      {258, "383", 1, false},
      {258, "708 0123456789ABCDEF", 1, false},
      {256, R"({"EventTime":"t","HostName":"h","ID":708,"IPv4Addresses":[],"OSType":104,)"
            R"("OSVersion":"v","Source":"s"})", 1, false},
      {257, R"({"a":1,"b":2})", 1, false},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kivtest::sendRawRequest(c.code, c.text), c.status);
    size_t now = sim.events().size();
    EXPECT_EQ(now, seen + (c.sent ? 1 : 0));
    seen = now;
  }
  // The real client in test mode still gets its event through.
  kivtest::RunResult r = kivtest::run({kivtest::binPath("kivCli"), "-t", "708"}, {}, 30);
  EXPECT_EQ(r.output, "kivCli: Test Event sent to ZVK. Please check logs for details.\n");
  auto events = sim.eventObjects();
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(events.back()["ID"], 708);
  EXPECT_EQ(events.back()["VariableData"]["EnabledResourceType"], Json::Value(Json::arrayValue));
  EXPECT_EQ(events.back()["VariableData"]["OperationalResourceType"],
            Json::Value(Json::arrayValue));
  KIVServer::stopKIVServer();
  kivJsonAggregator::firstInventoryPushComplete = false;
}

}  // namespace
