// zvksim on its own: command line, the frame checks (driven by hand-made frames over its socket,
// without the product), door bell, and the capture after SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../sim/ipmidev/ipmisim_wire.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::ZvkSim;
using Bytes = std::vector<uint8_t>;

// Speaks the device library's side of the socket directly.
class RawClient {
 public:
  // A failed connect leaves fd_ at -1, which ok() reports; the constructor neither throws nor
  // records a test failure, so callers check ok() where it matters.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then guarantees the
    // terminating NUL, and a longer path is cut.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { close(); }
  void close() {
    // Resetting fd_ afterwards makes a second call harmless, so the destructor may follow an
    // explicit close().
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }

  // Sends one request; the response data (completion code first), or empty after timeoutMs.
  Bytes exchange(uint8_t netfn, uint8_t cmd, const Bytes& data, int timeoutMs = 2000) {
    ipmisim_hdr h{};
    h.magic = IPMISIM_MAGIC;
    h.kind = IPMISIM_KIND_REQUEST;
    h.netfn = netfn;
    h.cmd = cmd;
    // A fixed id is enough because one request is outstanding at a time; the reply must echo it.
    h.msgid = 77;
    h.data_len = static_cast<uint16_t>(data.size());
    // Header and data go out as one buffer in the in-memory layout of ipmisim_hdr, so both ends
    // must be built from the same wire header.
    std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
    msg.append(data.begin(), data.end());
    // MSG_NOSIGNAL turns a controller that has gone away into a failed send; without it SIGPIPE
    // would end the whole test process.
    if (::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return {};
    pollfd p{fd_, POLLIN, 0};
    // Empty is returned for a timeout, a failed send and a closed socket, but also for a real
    // reply with data_len 0. A test that must tell these apart needs the frame log, as
    // MalformedReplies does.
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    ipmisim_hdr r{};
    if (::recv(fd_, &r, sizeof r, MSG_WAITALL) != static_cast<ssize_t>(sizeof r)) return {};
    EXPECT_EQ(IPMISIM_KIND_RESPONSE, r.kind);
    // A response carries the request's netfn with the lowest bit set, for example 0x3A is answered
    // as 0x3B.
    EXPECT_EQ(netfn | 1, r.netfn);
    EXPECT_EQ(77, r.msgid);
    Bytes out(r.data_len);
    if (r.data_len > 0 && ::recv(fd_, out.data(), out.size(), MSG_WAITALL) != static_cast<ssize_t>(out.size()))
      return {};
    return out;
  }
  Bytes frame(const Bytes& f) { return exchange(0x3A, 0x80, f); }

 private:
  int fd_ = -1;
};

// Builds a 60-byte first frame: handle in bytes 0-1, name-field width 0x14 (20) in byte 2, name in
// 3-22, declared length in 23-26, and up to 33 stream bytes from 27. The declared length is
// independent of the data, so a test can make them disagree. Longer names and data are cut
// silently.
Bytes firstFrame(const std::string& name, uint32_t declared, const std::string& data, uint16_t handle = 0) {
  Bytes f(60, 0);
  f[0] = handle & 0xFF;
  f[1] = handle >> 8;
  f[2] = 0x14;
  std::memcpy(&f[3], name.data(), std::min<size_t>(name.size(), 20));
  // Least significant byte first: a declared length of 200 becomes C8 00 00 00 in bytes 23-26.
  for (size_t i = 0; i < 4; ++i) f[23 + i] = static_cast<uint8_t>(declared >> (8 * i));
  std::memcpy(&f[27], data.data(), std::min<size_t>(data.size(), 33));
  return f;
}

// A continuation has no name or length, so the stream resumes at byte 3 and 57 bytes fit. A
// 100-byte stream therefore travels as 33 + 57 + 10. Byte 2 stays 0.
Bytes nextFrame(uint16_t handle, const std::string& data) {
  Bytes f(60, 0);
  f[0] = handle & 0xFF;
  f[1] = handle >> 8;
  std::memcpy(&f[3], data.data(), std::min<size_t>(data.size(), 57));
  return f;
}

// The handle to use next sits low byte first after the completion code and the status. A reply too
// short to hold one yields 0, the value a first frame carries.
uint16_t handleOf(const Bytes& rsp) { return rsp.size() >= 4 ? uint16_t(rsp[2] | rsp[3] << 8) : 0; }

// Usage errors exit with status 2 and name the offending option; the refusals to start in the next
// test exit with 1.
TEST(ZvkSimCli, HelpAndUsageErrors) {
  auto help = kivtest::run({kivtest::binPath("zvksim"), "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.output.find("Usage: zvksim"));
  EXPECT_NE(std::string::npos, help.output.find("inventory-NNNN.json"));
  for (const char* fault : {"--error-cc-data CC[:K]", "--short-reply N[:K]", "--empty-reply K"})
    EXPECT_NE(std::string::npos, help.output.find(fault)) << fault;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--fail-frame", "2:2"}, "--fail-frame wants K:S"},
      {{"--fail-frame", "0:5"}, "--fail-frame wants K:S"},
      {{"--last-status", "3"}, "--last-status wants 1 or 2"},
      {{"--error-cc", "0"}, "--error-cc wants a non-zero completion code"},
      {{"--delay"}, "option --delay needs a value"},
      {{"--no-reply", "x"}, "--no-reply wants a frame"},
      {{"--error-cc", "0xc0:0"}, "--error-cc wants a frame K >= 1 or last"},
      {{"--error-cc-data", "0"}, "--error-cc-data wants a non-zero completion code"},
      {{"--error-cc-data", "0xc0:first"}, "--error-cc-data wants a frame K >= 1 or last"},
      {{"--short-reply", "4"}, "--short-reply wants N[:K] with N 0-3"},
      {{"--short-reply", "1:0"}, "--short-reply wants a frame K >= 1 or last"},
      {{"--empty-reply", "0"}, "--empty-reply wants a frame K >= 1 or last"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kivtest::binPath("zvksim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kivtest::run(argv);
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.message)) << r.output;
  }
}

// Covers both reasons to refuse the device path: a file that is no socket, which must survive
// unchanged, and a socket that a running controller still serves.
TEST(ZvkSimCli, RefusesToReplaceWhatIsNotItsSocket) {
  kivtest::ScratchRoot root;
  root.write("/dev/ipmi0", "a real device would be here");
  auto r = kivtest::run({kivtest::binPath("zvksim")}, {"KIV_ROOT=" + root.dir()}, 10);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.output.find("is not a socket")) << r.output;
  EXPECT_EQ("a real device would be here", root.read("/dev/ipmi0"));

  ::unlink(root.path("/dev/ipmi0").c_str());
  ZvkSim first(root);
  ASSERT_TRUE(first.ready());
  // The second controller gets its own capture directory, so the shared device path is the only
  // thing the two compete for.
  auto second = kivtest::run({kivtest::binPath("zvksim"), "--capture", root.dir() + "/other"},
                             {"KIV_ROOT=" + root.dir()}, 10);
  EXPECT_EQ(1, second.status);
  EXPECT_NE(std::string::npos, second.output.find("another controller already serves")) << second.output;
}

// One row of the frame-check table. The outcome must match exactly, while detail need only occur
// in the logged text, so an empty detail accepts whatever was logged.
struct CheckCase {
  const char* what;
  std::vector<Bytes> frames;  // sent in order; the last one is the one checked
  uint8_t cc;
  int status;                 // expected transfer status of the last reply (-1: no reply data)
  const char* outcome;
  const char* detail;
};

// Each row breaks one rule of an otherwise plausible frame and expects the transfer status for it:
// 2 for a malformed frame, 3 for a wrong handle or sequence, 5 for an unknown command, 8 for a
// length above the limit.
TEST(ZvkSimFrames, EveryFrameIsChecked) {
  kivtest::ScratchRoot root;
  const std::string ok33(32, 'a');  // 32 bytes + NUL fill the first frame
  std::string padded = "{}";
  // The NUL is part of the stream and of its declared length, so it is appended explicitly; this
  // makes 3 bytes in all.
  padded.push_back('\0');
  Bytes dirtyPadding = firstFrame("QuillPost", 3, padded);
  // The 3-byte stream occupies bytes 27-29, so byte 59, the last of the frame, is padding that
  // must be zero.
  dirtyPadding[59] = 0x55;
  Bytes longName = firstFrame("QuillPost", 3, padded);
  // Fills all 20 bytes of the name field, leaving no room for a terminating NUL.
  std::memset(&longName[3], 'N', 20);
  Bytes dirtyName = firstFrame("QuillPost", 3, padded);
  // The nine letters end at byte 11 and their NUL is byte 12, so byte 18 lies in the padding
  // behind a properly terminated name.
  dirtyName[3 + 15] = 'x';
  Bytes width = firstFrame("QuillPost", 3, padded);
  width[2] = 7;
  const std::vector<CheckCase> cases = {
      {"valid one-frame command", {firstFrame("QuillPost", 3, padded)}, 0, 0, "accepted", ""},
      {"first frame with a handle", {firstFrame("QuillPost", 3, padded, 9)}, 0, 3, "rejected", "handle 9"},
      {"name without NUL", {longName}, 0, 2, "rejected", "not NUL-terminated"},
      {"name field not zero-padded", {dirtyName}, 0, 2, "rejected", "zero-padded"},
      {"unknown command", {firstFrame("Reboot", 3, padded)}, 0, 5, "rejected", "not supported"},
      {"declared length 0", {firstFrame("QuillPost", 0, "")}, 0, 2, "rejected", "declared length 0"},
      {"declared above the limit", {firstFrame("WriteInventory", 101, "")}, 0, 8, "rejected", "above 100"},
      {"padding after the stream", {dirtyPadding}, 0, 2, "rejected", "padding"},
      {"stream without NUL", {firstFrame("QuillPost", 2, "{}")}, 0, 2, "rejected", "does not end with NUL"},
      {"continuation without command", {nextFrame(0x1000, "x")}, 0, 3, "rejected", "without a command"},
      {"name-field width", {width}, 0, 2, "rejected", "width 7"},
      {"short frame", {Bytes(59, 0)}, 0xC7, -1, "rejected", "59 request bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(root.path("/dev/ipmi0").c_str());
    // Starts each case with an empty capture directory, so the single command counted below
    // belongs to this case.
    std::string cmd = "rm -rf '" + root.dir() + "/zvk'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    ZvkSim::Options o;
    // Lowers the limit so that the declared length 101 is just one too many.
    o.args = {"--max-length", "100"};
    ZvkSim sim(root, o);
    ASSERT_TRUE(sim.ready()) << sim.output();
    RawClient client(sim.device());
    ASSERT_TRUE(client.ok());
    Bytes rsp;
    for (const auto& f : c.frames) rsp = client.frame(f);
    ASSERT_FALSE(rsp.empty());
    EXPECT_EQ(c.cc, rsp[0]);
    // A failing completion code comes alone. Otherwise the reply has five bytes: completion code,
    // transfer status, two handle bytes and one more.
    if (c.status < 0) {
      EXPECT_EQ(1u, rsp.size());
    } else {
      ASSERT_EQ(5u, rsp.size());
      EXPECT_EQ(c.status, rsp[1]);
    }
    auto cmds = sim.commands();
    // A frame refused at once still leaves a command record, even the 59-byte one that is too
    // short to be parsed.
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(c.outcome, cmds[0].outcome);
    EXPECT_NE(std::string::npos, cmds[0].detail.find(c.detail)) << cmds[0].detail;
    // Holds for the accepted row as well, because a QuillPost is captured as an event and not as
    // an inventory.
    EXPECT_TRUE(sim.inventories().empty());
  }
}

// Follows a three-frame command: each reply gives the handle for the next frame, and using another
// one ends the command.
TEST(ZvkSimFrames, HandleEchoAndCompletion) {
  kivtest::ScratchRoot root;
  ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  RawClient client(sim.device());
  // 100 bytes with the final NUL, so the frames carry 33, 57 and 10 bytes and the captured
  // document has 99 characters.
  std::string stream = std::string(33 + 57 + 10, 'z');
  stream.back() = '\0';
  Bytes r1 = client.frame(firstFrame("WriteInventory", static_cast<uint32_t>(stream.size()), stream.substr(0, 33)));
  ASSERT_EQ(5u, r1.size());
  EXPECT_EQ(1, r1[1]);  // more to come
  // A stale handle is an index error and ends the command.
  Bytes bad = client.frame(nextFrame(static_cast<uint16_t>(handleOf(r1) + 1), stream.substr(33, 57)));
  ASSERT_EQ(5u, bad.size());
  EXPECT_EQ(3, bad[1]);
  // Again, properly.
  r1 = client.frame(firstFrame("WriteInventory", static_cast<uint32_t>(stream.size()), stream.substr(0, 33)));
  Bytes r2 = client.frame(nextFrame(handleOf(r1), stream.substr(33, 57)));
  EXPECT_EQ(1, r2[1]);
  // The handle changes from reply to reply, so a client must take it from the latest one rather
  // than keep the first.
  EXPECT_NE(handleOf(r1), handleOf(r2));
  Bytes r3 = client.frame(nextFrame(handleOf(r2), stream.substr(90)));
  EXPECT_EQ(0, r3[1]);
  auto docs = sim.inventories();
  ASSERT_EQ(1u, docs.size());
  EXPECT_EQ(std::string(99, 'z'), docs[0]);
  auto cmds = sim.commands();
  // The first attempt and its stale frame make one rejected record, because both came over the
  // same connection. In CommandGoesOnFromAnotherOpen the stray frame comes from another open and
  // gets a record of its own.
  ASSERT_EQ(2u, cmds.size());
  EXPECT_EQ("rejected", cmds[0].outcome);
  EXPECT_EQ("accepted", cmds[1].outcome);
  EXPECT_EQ(3u, cmds[1].frames);
  // Anything else the controller does not know.
  Bytes unknown = client.exchange(0x30, 0x01, {});
  ASSERT_EQ(1u, unknown.size());
  EXPECT_EQ(0xC1, unknown[0]);
}

// A controller follows a command by its handle: a client that opens the device for each frame (as
// ipmitool raw does) sends one command over several opens.
TEST(ZvkSimFrames, CommandGoesOnFromAnotherOpen) {
  kivtest::ScratchRoot root;
  // 54 bytes with the NUL: 33 in the first frame and 21 in the second.
  const std::string stream = std::string(33 + 20, 'e') + '\0';
  const Bytes first = firstFrame("QuillPost", static_cast<uint32_t>(stream.size()), stream.substr(0, 33));
  {
    ZvkSim sim(root);
    ASSERT_TRUE(sim.ready());
    uint16_t handle = 0;
    {
      // Leaving this scope closes the device with the command half sent; only the handle is
      // carried over to the next client.
      RawClient a(sim.device());
      Bytes r1 = a.frame(first);
      ASSERT_EQ(5u, r1.size());
      EXPECT_EQ(1, r1[1]);
      handle = handleOf(r1);
    }
    RawClient b(sim.device());
    // A wrong handle is no continuation of it; the right one, even after that, is.
    Bytes stray = b.frame(nextFrame(static_cast<uint16_t>(handle + 7), stream.substr(33)));
    ASSERT_EQ(5u, stray.size());
    EXPECT_EQ(3, stray[1]);
    Bytes r2 = b.frame(nextFrame(handle, stream.substr(33)));
    ASSERT_EQ(5u, r2.size());
    EXPECT_EQ(0, r2[1]);
    EXPECT_EQ(std::vector<std::string>{std::string(53, 'e')}, sim.events());
    auto cmds = sim.commands();
    // The stray frame is recorded first since it was refused while the real command was still
    // waiting; that command is recorded when it completes.
    ASSERT_EQ(2u, cmds.size());
    EXPECT_EQ("rejected", cmds[0].outcome);
    EXPECT_NE(std::string::npos, cmds[0].detail.find("without a command")) << cmds[0].detail;
    EXPECT_EQ("QuillPost", cmds[1].name);
    // The recorded length counts the NUL (54), whereas the captured event text above does not
    // (53).
    EXPECT_EQ(stream.size(), cmds[1].length);
    EXPECT_EQ(2u, cmds[1].frames);
    EXPECT_EQ("accepted", cmds[1].outcome);
  }
  // The wait for the next frame is bounded; with 0 the close ends the command at once.
  for (const char* resume : {"150", "0"}) {
    SCOPED_TRACE(resume);
    ::unlink(root.path("/dev/ipmi0").c_str());
    ASSERT_EQ(0, std::system(("rm -rf '" + root.dir() + "/zvk'").c_str()));
    ZvkSim::Options o;
    o.args = {"--resume-ms", resume};
    ZvkSim sim(root, o);
    ASSERT_TRUE(sim.ready()) << sim.output();
    uint16_t handle = 0;
    {
      RawClient a(sim.device());
      handle = handleOf(a.frame(first));
    }
    // The record appears only once the wait has run out, so it is polled for; 3000 leaves ample
    // room for the 150 case.
    ASSERT_TRUE(sim.waitForCommands(1, 3000));
    auto cmds = sim.commands();
    EXPECT_EQ("abandoned", cmds[0].outcome);
    EXPECT_EQ("device closed after frame 1", cmds[0].detail);
    RawClient b(sim.device());
    // Once the command is abandoned its handle is dead, and the right continuation is refused like
    // any stray frame.
    EXPECT_EQ(3, b.frame(nextFrame(handle, stream.substr(33)))[1]);
    EXPECT_TRUE(sim.events().empty());
  }
  // A command still waiting when the controller stops is recorded too.
  ::unlink(root.path("/dev/ipmi0").c_str());
  ASSERT_EQ(0, std::system(("rm -rf '" + root.dir() + "/zvk'").c_str()));
  ZvkSim::Options o;
  // Far longer than the test runs, so the record checked below has to come from the stop and not
  // from the wait expiring.
  o.args = {"--resume-ms", "60000"};
  ZvkSim sim(root, o);
  ASSERT_TRUE(sim.ready());
  // The temporary client lives to the end of this statement: the reply is read first, then the
  // device closes, all before stop().
  RawClient(sim.device()).frame(first);
  EXPECT_EQ(0, sim.stop());
  auto cmds = sim.commands();
  ASSERT_EQ(1u, cmds.size());
  EXPECT_EQ("abandoned", cmds[0].outcome);
  EXPECT_EQ("device closed after frame 1", cmds[0].detail);

  auto bad = kivtest::run({kivtest::binPath("zvksim"), "--resume-ms", "-1"});
  EXPECT_EQ(2, bad.status);
  EXPECT_NE(std::string::npos, bad.output.find("--resume-ms wants a number")) << bad.output;
}

// What a client asks before anything else: who the controller is. Whatever it does not serve is an
// invalid command, and said so in its log.
TEST(ZvkSimStandard, DeviceIdentityAndInvalidCommand) {
  kivtest::ScratchRoot root;
  ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  RawClient client(sim.device());
  const Bytes id = client.exchange(0x06, 0x01, {});
  // Device 20h rev 1, firmware 2.16 available, IPMI 2.0, no further device support, manufacturer
  // 32473 (7ED9h), product 2290h, no auxiliary revision.
  EXPECT_EQ((Bytes{0x00, 0x20, 0x01, 0x02, 0x16, 0x02, 0x00, 0xD9, 0x7E, 0x00, 0x90, 0x22, 0, 0, 0, 0}), id);
  struct Case {
    uint8_t netfn, cmd;
    Bytes data;
    const char* logged;
  } cases[] = {
      {0x2C, 0x00, {0x00}, "netfn 0x2c cmd 0x00 (1 data bytes) not served"},
      {0x0A, 0x40, {}, "netfn 0x0a cmd 0x40 (0 data bytes) not served"},
      {0x3A, 0x99, {1, 2, 3}, "netfn 0x3a cmd 0x99 (3 data bytes) not served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(Bytes{0xC1}, client.exchange(c.netfn, c.cmd, c.data));
    // The log line is waited for, as it reaches the test by another path than the reply and may
    // show up later.
    EXPECT_TRUE(sim.waitForOutput(c.logged)) << sim.output();
  }
  EXPECT_TRUE(sim.commands().empty());  // no OEM command was involved
}

// Puts three commands into one capture: one completed, one cut off by its client closing the
// device, and one still open when the controller is stopped.
TEST(ZvkSimCapture, SigtermFlushesAndRecordsTheAbandonedCommand) {
  kivtest::ScratchRoot root;
  ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  {
    RawClient client(sim.device());
    client.frame(firstFrame("QuillPost", 4, std::string("{} ") + '\0'));
    // Half a command, then the device is closed.
    client.frame(firstFrame("WriteInventory", 200, std::string(33, 'q')));
  }
  // Waiting for the abandoned record before the next client starts fixes the order that the
  // indexes below depend on.
  ASSERT_TRUE(sim.waitForCommands(2));
  // This client stays open across stop(), which is why its record says the controller stopped and
  // not that the device was closed.
  RawClient late(sim.device());
  Bytes r = late.frame(firstFrame("WriteInventory", 100, std::string(33, 'q')));
  ASSERT_EQ(5u, r.size());
  EXPECT_EQ(0, sim.stop());
  auto cmds = sim.commands();
  ASSERT_EQ(3u, cmds.size());
  EXPECT_EQ("accepted", cmds[0].outcome);
  EXPECT_EQ("abandoned", cmds[1].outcome);
  EXPECT_EQ("abandoned", cmds[2].outcome);
  EXPECT_NE(std::string::npos, cmds[2].detail.find("controller stopped"));
  EXPECT_EQ(std::vector<std::string>{"{} "}, sim.events());
  EXPECT_FALSE(root.exists("/dev/ipmi0"));  // the node goes with the controller
  auto frames = sim.frames();
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(60u, frames[0].request.size());
}

TEST(ZvkSimFaults, ChangedWhileRunning) {
  kivtest::ScratchRoot root;
  ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  RawClient client(sim.device());
  const Bytes event = firstFrame("QuillPost", 3, std::string("{}") + '\0');
  EXPECT_EQ(0, client.frame(event)[1]);
  // Answers frame 1 with status 4, but only for the second QuillPost counted from this call; the
  // third one passes again.
  ASSERT_TRUE(sim.setFaults({"--fail-frame", "1:4", "--fault-name", "QuillPost", "--fault-nth", "2"}));
  EXPECT_EQ(0, client.frame(event)[1]);  // the first matching command after the change
  EXPECT_EQ(4, client.frame(event)[1]);  // the second
  EXPECT_EQ(0, client.frame(event)[1]);
  EXPECT_FALSE(sim.setFaults({"--fail-frame", "1:2"}));  // status 2 is no fault of that kind
  EXPECT_NE(std::string::npos, sim.output().find("--fail-frame wants K:S"));
  // With no frame given the rule hits the first one, and the reply shrinks to the bare completion
  // code.
  ASSERT_TRUE(sim.setFaults({"--error-cc", "0xc3"}));
  Bytes rsp = client.frame(event);
  ASSERT_EQ(1u, rsp.size());
  EXPECT_EQ(0xC3, rsp[0]);
  // An empty rule list removes the faults set before.
  ASSERT_TRUE(sim.setFaults({}));
  EXPECT_EQ(0, client.frame(event)[1]);
  // Four of the six commands were answered with status 0; those hit by status 4 and by 0xC3 leave
  // no event.
  EXPECT_EQ(4u, sim.events().size());
  // The door bell: one ring, one "WriteInventory".
  ASSERT_TRUE(sim.ringDoorBell());
  Bytes bell = client.exchange(0x3A, 0x81, {});
  // The name follows the completion code directly and has no terminating NUL.
  EXPECT_EQ(std::string("WriteInventory"), std::string(bell.begin() + 1, bell.end()));
  bell = client.exchange(0x3A, 0x81, {});
  // The first query used up the ring, so this one gets a completion code and nothing else.
  EXPECT_EQ(1u, bell.size());
}

// Malformed replies, each to the frame its rule names ("last": the one that completes the stream):
// the reply the frame would have had, spoilt; the command is aborted and nothing captured.
TEST(ZvkSimFaults, MalformedReplies) {
  kivtest::ScratchRoot root;
  ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  const std::string stream = std::string(33 + 20, 'm') + '\0';  // two frames
  const Bytes first = firstFrame("QuillPost", static_cast<uint32_t>(stream.size()), stream.substr(0, 33));
  // The N of a short reply counts the bytes after the completion code: 0 leaves one byte in all, 3
  // leaves four, which drops just the last byte of a normal reply.
  struct Case {
    std::vector<std::string> rule;
    unsigned frame;        // the frame answered so
    Bytes expected;        // its reply, completion code first; the handle bytes are not compared
    const char* detail;
  } cases[] = {
      {{"--error-cc-data", "0xc3:last"}, 2, {0xC3, 0, 0, 0, 0}, "completion code 0xc3 with reply data to frame 2"},
      {{"--error-cc-data", "0xc3"}, 1, {0xC3, 1, 0, 0, 0}, "completion code 0xc3 with reply data to frame 1"},
      {{"--short-reply", "0:last"}, 2, {0}, "reply of 0 bytes to frame 2"},
      {{"--short-reply", "3:2"}, 2, {0, 0, 0, 0}, "reply of 3 bytes to frame 2"},
      {{"--short-reply", "1"}, 1, {0, 1}, "reply of 1 bytes to frame 1"},
      {{"--empty-reply", "last"}, 2, {}, "empty reply to frame 2"},
      {{"--error-cc", "0xc0:last"}, 2, {0xC0}, "completion code 0xc0 to frame 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    ASSERT_TRUE(sim.setFaults(c.rule)) << sim.output();
    RawClient client(sim.device());
    ASSERT_TRUE(client.ok());
    // One controller serves every case and its records pile up, so each case looks for one more
    // than it found.
    const size_t before = sim.commands().size();
    Bytes rsp = client.frame(first);
    // A rule for frame 2 must leave frame 1 alone, and its normal reply supplies the handle needed
    // to get there.
    if (c.frame == 2) {
      ASSERT_EQ(5u, rsp.size());
      EXPECT_EQ(0, rsp[0]);
      EXPECT_EQ(1, rsp[1]);
      rsp = client.frame(nextFrame(handleOf(rsp), stream.substr(33)));
    }
    const auto frames = sim.frames();
    ASSERT_FALSE(frames.empty());
    // Separates an empty reply that was really sent from no reply at all, since exchange() returns
    // the same empty result for both.
    ASSERT_TRUE(frames.back().replied);
    EXPECT_EQ(frames.back().response, rsp);  // what frames.log says is what went out
    ASSERT_EQ(c.expected.size(), rsp.size());
    for (size_t i = 0; i < rsp.size(); ++i) {
      if (i == 2 || i == 3) continue;
      EXPECT_EQ(c.expected[i], rsp[i]) << "byte " << i;
    }
    ASSERT_TRUE(sim.waitForCommands(before + 1));
    auto cmds = sim.commands();
    EXPECT_EQ("aborted", cmds.back().outcome);
    EXPECT_EQ(std::string(c.detail) + " (injected)", cmds.back().detail);
  }
  // Holds even for the cases that delivered the whole stream: a spoilt reply to the last frame
  // prevents the capture.
  EXPECT_TRUE(sim.events().empty());
}

// Numbering continues after the highest number already present: with only 0007 there, the next
// file is 0008 and the free 0001 is not used.
TEST(ZvkSimCapture, InventoryNumberingNeverOverwrites) {
  kivtest::ScratchRoot root;
  kivtest::writeFile(root.dir() + "/zvk/inventory-0007.json", "old");
  ZvkSim sim(root);
  ASSERT_TRUE(sim.ready());
  RawClient client(sim.device());
  client.frame(firstFrame("WriteInventory", 3, std::string("{}") + '\0'));
  ASSERT_TRUE(sim.waitForCommands(1));
  EXPECT_EQ("{}", kivtest::readFile(root.dir() + "/zvk/inventory-0008.json"));
  EXPECT_EQ("old", kivtest::readFile(root.dir() + "/zvk/inventory-0007.json"));
}

}  // namespace
