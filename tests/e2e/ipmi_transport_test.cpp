// The IPMI transport end to end: ipmi::IPMIUtils in this process, through the real open/ioctl/poll
// calls and libipmidev.so, to zvksim, whose capture is checked byte by byte.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "IPMIUtils.h"
#include "Logger.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::ZvkSim;
using Clock = std::chrono::steady_clock;

// Sends commands and queries through ipmi::IPMIUtils and judges them by three things: the return
// value, the text added to the main log, and the frames and documents that a ZvkSim captured. A
// typical test lets SetUp clear the device node and the capture, starts a ZvkSim, waits for
// ready() and only then sends. The scratch root, the timing settings and the signal handlers
// belong to the whole process, so a test that changes timing or a handler saves the old value and
// puts it back. The last tests start without a device node and watch the set-up commands through
// the call logs of modprobe and mknod.
const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

// One scratch root for the whole binary: the logger reads its configuration once per process.

kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      // These two paths must agree with mainLog() and debugLog() in LogWatch, which read the same
      // files back.
      return "{\"LoggingLevel\":\"info\",\"EnableDebugLog\":true,\"KIVLogLocation\":\"" +
             root.dir() + "/log/kiv.log\",\"DebugLogLocation\":\"" + root.dir() +
             "/log/kivdebug.log\"}";
    },
    kivtest::EnvironmentSteps().withLogger().withFastIpmi(5));

// The log lines written since the watch was made.
class LogWatch {
 public:
  // Remembers the current sizes, so main() and debug() return just what was appended later. Make
  // the watch right before the command under test. The logs must not shrink while it lives: substr
  // throws when the start lies beyond the end.
  LogWatch() : mainStart_(size(mainLog())), debugStart_(size(debugLog())) {}
  std::string main() const { return kivtest::readFile(mainLog()).substr(mainStart_); }
  std::string debug() const { return kivtest::readFile(debugLog()).substr(debugStart_); }

 private:
  static std::string mainLog() { return gRoot->dir() + "/log/kiv.log"; }
  static std::string debugLog() { return gRoot->dir() + "/log/kivdebug.log"; }
  static size_t size(const std::string& p) { return kivtest::readFile(p).size(); }
  size_t mainStart_, debugStart_;
};

// Printable text without NUL, different for every length.
std::string payloadOf(size_t n) {
  std::string s(n, ' ');
  // The length goes into the seed of a xorshift generator, so a length gives the same text on
  // every call. The tests rely on that: they call payloadOf again for the expected value instead
  // of keeping the payload.
  uint32_t x = 2463534242u ^ static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The remainder is 0 to 94, which gives characters 0x20 to 0x7E. A NUL inside the payload
    // would be confused with the one that ends the stream.
    s[i] = static_cast<char>(0x20 + x % 95);
  }
  return s;
}

ZvkSim::Options simOptions(std::vector<std::string> args) {
  ZvkSim::Options o;
  o.args = std::move(args);
  return o;
}

class IpmiTransport : public ::testing::Test {
 protected:
  // Tests that loop over several simulators also call this by hand between rounds, so it has to
  // work when the node or the directory is already gone.
  void SetUp() override {
    ASSERT_TRUE(kivtest::ipmiDevLoaded()) << "libipmidev.so is not preloaded";
    // Each test gets a fresh capture directory and a device node nobody else serves.
    ::unlink(gRoot->path("/dev/ipmi0").c_str());
    // Captures pile up in this directory. Without the removal, counts such as sim.frames().size()
    // would include the frames of earlier commands.
    std::string cmd = "rm -rf '" + gRoot->dir() + "/zvk'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
};

// The stream is the payload plus one NUL. The first 60-byte frame has room for 33 stream bytes and
// each later one for 57. A payload of 89 makes 90 = 33 + 57 bytes and fits two frames; 90 makes 91
// and needs a third. For 1 << 20 the remaining 1048544 bytes take 18396 frames after the first.
TEST(IpmiFrames, FrameCountFollowsTheFraming) {
  struct Case {
    size_t payload, frames;
  } cases[] = {{0, 1}, {32, 1}, {33, 2}, {89, 2}, {90, 3}, {146, 3}, {147, 4}, {1u << 20, 18397}};
  for (const auto& c : cases) EXPECT_EQ(c.frames, ipmi::zvkFrameCount(c.payload)) << c.payload;
}

TEST_F(IpmiTransport, EveryLengthClassArrivesByteIdentical) {
  ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready()) << sim.output();
  // 33 + 57 * 10 - 1 is 602: with the NUL the stream is 603 bytes and fills eleven frames exactly.
  // One simulator takes all the lengths, so docs[i] and cmds[i] belong to lengths[i] by order of
  // arrival.
  const size_t lengths[] = {0, 1, 32, 33, 57, 89, 90, 91, 33 + 57 * 10 - 1, 1000, 250000};
  for (size_t len : lengths) {
    std::string payload = payloadOf(len);
    EXPECT_EQ(0, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("WriteInventory", payload)) << len;
  }
  auto docs = sim.inventories();
  auto cmds = sim.commands();
  ASSERT_EQ(std::size(lengths), docs.size());
  ASSERT_EQ(std::size(lengths), cmds.size());
  size_t totalFrames = 0;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    // Compared inside EXPECT_TRUE so that a mismatch reports the length and not two texts of up to
    // 250000 bytes.
    EXPECT_TRUE(docs[i] == payloadOf(lengths[i])) << "payload of " << lengths[i] << " bytes differs";
    EXPECT_EQ("accepted", cmds[i].outcome);
    // The announced length counts the closing NUL.
    EXPECT_EQ(lengths[i] + 1, cmds[i].length);
    EXPECT_EQ(ipmi::zvkFrameCount(lengths[i]), cmds[i].frames) << lengths[i];
    totalFrames += cmds[i].frames;
  }
  // The frames of the commands must add up to the whole capture, so a frame sent twice or outside
  // a command shows here.
  EXPECT_EQ(totalFrames, sim.frames().size());
}

// Checks every frame of one command in frames.log against the layout, field by field.
void checkFrames(const std::vector<ZvkSim::FrameRecord>& frames, const std::string& name, const std::string& payload) {
  // Fatal, because the loop indexes by frame. It leaves only this function; the caller carries on.
  ASSERT_EQ(ipmi::zvkFrameCount(payload.size()), frames.size());
  std::string stream = payload + '\0';
  // Stream bytes matched so far. For a 150-byte payload the frames take 33, 57, 57 and 4, which
  // ends at 151.
  size_t at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    EXPECT_EQ(0x3Au, f.netfn);
    EXPECT_EQ(0x80u, f.cmd);
    // The checks below index up to byte 59, so a shorter request has to stop here.
    ASSERT_EQ(60u, f.request.size());
    ASSERT_TRUE(f.replied);
    // The next round reads bytes 2 and 3 of this response as the handle to expect, so the size
    // must be certain.
    ASSERT_EQ(5u, f.response.size());  // completion code + 4 reply bytes
    EXPECT_EQ(0, f.response[0]);
    size_t offset;
    if (i == 0) {
      EXPECT_EQ(0, f.request[0]);
      EXPECT_EQ(0, f.request[1]);
      EXPECT_EQ(0x14, f.request[2]);
      // Reads up to the first NUL. The name field is bytes 3 to 22, 0x14 = 20 bytes, and the loop
      // below requires zeros from the end of the name to the end of the field.
      EXPECT_EQ(name, std::string(reinterpret_cast<const char*>(&f.request[3])));
      for (size_t b = 3 + name.size(); b < 23; ++b) EXPECT_EQ(0, f.request[b]) << b;
      // Little-endian over four bytes: a 150-byte payload gives 151, stored as 97 00 00 00 in hex.
      // The top byte is cast first because shifting a promoted int by 24 could reach the sign bit.
      uint32_t len = f.request[23] | f.request[24] << 8 | f.request[25] << 16 | uint32_t(f.request[26]) << 24;
      EXPECT_EQ(stream.size(), len);
      offset = 27;
    } else {
      // The handle of the immediately preceding reply, copied unchanged; no name width.
      EXPECT_EQ(frames[i - 1].response[2], f.request[0]);
      EXPECT_EQ(frames[i - 1].response[3], f.request[1]);
      EXPECT_EQ(0, f.request[2]);
      offset = 3;
    }
    size_t take = std::min(stream.size() - at, 60 - offset);
    EXPECT_EQ(0, std::memcmp(&f.request[offset], stream.data() + at, take));
    // The unused tail must be zero. In the fourth frame of a 150-byte payload that is everything
    // from byte 7 on.
    for (size_t b = offset + take; b < 60; ++b) EXPECT_EQ(0, f.request[b]) << "padding byte " << b;
    at += take;
  }
  // Catches frames that are well formed one by one but together carry less than the stream.
  EXPECT_EQ(stream.size(), at);
}

TEST_F(IpmiTransport, RawFramesMatchTheLayout) {
  // Empty; exactly the first frame; one NUL into the second; a full second; one NUL into the third; four.
  const size_t lengths[] = {0, 32, 33, 89, 90, 150};
  for (size_t len : lengths) {
    SCOPED_TRACE("payload of " + std::to_string(len) + " bytes");
    // Clears the capture of the previous length, since checkFrames expects the frames of a single
    // command.
    SetUp();
    ZvkSim sim(*gRoot);
    ASSERT_TRUE(sim.ready()) << sim.output();
    const std::string payload = payloadOf(len);
    ASSERT_EQ(0, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", payload));
    auto frames = sim.frames();
    checkFrames(frames, "QuillPost", payload);
    if (len == 0) {
      EXPECT_EQ(1, frames[0].request[23]);  // stream length 1: the NUL alone
      EXPECT_EQ(0, frames[0].request[27]);
    }
    if (len == 33) {
      EXPECT_EQ(0, frames[1].request[3]);  // the second frame carries only the NUL
    }
    // Every reply carries a new handle, so an echo of a stale one would have been caught.
    for (size_t i = 1; i < frames.size(); ++i)
      EXPECT_NE(frames[i - 1].response[2] | frames[i - 1].response[3] << 8,
                frames[i].response[2] | frames[i].response[3] << 8);
    ASSERT_EQ(1u, sim.events().size());
    EXPECT_EQ(payload, sim.events()[0]);
    sim.stop();
  }
}

// One simulator set-up and what a WriteInventory command must do against it.
struct StatusCase {
  std::vector<std::string> args;
  size_t payload;
  int result;
  // Frames the simulator captured before the command ended. On a failure this shows that no
  // further frame was sent.
  size_t exchanges;
  // Empty means no text is looked for.
  std::string text;  // expected in the main log
};

TEST_F(IpmiTransport, ReplyStatusesAndTheirTexts) {
  // Expected where the reply has status 7 or 9, or 2 as the last status, in place of a text that
  // names the status.
  const std::string bad = "ZVK Cli Command Execution failed";
  // The option values differ in order: --fail-frame takes frame:status, while --short-reply takes
  // bytes:frame and --error-cc takes code:frame. So "1:2" for --short-reply means frame 2 answers
  // with one byte. Payload sizes are chosen to give enough frames: 260 bytes would need five, but
  // a failure at frame 2 must leave two exchanges; 200 bytes need four, so "last" there is frame
  // 4.
  const std::vector<StatusCase> cases = {
      {{}, 300, 0, ipmi::zvkFrameCount(300), ""},
      {{"--fail-frame", "2:3", "--exit-status", "7"}, 260, 1, 2,
       "Transfer Status is 0x3[Error in index] and Cmd Exit Status is 0x7"},
      {{"--fail-frame", "1:4"}, 10, 1, 1, "Transfer Status is 0x4[Cli entries full] and Cmd Exit Status is 0x0"},
      {{"--fail-frame", "1:5"}, 10, 1, 1,
       "Transfer Status is 0x5[Provided command not supported] and Cmd Exit Status is 0x0"},
      {{"--fail-frame", "1:6"}, 10, 1, 1,
       "Transfer Status is 0x6[Memory could not be allocated] and Cmd Exit Status is 0x0"},
      {{"--fail-frame", "3:8", "--exit-status", "0x2a"}, 200, 1, 3,
       "Transfer Status is 0x8[Request command length exceeded] and Cmd Exit Status is 0x2a. Payload size:200"},
      {{"--fail-frame", "1:7"}, 10, 1, 1, bad},
      {{"--fail-frame", "1:9"}, 10, 1, 1, bad},
      {{"--last-status", "1", "--exit-status", "3"}, 80, 1, 2,
       "Transfer Status is 0x1[Input data is not complete] and Cmd Exit Status is 0x3"},
      {{"--last-status", "2"}, 80, 1, 2, bad},
      {{"--error-cc", "0xc0:2"}, 100, 1, 2, "Error occurred while executing ZVK_CLI_Exec"},
      {{"--error-cc", "0xd5"}, 0, 1, 1, "completion code 0xd5 and no data"},
      // Replies that are not a whole reply with completion code 00 end the command where they come.
      {{"--error-cc-data", "0xc0:last"}, 60, 1, 2,
       "ZVK answered frame 2 of WriteInventory with completion code 0xc0 and 4 data bytes"},
      {{"--error-cc-data", "0xff"}, 60, 1, 1,
       "ZVK answered frame 1 of WriteInventory with completion code 0xff and 4 data bytes"},
      {{"--short-reply", "0"}, 10, 1, 1, "ZVK answered frame 1 of WriteInventory with 0 of the 4 reply bytes"},
      {{"--short-reply", "3"}, 10, 1, 1, "ZVK answered frame 1 of WriteInventory with 3 of the 4 reply bytes"},
      {{"--short-reply", "1:2"}, 200, 1, 2, "ZVK answered frame 2 of WriteInventory with 1 of the 4 reply bytes"},
      {{"--short-reply", "2:1"}, 200, 1, 1, "ZVK answered frame 1 of WriteInventory with 2 of the 4 reply bytes"},
      {{"--empty-reply", "1"}, 10, 1, 1,
       "ZVK answered frame 1 of WriteInventory with an empty reply (no completion code)"},
      {{"--empty-reply", "last"}, 200, 1, 4,
       "ZVK answered frame 4 of WriteInventory with an empty reply (no completion code)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SetUp();
    ZvkSim sim(*gRoot, simOptions(c.args));
    ASSERT_TRUE(sim.ready()) << sim.output();
    // Made anew for each case, because several cases expect the same text and an earlier one would
    // satisfy the search.
    LogWatch log;
    EXPECT_EQ(c.result, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("WriteInventory", payloadOf(c.payload)));
    EXPECT_EQ(c.exchanges, sim.frames().size());
    if (!c.text.empty()) {
      EXPECT_NE(std::string::npos, log.main().find(c.text)) << log.main();
    }
    if (c.result == 0) {
      EXPECT_EQ(std::string::npos, log.main().find("error")) << log.main();
      EXPECT_EQ(1u, sim.inventories().size());
    } else {
      // A command that failed must deliver no document, even when its earlier frames were
      // accepted.
      EXPECT_TRUE(sim.inventories().empty());
    }
    sim.stop();
  }
}

TEST_F(IpmiTransport, SilentControllerFailsTheTransferInBoundedTime) {
  ZvkSim sim(*gRoot, simOptions({"--no-reply", "2"}));
  ASSERT_TRUE(sim.ready()) << sim.output();
  // The timing is static and shared by all senders in the process, so it is restored as soon as
  // the command returns, ahead of the checks.
  auto saved = ipmi::IPMIUtils::timing();
  auto t = saved;
  t.replyTimeoutMs = 300;
  ipmi::IPMIUtils::setTiming(t);
  LogWatch log;
  auto start = Clock::now();
  EXPECT_EQ(1, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", payloadOf(100)));
  auto took = Clock::now() - start;
  ipmi::IPMIUtils::setTiming(saved);
  // The lower bound allows 10 ms of timer slack below the 300 ms timeout. The upper bound leaves
  // room for a slow machine but not for five timeouts in a row.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_NE(std::string::npos, log.main().find("No response from the ZVK within 300 ms")) << log.main();
  EXPECT_NE(std::string::npos, log.main().find("Error occurred while executing ZVK_CLI_Exec"));
  // The lock is free again: the next command goes through.
  sim.stop();
  ZvkSim ok(*gRoot);
  ASSERT_TRUE(ok.ready());
  EXPECT_EQ(0, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", "{}"));
}

// Does nothing, but must be installed: the default action of SIGHUP would end the test process.
void onHup(int) {}

TEST_F(IpmiTransport, SignalDuringTheWaitLosesNothing) {
  ZvkSim sim(*gRoot, simOptions({"--delay", "300:1"}));
  ASSERT_TRUE(sim.ready()) << sim.output();
  // The empty initialisers leave sa_flags at 0, so SA_RESTART is not set.
  struct sigaction sa {}, old{};
  sa.sa_handler = onHup;  // a handler (as the daemon's SIGHUP logger) makes the wait return EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGHUP, &sa, &old));
  // Starts at -1 so that a result never stored cannot pass for success.
  std::atomic<int> result{-1};
  pthread_t sender{};
  std::atomic<bool> started{false};
  std::thread t([&] {
    // Stored before started is set. The main thread waits for that flag before it uses the handle,
    // which makes the plain pthread_t readable there.
    sender = pthread_self();
    started = true;
    result = ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", payloadOf(40));
  });
  while (!started) std::this_thread::yield();
  // The signals go out at about 40, 80, 120, 160 and 200 ms, inside the 300 ms delay of the reply.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    pthread_kill(sender, SIGHUP);
  }
  t.join();
  // Only after the join, when no more signals will be sent; with the old action back, a late
  // SIGHUP could end the process.
  sigaction(SIGHUP, &old, nullptr);
  EXPECT_EQ(0, result.load());
  ASSERT_EQ(1u, sim.events().size());
  EXPECT_EQ(payloadOf(40), sim.events()[0]);
}

// The pause is told from the elapsed time alone: with 500 ms set, an accepted command must take at
// least that long and a refused one less than 400 ms. The inner blocks end the first simulator
// before SetUp clears the node for the second.
TEST_F(IpmiTransport, PauseFollowsOnlyAnAcknowledgedCommand) {
  auto saved = ipmi::IPMIUtils::timing();
  auto t = saved;
  t.commandPauseMs = 500;
  ipmi::IPMIUtils::setTiming(t);
  {
    ZvkSim sim(*gRoot);
    ASSERT_TRUE(sim.ready());
    auto start = Clock::now();
    EXPECT_EQ(0, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", "{}"));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
  }
  {
    SetUp();
    ZvkSim sim(*gRoot, simOptions({"--fail-frame", "1:3"}));
    ASSERT_TRUE(sim.ready());
    auto start = Clock::now();
    EXPECT_EQ(1, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", "{}"));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
  }
  ipmi::IPMIUtils::setTiming(saved);
}

TEST_F(IpmiTransport, DoorBell) {
  ZvkSim sim(*gRoot, simOptions({"--doorbell"}));
  ASSERT_TRUE(sim.ready());
  {
    // The inner scope closes this channel before the bell rings again, so the next block shows
    // that a newly opened channel sees the request.
    ipmi::IPMIUtils channel;
    ASSERT_TRUE(channel.isDeviceOpen());
    EXPECT_TRUE(channel.checkIPMIDBRequest());  // armed at start, for one poll
    EXPECT_FALSE(channel.checkIPMIDBRequest());
  }
  ASSERT_TRUE(sim.ringDoorBell());
  {
    ipmi::IPMIUtils channel;
    EXPECT_TRUE(channel.checkIPMIDBRequest());
  }
  ipmi::IPMIUtils channel;
  EXPECT_FALSE(channel.checkIPMIDBRequest());
  EXPECT_EQ(0, channel.checkIPMIDBGenericRequest(1));  // not armed
  EXPECT_EQ(2, channel.checkIPMIDBGenericRequest(2));
  EXPECT_EQ(0, channel.checkIPMIDBGenericRequest(3));
  for (const auto& f : sim.frames()) {
    EXPECT_EQ(0x3Au, f.netfn);
    // A door bell poll carries no request data.
    EXPECT_TRUE(f.request.empty());
  }
}

TEST(IpmiDoorBellText, ReplyTest) {
  kivtest::ScratchRoot root;  // no device: the channel only tests buffers here
  kivtest::useSimBin();
  ipmi::IPMIUtils channel;
  uint8_t buf[ipmi::kDoorBellReplySize] = {};
  // Copies 18 characters without a NUL: two, the 14 of the name, and two more. The name has to be
  // found in the middle of the buffer.
  std::memcpy(buf, "xxWriteInventoryyy", 18);
  EXPECT_EQ(1, channel.checkIPMIBuffer(1, buf));
  // Removes every NUL, so the search has to be bounded by the buffer size.
  std::memset(buf, 'a', sizeof buf);
  EXPECT_EQ(0, channel.checkIPMIBuffer(1, buf));
  std::memcpy(buf + sizeof buf - 14, "WriteInventory", 14);  // fills the last bytes, no NUL
  EXPECT_EQ(1, channel.checkIPMIBuffer(1, buf));
  uint8_t one[ipmi::kDoorBellReplySize] = {1, 0, 0, 0};
  EXPECT_EQ(1, channel.checkIPMIBuffer(2, one));
  // With kind 2 the fourth byte counts as well: 1,0,0,0 gives 1, while 1,0,0,1 gives 2.
  one[3] = 1;
  EXPECT_EQ(2, channel.checkIPMIBuffer(2, one));
  // An unknown kind gives 0 even for bytes that kind 2 answers with 2.
  EXPECT_EQ(0, channel.checkIPMIBuffer(7, one));
  EXPECT_FALSE(channel.checkIPMIDBRequest());  // no device
}

TEST_F(IpmiTransport, StandardQueries) {
  ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready());
  ipmi::_GET_DEVICE_ID id{};
  ASSERT_TRUE(GetDeviceIdInfo(id));
  EXPECT_EQ(0x20, id.deviceId);
  // IPMI encodes version 2.0 as 0x02, with the major number in the low digit.
  EXPECT_EQ(0x02, id.ipmiVersion);
  ipmi::_GET_BMC_CAPABILITIES caps{};
  ASSERT_TRUE(GetCapabilities(caps));
  EXPECT_EQ(1, caps.outstandingRequests);
  EXPECT_TRUE(ipmi::GetPartitionId(0));
}

TEST_F(IpmiTransport, ConcurrentSendersAreSerialised) {
  ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 5; ++i) {
        // The texts run from 127 to 275 bytes, three to six frames each. Frames of two senders
        // that mixed would break a command, so 20 accepted commands and 20 readable objects show
        // that each transfer held the channel to its end. The order between threads is left open.
        std::string p = "{\"thread\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                        std::string(static_cast<size_t>(100 + 37 * i), 'x') + "\"}";
        if (ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", p) != 0) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  auto events = sim.eventObjects();
  ASSERT_EQ(20u, events.size());
  for (const auto& e : events) EXPECT_TRUE(e.isObject());
  for (const auto& c : sim.commands()) EXPECT_EQ("accepted", c.outcome);
}

TEST_F(IpmiTransport, OverlongNameIsRefusedBeforeAnyFrame) {
  ZvkSim sim(*gRoot);
  ASSERT_TRUE(sim.ready());
  LogWatch log;
  // Twenty characters fill the 20-byte name field and leave no room for its NUL; the 19 characters
  // used next are the longest that fit.
  EXPECT_EQ(1, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("ABCDEFGHIJKLMNOPQRST", "{}"));
  EXPECT_TRUE(sim.frames().empty());
  EXPECT_EQ(1, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("ABCDEFGHIJKLMNOPQRS", "{}"));
  // zvksim knows only the system's two commands: a 19-character name is framed and refused there.
  ASSERT_EQ(1u, sim.commands().size());
  EXPECT_EQ("rejected", sim.commands()[0].outcome);
}

std::vector<std::string> callLines(const std::string& cmd) {
  std::vector<std::string> out;
  std::istringstream in(gRoot->read("/sim/" + cmd + "/calls.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST_F(IpmiTransport, MissingDeviceRunsTheSetUpTwiceThenFails) {
  kivtest::useSimBin();
  ::unlink(gRoot->path("/sim/modprobe/calls.log").c_str());
  ::unlink(gRoot->path("/sim/mknod/calls.log").c_str());
  ::unlink(gRoot->path("/sim/mknod/link_to").c_str());
  // The number before ipmidev is the major number that must come back in the mknod arguments as "c
  // 242 0".
  gRoot->write("/proc/devices", "Character devices:\n  1 mem\n  4 tty\n242 ipmidev\n 10 misc\n\nBlock devices:\n  8 sd\n");
  LogWatch log;
  EXPECT_EQ(1, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", "{}"));
  EXPECT_NE(std::string::npos, log.main().find("Error occurred while executing ZVK_CLI_Exec"));
  // The trailing space is part of each logged line, and the order of the modules is checked too.
  const std::vector<std::string> pass = {"ipmi_msghandler ", "ipmi_si ", "ipmi_devintf ", "ipmi_watchdog ",
                                         "ipmi_ssif "};
  std::vector<std::string> expected = pass;
  expected.insert(expected.end(), pass.begin(), pass.end());
  EXPECT_EQ(expected, callLines("modprobe"));
  std::string node = gRoot->path("/dev/ipmi0");
  EXPECT_EQ(std::vector<std::string>(2, "-m 0600 " + node + " c 242 0 "), callLines("mknod"));
  EXPECT_FALSE(gRoot->exists("/dev/ipmi0"));
}

TEST_F(IpmiTransport, MissingDeviceAppearsAfterTheSetUp) {
  kivtest::useSimBin();
  ::unlink(gRoot->path("/sim/modprobe/calls.log").c_str());
  ::unlink(gRoot->path("/sim/mknod/calls.log").c_str());
  gRoot->write("/proc/devices", "Character devices:\n237 ipmidev\n");
  ZvkSim::Options o;
  // The simulator listens beside the device path, so /dev/ipmi0 is missing when the command
  // starts.
  o.device = gRoot->dir() + "/zvk.sock";
  ZvkSim sim(*gRoot, o);
  ASSERT_TRUE(sim.ready()) << sim.output();
  // Lets the mknod call of the set-up bring up the node, leading to the simulator's socket. One
  // pass is then enough: five modprobe calls and one mknod.
  gRoot->write("/sim/mknod/link_to", o.device);
  EXPECT_EQ(0, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("WriteInventory", "{\"HostDataCollection\":{}}"));
  ::unlink(gRoot->path("/sim/mknod/link_to").c_str());
  EXPECT_EQ(5u, callLines("modprobe").size());
  EXPECT_EQ(1u, callLines("mknod").size());
  ASSERT_EQ(1u, sim.inventories().size());
  EXPECT_EQ("{\"HostDataCollection\":{}}", sim.inventories()[0]);
  ::unlink(gRoot->path("/dev/ipmi0").c_str());
}

TEST_F(IpmiTransport, NoIpmidevLineSkipsTheNode) {
  kivtest::useSimBin();
  ::unlink(gRoot->path("/sim/mknod/calls.log").c_str());
  // Without an ipmidev line there is no major number to give to mknod, so it must not be called at
  // all.
  gRoot->write("/proc/devices", "Character devices:\n  1 mem\n");
  ipmi::IPMIUtils channel;
  EXPECT_FALSE(channel.isDeviceOpen());
  EXPECT_TRUE(callLines("mknod").empty());
  uint8_t reply[4];
  // A channel that found no device stays usable as an object: execute reports the failure by its
  // return value.
  EXPECT_FALSE(channel.execute(0x3A, 0x80, reply, 4, reply, 4));
}

}  // namespace
