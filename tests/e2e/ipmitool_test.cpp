// zvksim behind a real IPMI client: Debian's ipmitool, unmodified, run with libipmidev.so and
// KIV_ROOT, opens the driver's own device name and talks to the simulated controller as a ZVK
// developer would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "IPMIUtils.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

using kivtest::ZvkSim;
using Bytes = std::vector<uint8_t>;

// The product's transport sends from this process, for the comparison with ipmitool's frames.
const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

std::string findIpmitool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/ipmitool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// "0x.." arguments of ipmitool raw.
std::vector<std::string> hexArgs(const Bytes& bytes) {
  std::vector<std::string> out;
  char buf[8];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    out.push_back(buf);
  }
  return out;
}

// ipmitool raw prints the response data (without the completion code) as blank-separated hex.
Bytes parseRawOutput(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

// The command frames of the transport's layout, written here on their own.
Bytes firstFrame(const std::string& name, const std::string& stream) {
  Bytes f(60, 0);
  f[2] = 0x14;
  std::memcpy(&f[3], name.data(), name.size());
  const auto len = static_cast<uint32_t>(stream.size());
  for (size_t i = 0; i < 4; ++i) f[23 + i] = static_cast<uint8_t>(len >> (8 * i));
  std::memcpy(&f[27], stream.data(), std::min<size_t>(stream.size(), 33));
  return f;
}

Bytes nextFrame(uint8_t handleLo, uint8_t handleHi, const std::string& part) {
  Bytes f(60, 0);
  f[0] = handleLo;
  f[1] = handleHi;
  std::memcpy(&f[3], part.data(), std::min<size_t>(part.size(), 57));
  return f;
}

class Ipmitool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = findIpmitool();
    ASSERT_FALSE(tool_.empty()) << "ipmitool is not installed (tools/build.sh installs it)";
    ASSERT_TRUE(kivtest::ipmiDevLoaded());
    kivtest::useFastIpmiTiming(5);
    ::unlink(root().path("/dev/ipmi0").c_str());
    ASSERT_EQ(0, std::system(("rm -rf '" + root().dir() + "/zvk' '" + root().dir() + "/zvk-product'").c_str()));
  }

  static const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }

  void startSim(const std::vector<std::string>& args = {}) {
    ZvkSim::Options o;
    o.args = args;
    sim_ = std::make_unique<ZvkSim>(root(), o);
    ASSERT_TRUE(sim_->ready()) << sim_->output();
  }

  // ipmitool -I open ARGS, as a user runs it: only the preload and the scratch root in its
  // environment, no device path of ours on its command line.
  kivtest::RunResult ipmitool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool_, "-I", "open"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivtest::run(argv, {kivtest::ipmiDevEnv(), "KIV_ROOT=" + root().dir()}, 30);
  }
  kivtest::RunResult raw(uint8_t netfn, uint8_t cmd, const Bytes& data = {}) {
    std::vector<std::string> args = {"raw"};
    for (const auto& a : hexArgs({netfn, cmd})) args.push_back(a);
    for (const auto& a : hexArgs(data)) args.push_back(a);
    return ipmitool(args);
  }

  std::string tool_;
  std::unique_ptr<ZvkSim> sim_;
};

TEST_F(Ipmitool, McInfoShowsTheSimulatedController) {
  startSim();
  auto r = ipmitool({"mc", "info"});
  ASSERT_EQ(0, r.status) << r.output;
  for (const char* line : {"Device ID                 : 32", "Device Revision           : 1",
                           "Firmware Revision         : 2.16", "IPMI Version              : 2.0",
                           "Manufacturer ID           : 32473", "Product ID                : 8848 (0x2290)",
                           "Device Available          : yes"})
    EXPECT_NE(std::string::npos, r.output.find(line)) << line << "\n" << r.output;
  // What it asked besides the identity was not served, and is in the controller's log.
  auto frames = sim_->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(0x06u, frames[0].netfn);
  EXPECT_EQ(0x01u, frames[0].cmd);
  for (const auto& f : frames)
    if (f.netfn != 0x06 || f.cmd != 0x01) {
      EXPECT_EQ(Bytes{0xC1}, f.response);
      char text[40];
      std::snprintf(text, sizeof text, "netfn 0x%02x cmd 0x%02x", f.netfn, f.cmd);
      EXPECT_NE(std::string::npos, sim_->output().find(text)) << sim_->output();
    }
}

TEST_F(Ipmitool, DoorBellAnsweredArmedAndNot) {
  startSim();
  auto idle = raw(0x3A, 0x81);
  ASSERT_EQ(0, idle.status) << idle.output;
  EXPECT_TRUE(parseRawOutput(idle.output).empty()) << idle.output;
  ASSERT_TRUE(sim_->ringDoorBell());
  auto rung = raw(0x3A, 0x81);
  ASSERT_EQ(0, rung.status) << rung.output;
  Bytes text = parseRawOutput(rung.output);
  EXPECT_EQ("WriteInventory", std::string(text.begin(), text.end())) << rung.output;
  // One ring, one answer.
  auto after = raw(0x3A, 0x81);
  ASSERT_EQ(0, after.status) << after.output;
  EXPECT_TRUE(parseRawOutput(after.output).empty()) << after.output;
}

// A command in two frames, typed in as two ipmitool raw calls (so over two opens of the device),
// reaches the controller as the product's own transport delivers the same payload.
TEST_F(Ipmitool, TwoFrameCommandArrivesAsTheTransportSendsIt) {
  const std::string payload = R"({"ID":708,"Source":"KIV-CLI","Text":"typed in with ipmitool raw"})";
  const std::string stream = payload + '\0';
  ASSERT_GT(stream.size(), 33u);
  ASSERT_LE(stream.size(), 33u + 57u);  // two frames

  // The product's transport first, into a capture of its own.
  std::vector<ZvkSim::FrameRecord> productFrames;
  std::vector<ZvkSim::CommandRecord> productCommands;
  std::vector<std::string> productEvents;
  {
    ZvkSim::Options o;
    o.capture = root().dir() + "/zvk-product";
    ZvkSim product(root(), o);
    ASSERT_TRUE(product.ready()) << product.output();
    ASSERT_EQ(0, ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", payload));
    ASSERT_EQ(0, product.stop());
    productFrames = product.frames();
    productCommands = product.commands();
    productEvents = product.events();
  }
  ASSERT_EQ(2u, productFrames.size());

  startSim({"--resume-ms", "60000"});  // a slow machine must not make the second call late
  auto r1 = raw(0x3A, 0x80, firstFrame("QuillPost", stream));
  ASSERT_EQ(0, r1.status) << r1.output;
  Bytes reply1 = parseRawOutput(r1.output);
  ASSERT_EQ(4u, reply1.size()) << r1.output;
  EXPECT_EQ(1, reply1[0]);  // more to come
  auto r2 = raw(0x3A, 0x80, nextFrame(reply1[1], reply1[2], stream.substr(33)));
  ASSERT_EQ(0, r2.status) << r2.output;
  Bytes reply2 = parseRawOutput(r2.output);
  ASSERT_EQ(4u, reply2.size()) << r2.output;
  EXPECT_EQ(0, reply2[0]);  // accepted
  ASSERT_EQ(0, sim_->stop());

  EXPECT_EQ(productEvents, sim_->events());
  EXPECT_EQ(std::vector<std::string>{payload}, sim_->events());
  auto cmds = sim_->commands();
  ASSERT_EQ(productCommands.size(), cmds.size());
  ASSERT_EQ(1u, cmds.size());
  EXPECT_EQ(productCommands[0].name, cmds[0].name);
  EXPECT_EQ(productCommands[0].length, cmds[0].length);
  EXPECT_EQ(productCommands[0].frames, cmds[0].frames);
  EXPECT_EQ("accepted", cmds[0].outcome);
  EXPECT_EQ(productCommands[0].detail, cmds[0].detail);
  // Frame for frame, request and reply, byte for byte (both controllers start from the same handle).
  std::vector<ZvkSim::FrameRecord> oem;
  for (const auto& f : sim_->frames())
    if (f.netfn == 0x3A && f.cmd == 0x80) oem.push_back(f);
  ASSERT_EQ(productFrames.size(), oem.size());
  for (size_t i = 0; i < oem.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    EXPECT_EQ(productFrames[i].request, oem[i].request);
    EXPECT_EQ(productFrames[i].response, oem[i].response);
  }
}

TEST_F(Ipmitool, UnknownCommandGetsInvalidCommand) {
  startSim();
  auto r = raw(0x30, 0x01, {0x01, 0x02});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("rsp=0xc1")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Invalid command")) << r.output;
  EXPECT_TRUE(sim_->waitForOutput("netfn 0x30 cmd 0x01 (2 data bytes) not served")) << sim_->output();
  // A frame of the OEM command that breaks the layout is the transfer's business, not an unknown
  // command: it is answered and recorded as a rejected command.
  auto bad = raw(0x3A, 0x80, Bytes(59, 0));
  EXPECT_NE(std::string::npos, bad.output.find("rsp=0xc7")) << bad.output;
  ASSERT_TRUE(sim_->waitForCommands(1));
  EXPECT_EQ("rejected", sim_->commands()[0].outcome);
}

}  // namespace
