// The request server in this process, reached through the real FIFOs by the real kivCli binary and by
// raw packets, delivering to zvksim through the product's IPMI transport. Client mode: inject.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <sstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Logger.h"
#include "kivJsonAggregator.h"
#include "kivMsgInfra.h"
#include "kivPath.h"
#include "kivPipeClient.h"
#include "kivResourceManager.h"
#include "kivServer.h"
#include "kivTestDaemon.h"
#include "kivTestJson.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::ZvkSim;
using Clock = std::chrono::steady_clock;
using kivtest::parseJson;

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

// A manager whose isRunning answer the test sets (the real ones take seconds to say no).
class StubManager final : public kivResourceManager {
 public:
  explicit StubManager(bool running) : running_(running) {}
  void cacheBuild() override {}
  void stopResourceManagerJob() override {}
  void init() override {}
  void startInventory() override {}
  int getInventoryJsonObject(std::vector<Json::Value>&) override { return 0; }
  bool isRunning() override {
    if (throwOnRunning) throw std::runtime_error("manager broke");
    std::unique_lock<std::mutex> lock(holdLock);
    ++waiting;
    holdChanged.notify_all();
    holdChanged.wait(lock, [] { return !hold; });
    --waiting;
    return running_;
  }
  // While set, every running check waits (a request in flight that takes its time).
  static void setHold(bool on) {
    {
      std::lock_guard<std::mutex> guard(holdLock);
      hold = on;
    }
    holdChanged.notify_all();
  }
  // Waits until a running check is held (a request is in flight); false after timeoutMs.
  static bool waitForHeldCheck(int timeoutMs) {
    std::unique_lock<std::mutex> lock(holdLock);
    return holdChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [] { return waiting > 0; });
  }
  bool isInventoryReady(int) override { return true; }

  static std::atomic<bool> throwOnRunning;
  static std::mutex holdLock;
  static std::condition_variable holdChanged;
  static bool hold;
  static int waiting;  // running checks held now

 private:
  bool running_;
};
std::atomic<bool> StubManager::throwOnRunning{false};
std::mutex StubManager::holdLock;
std::condition_variable StubManager::holdChanged;
bool StubManager::hold = false;
int StubManager::waiting = 0;
StubManager gHost(true);
StubManager gNic(false);

kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return R"({"CliMode":"inject","LoggingLevel":"info","EnableDebugLog":true,)"
             R"("EnableResources":["HostOSInfo","EthernetDevices"],"KIVLogLocation":")" +
             root.dir() + R"(/log/kiv.log","DebugLogLocation":")" + root.dir() +
             R"(/log/kivdebug.log"})";
    },
    kivtest::EnvironmentSteps().withLogger().withFastIpmi(5).withSetUp(
        [](kivtest::ScratchRoot& root) {
          root.mkdir("/var/run");
          kivFactory::replaceInstance(1, &gHost);
          kivFactory::replaceInstance(3, &gNic);
        }));

std::string requestPipe() { return kivpath::rooted(kivpath::kRequestPipe); }

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000) {
  return kivtest::waitFor(condition, timeoutMs, 5);
}

bool isFifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Server and simulated controller per test; the first inventory collection has happened unless the
// test says otherwise.
class RequestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivtest::ipmiDevLoaded());
    ::unlink(gRoot->path("/dev/ipmi0").c_str());
    std::string cmd = "rm -rf '" + gRoot->dir() + "/zvk'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    kivJsonAggregator::firstInventoryPushComplete = true;
  }
  void TearDown() override {
    stopServer();
    kivJsonAggregator::firstInventoryPushComplete = false;
  }
  void startSim(std::vector<std::string> args = {}) {
    ZvkSim::Options o;
    o.args = std::move(args);
    sim.reset(new ZvkSim(*gRoot, o));
    ASSERT_TRUE(sim->ready());
  }
  void startServer() {
    KIVServer::initializeKIVServer();
    ASSERT_TRUE(waitFor([] { return isFifo(requestPipe()); })) << "request pipe not created";
    // The thread has opened the pipe once it can be written without waiting for a reader.
    ASSERT_TRUE(waitFor([] {
      int fd = ::open(requestPipe().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }));
    running = true;
  }
  void stopServer() {
    if (!running) return;
    KIVServer::stopKIVServer();
    running = false;
  }
  kivtest::RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), kivtest::binPath("kivCli"));
    return kivtest::run(args, {"KIV_CLI_REPLY_TIMEOUT=20"}, 30);
  }

  std::unique_ptr<ZvkSim> sim;
  bool running = false;
};

const std::string kEvent =
    R"({"EventTime":"2026-01-05 07:03:09","HostName":"esx01","ID":708,)"
    R"("IPv4Addresses":[{"Address":"10.0.0.5"}],"OSType":104,"OSVersion":"7.0.3","Source":"ops"})";
const std::string kSent = "kivCli: Test Event sent to ZVK. Please check logs for details.\n";
const std::string kNotSent =
    "kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n";

TEST_F(RequestServer, ClientJsonPacketAndFileReachTheZvkFromKivCli) {
  startSim();
  startServer();
  kivtest::RunResult r = cli({"-p", kEvent});
  EXPECT_EQ(r.output, kSent);
  EXPECT_EQ(r.status, 0);
  gRoot->write("/tmp/event.json", kEvent);
  r = cli({"-f", gRoot->path("/tmp/event.json")});
  EXPECT_EQ(r.output, kSent);
  auto events = sim->eventObjects();
  ASSERT_EQ(events.size(), 2u);
  Json::Value want = parseJson(kEvent);
  want["Source"] = "KIV-CLI";
  EXPECT_EQ(events[0], want);
  EXPECT_EQ(events[1], want);
  // Compact text, as the writer makes it.
  EXPECT_EQ(sim->events()[0].find(": "), std::string::npos);
  EXPECT_EQ(sim->events()[0].find('\n'), std::string::npos);
}

TEST_F(RequestServer, GenericTestEventFromKivCli) {
  startSim();
  startServer();
  kivtest::RunResult r = cli({"-t", "708"});
  EXPECT_EQ(r.output, kSent);
  EXPECT_EQ(r.status, 0);
  auto events = sim->eventObjects();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ID"], 708);
  EXPECT_EQ(events[0]["Source"], "KIV-CLI");
  EXPECT_FALSE(events[0].isMember("PhysicalLocation"));
  EXPECT_EQ(events[0]["VariableData"],
            parseJson(R"({"EnabledResourceType":["HostOSInfo","EthernetDevices"],)"
                  R"("OperationalResourceType":["HostOSInfo"],"EventInfo":"KIV Test Event",)"
                  R"("Type":"Test Event"})"));
}

TEST_F(RequestServer, UndeliverableSendRepliesOne) {
  startSim({"--fail-frame", "1:3"});
  startServer();
  kivtest::RunResult r = cli({"-p", kEvent});
  EXPECT_EQ(r.output, kNotSent);
  EXPECT_EQ(r.status, 0);
  r = cli({"-t", "708"});
  EXPECT_EQ(r.output, kNotSent);
}

TEST_F(RequestServer, TwoRequestsInOneClientRun) {
  startSim();
  startServer();
  kivtest::RunResult r = cli({"-p", kEvent, "-t", "708"});
  EXPECT_EQ(r.output, kSent + kSent);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sim->events().size(), 2u);
}

TEST_F(RequestServer, TwoClientsAtOnceEachGetTheirReply) {
  startSim({"--delay", "200:1"});
  startServer();
  kivtest::RunResult a, b;
  std::thread first([&] { a = cli({"-p", kEvent}); });
  std::thread second([&] { b = cli({"-t", "708"}); });
  first.join();
  second.join();
  EXPECT_EQ(a.output, kSent);
  EXPECT_EQ(b.output, kSent);
  EXPECT_EQ(sim->events().size(), 2u);
}

// An exception from a manager that a request reaches stays on the server thread: that request is
// answered as not sent, and the server serves the next one.
TEST_F(RequestServer, RequestThatThrowsIsAnsweredAndServingGoesOn) {
  startSim();
  startServer();
  StubManager::throwOnRunning = true;
  EXPECT_EQ(kivtest::sendRawRequest(258, "708"), 1);
  StubManager::throwOnRunning = false;
  EXPECT_TRUE(sim->events().empty());
  EXPECT_EQ(kivtest::sendRawRequest(258, "708"), 0);
  EXPECT_EQ(sim->events().size(), 1u);
  EXPECT_NE(kivtest::readFile(gRoot->dir() + "/log/kiv.log").find("failed: manager broke"),
            std::string::npos);
}

// Raw packets: what the server does with each request kind, whatever client sent it.
TEST_F(RequestServer, RequestTable) {
  struct Case {
    std::string name;
    uint16_t code;
    std::string text;
    bool inventoryDone;
    long status;
    std::string sent;  // the JSON the ZVK must receive ("" nothing)
    std::string out;   // the daemon's standard output
  };
  const std::vector<Case> cases = {
      {"SourceReplaced", 256, R"({"a":1,"Source":"me"})", true, 0, R"({"Source":"KIV-CLI","a":1})",
       ""},
      {"FileCodeSame", 257, R"({"a":1,"b":[2]})", true, 0, R"({"Source":"KIV-CLI","a":1,"b":[2]})",
       ""},
      {"OtherCodeIsJson", 9, R"({"a":1,"b":2})", true, 0, R"({"Source":"KIV-CLI","a":1,"b":2})", ""},
      {"OneMemberUnchanged", 256, R"({"ID":708})", true, 0, R"({"ID":708})", ""},
      {"ArrayForwardedWithoutSource", 256, "[1,2]", true, 0, "[1,2]", ""},
      {"JsonBypassesTheInventoryFilter", 256, R"({"a":1,"b":2})", false, 0,
       R"({"Source":"KIV-CLI","a":1,"b":2})", ""},
      {"NotJsonRefused", 256, "hello", true, 1, "", ""},
      {"BrokenJsonRefused", 256, R"({"a":1,)", true, 1, "", ""},
      {"EmptyRefused", 256, "", true, 1, "", ""},
      {"GenericBeforeInventoryDropped", 258, "708", false, 1, "", ""},
      {"UnknownId", 258, "999", true, 1, "", "Invalid eventId.\n"},
      {"NoDigits", 258, "abc", true, 1, "", "Invalid eventId.\n"},
      {"IdBeyondInt", 258, "4294968004", true, 1, "", "Invalid eventId.\n"},
  };
  startSim();
  startServer();
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivJsonAggregator::firstInventoryPushComplete = c.inventoryDone;
    testing::internal::CaptureStdout();
    long status = kivtest::sendRawRequest(c.code, c.text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    auto events = sim->events();
    if (c.sent.empty()) {
      EXPECT_EQ(events.size(), seen);
    } else {
      ASSERT_EQ(events.size(), seen + 1);
      EXPECT_EQ(events[seen], c.sent);
    }
    seen = events.size();
  }
}

TEST_F(RequestServer, TestEventsOfTheManagers) {
  struct Case {
    std::string text;
    int id;
    std::string location;
  };
  startSim();
  startServer();
  const std::vector<Case> cases = {
      {"383 0123456789ABCDEF", 383, "0123456789ABCDEF"},
      {"383", 383, "FFFFFFFFFFFFFFFF"},
      {"678 0123456789ABCDEF", 678, "0123456789ABCDEF"},
      {"680", 680, "FFFFFFFFFFFFFFFF"},
      {"435", 435, ""},  // host: its location is "NotApplicable", which is not sent
      {"356 0123456789ABCDEF", 356, ""},  // the location reaches only the adapter and storage events
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    size_t before = sim->events().size();
    EXPECT_EQ(kivtest::sendRawRequest(258, c.text), 0);
    auto events = sim->eventObjects();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()["ID"], c.id);
    if (c.location.empty())
      EXPECT_FALSE(events.back().isMember("PhysicalLocation"));
    else
      EXPECT_EQ(events.back()["PhysicalLocation"], c.location);
    EXPECT_EQ(events.back()["Source"], "KIV-CLI");
  }
  // Before the first inventory collection the handler drops them, and the client hears so.
  kivJsonAggregator::firstInventoryPushComplete = false;
  size_t before = sim->events().size();
  EXPECT_EQ(kivtest::sendRawRequest(258, "383"), 1);
  EXPECT_EQ(sim->events().size(), before);
  // The host and daemon events pass that filter.
  EXPECT_EQ(kivtest::sendRawRequest(258, "359"), 0);
  ASSERT_EQ(sim->events().size(), before + 1);
  EXPECT_EQ(sim->eventObjects().back()["ID"], 359);
}

// Storage test events go to the storage manager's class-level operation.
TEST_F(RequestServer, StorageTestEvent) {
  startSim();
  startServer();
  EXPECT_EQ(kivtest::sendRawRequest(258, "538 0123456789ABCDEF"), 0);
  auto events = sim->eventObjects();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ID"], 538);
  EXPECT_EQ(events[0]["PhysicalLocation"], "0123456789ABCDEF");
  EXPECT_EQ(events[0]["Source"], "KIV-CLI");
}

// A manager's test event that the ZVK refuses is answered as not sent, whichever manager raised it.
TEST_F(RequestServer, UndeliverableManagerTestEventRepliesOne) {
  startSim({"--fail-frame", "1:3"});
  startServer();
  for (const char* text : {"359", "383 0123456789ABCDEF", "678", "538 0123456789ABCDEF"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kivtest::sendRawRequest(258, text), 1);
  }
  EXPECT_TRUE(sim->events().empty());
}

TEST_F(RequestServer, ReplyPacketBytes) {
  startSim({"--fail-frame", "1:3"});
  startServer();
  _KIV_MESSAGE_PACKET request;
  ASSERT_TRUE(kivBuildRequestPacket(&request, 256, R"({"a":1,"b":2})", 0));
  _KIV_MESSAGE_PACKET reply;
  ASSERT_TRUE(kivtest::exchangePacket(request, &reply));
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&reply);
  for (size_t i = 0; i < KIV_PACKET_SIZE; ++i) {
    unsigned char want = 0;
    if (i == 0) want = 9;
    if (i == 5) want = 8;
    if (i == 17) want = 1;
    ASSERT_EQ(raw[i], want) << "byte " << i;
  }
}

TEST_F(RequestServer, PayloadWithoutNulAndShortPacketsDoNotHurt) {
  startSim();
  startServer();
  _KIV_MESSAGE_PACKET request;
  ASSERT_TRUE(kivBuildRequestPacket(&request, 256, "", 0));
  std::memset(request.payload, '{', sizeof request.payload);  // 4079 bytes, no NUL
  _KIV_MESSAGE_PACKET reply;
  ASSERT_TRUE(kivtest::exchangePacket(request, &reply));
  EXPECT_EQ(kivReplyStatus(reply), 1u);

  // Part of a packet is dropped; the next whole one is served.
  int fd = ::open(requestPipe().c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xyz", 3), 3);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kivtest::sendRawRequest(256, R"({"a":1,"b":2})"), 0);
  EXPECT_EQ(sim->events().size(), 1u);
}

// The reply path is built from the packet: the server writes only into a live process's FIFO, never
// through a link or into another file, and never waits for ever.
TEST_F(RequestServer, ReplyPathIsChecked) {
  startSim();
  startServer();
  const pid_t self = ::getpid();
  const std::string replyPath = kivReplyPipePath(self);
  const std::string victim = gRoot->path("/tmp/victim");
  kivtest::writeFile(victim, "victim");
  _KIV_MESSAGE_PACKET request;
  ASSERT_TRUE(kivBuildRequestPacket(&request, 256, R"({"a":1,"b":2})", self));
  const std::string pipe = requestPipe();

  // A regular file and a link at the reply path.
  kivtest::writeFile(replyPath, "keep");
  ASSERT_TRUE(kivWritePipe(pipe.c_str(), &request));
  ASSERT_TRUE(waitFor([&] { return sim->events().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kivtest::readFile(replyPath), "keep");
  ::unlink(replyPath.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), replyPath.c_str()), 0);
  ASSERT_TRUE(kivWritePipe(pipe.c_str(), &request));
  ASSERT_TRUE(waitFor([&] { return sim->events().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kivtest::readFile(victim), "victim");
  ::unlink(replyPath.c_str());

  // A FIFO nobody reads: the server gives up within its bound and serves the next client.
  ASSERT_EQ(::mkfifo(replyPath.c_str(), 0600), 0);
  auto start = Clock::now();
  ASSERT_TRUE(kivWritePipe(pipe.c_str(), &request));
  ::unlink(replyPath.c_str());
  EXPECT_EQ(kivtest::sendRawRequest(256, R"({"a":1,"b":2})", 10000), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(KIVServer::kReplyTimeoutMs + 3000));

  // No such process: nothing is written anywhere, the server goes on.
  _KIV_MESSAGE_PACKET ghost;
  ASSERT_TRUE(kivBuildRequestPacket(&ghost, 256, R"({"a":1,"b":2})", 0x7ffffff0));
  ASSERT_TRUE(kivWritePipe(pipe.c_str(), &ghost));
  ASSERT_TRUE(kivBuildRequestPacket(&ghost, 256, R"({"a":1,"b":2})", -5));
  ASSERT_TRUE(kivWritePipe(pipe.c_str(), &ghost));
  EXPECT_EQ(kivtest::sendRawRequest(256, R"({"a":1,"b":2})"), 0);
}

// A stop while requests are queued behind a slow one: the stop wins over the queue, the request in
// flight is finished, those still queued are answered as not sent (none of them reaches the ZVK), and
// the stop does not wait for them one by one.
TEST_F(RequestServer, StopWinsOverQueuedRequests) {
  startSim();
  startServer();
  const int self = static_cast<int>(::getpid());
  const std::string replyPath = kivReplyPipePath(self);
  ::unlink(replyPath.c_str());
  ASSERT_TRUE(kivCreatePipe(replyPath.c_str()));
  kivFd replies = kivOpenFifoForReading(replyPath.c_str(), O_RDWR);
  ASSERT_TRUE(replies.valid());

  StubManager::setHold(true);
  // Released however the test ends: a held check would hold the server's stop for ever.
  struct Release {
    ~Release() { StubManager::setHold(false); }
  } release;
  _KIV_MESSAGE_PACKET request;
  ASSERT_TRUE(kivBuildRequestPacket(&request, 258, "708", self));
  constexpr int kQueued = 12;
  for (int i = 0; i <= kQueued; ++i) ASSERT_TRUE(kivWritePipe(requestPipe().c_str(), &request, 2000));
  // The first request is in flight, waiting for the running check; the others are queued. (The
  // debug log holds the requests of earlier tests too: it cannot tell.)
  ASSERT_TRUE(StubManager::waitForHeldCheck(5000));
  const std::string debugLog = gRoot->dir() + "/log/kivdebug.log";
  const size_t logged = kivtest::readFile(debugLog).size();
  const auto start = Clock::now();
  std::thread stopper([&] { stopServer(); });
  // The stop is signalled while the request is still in flight.
  const bool signalled = waitFor([&] {
    return kivtest::readFile(debugLog).find("write on serStopPipeFd", logged) != std::string::npos;
  });
  StubManager::setHold(false);  // the request in flight ends
  stopper.join();
  ASSERT_TRUE(signalled) << "the stop was not signalled";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  std::vector<uint32_t> statuses;
  _KIV_MESSAGE_PACKET reply;
  while (kivReceivePacket(replies.get(), &reply, 200)) statuses.push_back(kivReplyStatus(reply));
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kQueued + 1));
  EXPECT_EQ(statuses[0], 0u) << "the request in flight was sent";
  for (size_t i = 1; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 1u) << "queued request " << i;
  EXPECT_EQ(sim->events().size(), 1u);
  EXPECT_NE(kivtest::readFile(gRoot->dir() + "/log/kiv.log")
                .find("Stopping: 12 queued requests answered as not sent, 0 dropped."),
            std::string::npos);
  EXPECT_FALSE(isFifo(requestPipe()));
  replies.reset();
  ::unlink(replyPath.c_str());
}

// Without the pipe directory the server serves nothing, says so once at error level, and still
// stops at once.
TEST_F(RequestServer, MissingPipeDirectoryIsAnErrorOnce) {
  startSim();
  const std::string runDir = gRoot->path("/var/run");
  ASSERT_EQ(0, std::system(("rm -rf '" + runDir + "'").c_str()));
  const std::string line = "Request pipe " + requestPipe() +
                           " cannot be opened: No such file or directory. Not serving requests.";
  const size_t before = kivtest::readFile(gRoot->dir() + "/log/kiv.log").size();
  KIVServer::initializeKIVServer();
  ASSERT_TRUE(waitFor([&] {
    return kivtest::readFile(gRoot->dir() + "/log/kiv.log").find(line, before) != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  KIVServer::stopKIVServer();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  const std::string log = kivtest::readFile(gRoot->dir() + "/log/kiv.log").substr(before);
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once";
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  gRoot->mkdir("/var/run");
}

// The reply goes only into a FIFO of the client process's user, or of root: not into one that
// another user placed at the client's reply path.
TEST_F(RequestServer, ReplyFifoMustBelongToTheClientsUserOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  startSim();
  startServer();
  const struct {
    uid_t client;
    uid_t fifoOwner;
    bool replied;
  } cases[] = {
      {65534, 65534, true},
      {65534, 0, true},
      {65534, 65533, false},
      {0, 65534, false},
      {0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client) + ", FIFO of " + std::to_string(c.fifoOwner));
    // The client: a process of that user that waits to be ended, ended on every way out.
    struct Client {
      pid_t pid = ::fork();
      ~Client() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } owner;
    const pid_t client = owner.pid;
    if (client == 0) {
      if (::setgid(c.client) != 0 || ::setuid(c.client) != 0) ::_exit(3);
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(client, 0);
    ASSERT_TRUE(waitFor([&] {
      const std::string status = kivtest::readFile("/proc/" + std::to_string(client) + "/status");
      const size_t at = status.find("\nUid:");
      return at != std::string::npos &&
             std::strtoul(status.c_str() + at + 5, nullptr, 10) == c.client;
    }));
    const std::string replyPath = kivReplyPipePath(client);
    ASSERT_TRUE(kivCreatePipe(replyPath.c_str()));
    ASSERT_EQ(::chown(replyPath.c_str(), c.fifoOwner, c.fifoOwner), 0);
    kivFd replies = kivOpenFifoForReading(replyPath.c_str(), O_RDWR);
    ASSERT_TRUE(replies.valid());
    const size_t events = sim ? sim->events().size() : 0;
    _KIV_MESSAGE_PACKET request;
    ASSERT_TRUE(kivBuildRequestPacket(&request, 256, R"({"a":1,"b":2})", client));
    ASSERT_TRUE(kivWritePipe(requestPipe().c_str(), &request, 2000));
    ASSERT_TRUE(waitFor([&] { return sim->events().size() == events + 1; }));
    _KIV_MESSAGE_PACKET reply;
    EXPECT_EQ(kivReceivePacket(replies.get(), &reply, c.replied ? 3000 : 300), c.replied);
    replies.reset();
    ::unlink(replyPath.c_str());
  }
}

TEST_F(RequestServer, RequestPipeOwnerOnlyAndRemovedAtStop) {
  startSim();
  // A pipe left by an earlier run with loose permissions is reused and tightened.
  ASSERT_EQ(::mkfifo(requestPipe().c_str(), 0666), 0);
  ::chmod(requestPipe().c_str(), 0666);
  startServer();
  struct stat st;
  ASSERT_EQ(::lstat(requestPipe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto start = Clock::now();
  stopServer();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(gRoot->exists("/var/run/orxkiv"));
  // Stopping again finds nothing to stop and returns.
  KIVServer::stopKIVServer();
}

// A FIFO that another user made at the request path is not served, not tightened and not removed:
// its owner could write requests into it whatever its mode.
TEST_F(RequestServer, AnotherUsersFifoIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the FIFO to another user";
  startSim();
  ASSERT_EQ(::mkfifo(requestPipe().c_str(), 0600), 0);
  ASSERT_EQ(::chown(requestPipe().c_str(), 65534, 65534), 0);
  KIVServer::initializeKIVServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  _KIV_MESSAGE_PACKET request;
  ASSERT_TRUE(kivBuildRequestPacket(&request, 256, R"({"a":1,"b":2})", ::getpid()));
  EXPECT_FALSE(kivWritePipe(requestPipe().c_str(), &request, 200)) << "nobody reads it";
  KIVServer::stopKIVServer();
  EXPECT_TRUE(sim->events().empty());
  struct stat st;
  ASSERT_EQ(::lstat(requestPipe().c_str(), &st), 0) << "left in place";
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(kivtest::readFile(gRoot->dir() + "/log/kiv.log").find("is not ours: not serving requests."),
            std::string::npos);
  ::unlink(requestPipe().c_str());
}

TEST_F(RequestServer, PathThatIsNotAFifoIsNotServedNorRemoved) {
  startSim();
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    const std::string target = gRoot->path("/tmp/target");
    kivtest::writeFile(target, "data");
    if (link)
      ASSERT_EQ(::symlink(target.c_str(), requestPipe().c_str()), 0);
    else
      kivtest::writeFile(requestPipe(), "data");
    KIVServer::initializeKIVServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    KIVServer::stopKIVServer();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(kivtest::readFile(target), "data");
    EXPECT_EQ(kivtest::readFile(requestPipe()), "data");
    ::unlink(requestPipe().c_str());
  }
}

// A read that would block or was interrupted is nothing to read; any other failure ends the server in
// order (pipe removed) and asks the daemon to stop through its own stop path.
std::atomic<int> gReadFailure{0};
std::atomic<int> gFatalCalls{0};
ssize_t failingRead(int fd, void* buffer, size_t size) {
  int failure = gReadFailure.exchange(0);
  if (failure != 0) {
    // Drain what is there so that the descriptor does not stay readable.
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    errno = failure;
    return -1;
  }
  return ::read(fd, buffer, size);
}
void countFatal() { ++gFatalCalls; }

TEST_F(RequestServer, ReadFailures) {
  startSim();
  KIVServer::setReader(failingRead);
  KIVServer::setFatalHandler(countFatal);
  startServer();
  const std::string pipe = requestPipe();
  _KIV_MESSAGE_PACKET packet;
  ASSERT_TRUE(kivBuildRequestPacket(&packet, 256, R"({"a":1,"b":2})", 1));
  for (int transient : {EAGAIN, EINTR}) {
    gReadFailure = transient;
    ASSERT_TRUE(kivWritePipe(pipe.c_str(), &packet));
    ASSERT_TRUE(waitFor([] { return gReadFailure == 0; }));
    EXPECT_EQ(kivtest::sendRawRequest(256, R"({"a":1,"b":2})"), 0) << "still serving";
  }
  EXPECT_EQ(gFatalCalls, 0);
  gReadFailure = EIO;
  ASSERT_TRUE(kivWritePipe(pipe.c_str(), &packet));
  EXPECT_TRUE(waitFor([] { return gFatalCalls == 1; }));
  EXPECT_TRUE(waitFor([] { return !isFifo(requestPipe()); })) << "request pipe removed";
  // The daemon's stop then finds the thread ended.
  stopServer();
  KIVServer::setReader(nullptr);
  KIVServer::setFatalHandler(nullptr);
}

TEST_F(RequestServer, JsonCheckAndDirectSenderOfTheUnit) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{R"({"a":1,"b":2})", true},
                                         {"[1,2]", true},
                                         {R"({"a":1})", false},
                                         {"[]", false},
                                         {"7", false},
                                         {"not json", false},
                                         {"", false},
                                         {nullptr, false}}) {
    std::string text = c.text ? c.text : "";
    EXPECT_EQ(jsonValidate(c.text ? &text[0] : nullptr), c.valid) << text;
  }
  startSim();
  std::string event = R"({"a":1,"b":2})";
  EXPECT_EQ(sendToZVK(&event[0]), 0);
  ASSERT_EQ(sim->events().size(), 1u);
  EXPECT_EQ(sim->events()[0], event);
  sim->stop();
  EXPECT_EQ(sendToZVK(&event[0]), 1);
}

// A client's text cannot start a log line of its own.
TEST_F(RequestServer, ClientTextCannotForgeLogLines) {
  startSim();
  startServer();
  const std::string forged = "{\"a\":1,\"b\":\"x\"}\n[ERROR]  999 KIV_EXEC: forged";
  kivtest::sendRawRequest(256, forged);
  std::string log = kivtest::readFile(gRoot->dir() + "/log/kiv.log");
  EXPECT_NE(log.find("\\n[ERROR]  999 KIV_EXEC: forged"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[ERROR]  999 KIV_EXEC: forged"), std::string::npos) << log;
  EXPECT_EQ(kivLogSafeText("a\\b\r\n\t\x01\x7f"), "a\\\\b\\r\\n\\t\\x01\\x7f");
}

}  // namespace
