// The Linux probes of one network port: sysfs speed from fixture files, hardware address and driver
// information from interfaces made in a network namespace of the test (and this machine's own,
// against the kernel's files), VPD fields through the lspci stand-in, GeoID and location, and the
// refusal of interface names and PCI addresses that could change a path, a request or a command.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "NICEventMonitor.h"
#include "NICPhysicalAdapter.h"
#include "kivCommand.h"
#include "kivPhysLocInterface.h"
#include "kivTestPhysLoc.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }

std::string scratchFile() { return "/opt/orxkiv/tmp/kiv_nicAddDetails.txt"; }

std::vector<std::string> lspciCalls() {
  std::vector<std::string> calls;
  std::ifstream in(root().path("/sim/lspci/calls.log"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void installLspciFixtures() {
  const std::string from = kivtest::sourceDir() + "/sim/fixtures/lspci";
  DIR* dir = ::opendir(from.c_str());
  ASSERT_NE(dir, nullptr) << from;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
      root().write("/sim/lspci/" + name, kivtest::readFile(from + "/" + name));
  }
  ::closedir(dir);
}

// Names and addresses that must not become a path, an interface request or an lspci argument.
const std::vector<std::string> kBadNames = {
    "../eth0",  "eth0/../../x", "..",      ".",       "a..b",          "eth0;reboot",
    "$(touch)", "`id`",         "eth 0",   "",        "eth0\n",        "abcdefghijklmnop",
    "eth0|id",  "eth0'",        "eth0&",   "\teth0",  "eth0\"",        "eth0>x"};

class NicProbes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root();
    kivtest::useSimBin();
    root().mkdir("/opt/orxkiv/tmp");
  }
  void SetUp() override { ::unlink(root().path(scratchFile()).c_str()); }
  NICPhysicalAdapter adapter;
};

TEST_F(NicProbes, SpeedFromTheSysfsAttribute) {
  struct Case {
    const char* content;  // null: no file
    int speed;
  };
  const std::vector<Case> cases = {
      {"1000\n", 1000}, {"100000\n", 100000}, {"-1\n", 0},         {nullptr, 0},
      {"65535\n", 0},   {"131071\n", 0},      {"4294967295\n", 0}, {"unknown\n", 0},
      {"10\n", 10},     {"0\n", 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "kv" + std::to_string(i++);
    if (c.content != nullptr) root().write("/sys/class/net/" + name + "/speed", c.content);
    EXPECT_EQ(adapter.getSpeedMbps(name.c_str()), c.speed) << (c.content ? c.content : "missing");
  }
  root().write("/sys/class/net/abcdefghijklmno/speed", "25000\n");
  EXPECT_EQ(adapter.getSpeedMbps("abcdefghijklmno"), 25000);  // 15 characters: the longest name
}

TEST_F(NicProbes, UnsafeInterfaceNamesAreRefusedBeforeAnyPathOrRequest) {
  // Speed files wherever an unchecked name would lead.
  root().write("/sys/class/eth0/speed", "1000\n");
  root().write("/sys/class/net/eth0/speed", "1000\n");
  root().write("/sys/class/net/abcdefghijklmnop/speed", "1000\n");
  root().write("/sys/x/speed", "1000\n");
  root().write(scratchFile(), "   Cable Type: Twisted Pair\n");
  for (const std::string& name : kBadNames) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(NICPhysicalAdapter::isValidInterfaceName(name.c_str()));
    EXPECT_EQ(adapter.getSpeedMbps(name.c_str()), 0);
    EXPECT_EQ(adapter.getMACAddress(name), "");
    EXPECT_EQ(adapter.get_ethtool_info(name.c_str()),
              std::make_tuple(std::string(), std::string(), std::string(), std::string()));
  }
  EXPECT_EQ(adapter.getSpeedMbps(nullptr), 0);
  EXPECT_TRUE(root().exists(scratchFile()));  // nothing went on to the status step
  for (const char* good : {"eth0", "vmnic0", "enp59s0f1", "eth0.100", "br-1a2b", "ib_0"})
    EXPECT_TRUE(NICPhysicalAdapter::isValidInterfaceName(good)) << good;
  EXPECT_NE(kivtest::debugLogOf(root()).find("Refused the network interface name"),
            std::string::npos);
}

TEST_F(NicProbes, AdapterStatusFromLinkStatusAndCableLine) {
  struct Case {
    const char* details;  // null: no scratch file
    const char* link;
    int code;
  };
  const char* tp = "   Auto Negotiation: false\n   Cable Type: Twisted Pair\n   Current Message Level: -1\n";
  const char* none = "   Cable Type: \n";
  const std::vector<Case> cases = {
      {nullptr, "Up", 1},      {nullptr, "down", 3},   {nullptr, "Unknown", 2},
      {nullptr, "vmnic0", 4},  {nullptr, "", 4},       {none, "UP", 1},
      {none, "sideways", 4},   {tp, "Up", 1},          {tp, "Down", 3},
      {tp, "unknown", 2},      {tp, "vmnic0", 1},      {"   Cable Type Twisted\n", "Up", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.details ? c.details : "(none)") + " / " + c.link);
    if (c.details != nullptr) root().write(scratchFile(), c.details);
    std::string link = c.link;
    EXPECT_EQ(adapter.get_adapter_status(&link[0]), c.code);
    EXPECT_FALSE(root().exists(scratchFile()));
  }
  EXPECT_EQ(adapter.get_adapter_status(nullptr), 4);
}

TEST_F(NicProbes, VpdFieldsThroughLspci) {
  installLspciFixtures();
  ::unlink(root().path("/sim/lspci/calls.log").c_str());
  EXPECT_EQ(adapter.get_lspci_info("0000:3b:00.0"),
            std::make_tuple(std::string("Ethernet Converged Network Adapter X710-2"),
                            std::string("3CFDFE9A4F20")));
  EXPECT_EQ(adapter.get_lspci_info("0000:3B:00.1"),
            std::make_tuple(std::string("Ethernet Converged Network Adapter X710-2"),
                            std::string("3CFDFE9A4F20")));
  // No VPD: no product name, and the serial number is still asked for (the Device Serial Number
  // capability is no VPD serial number).
  EXPECT_EQ(adapter.get_lspci_info("0000:5e:00.0"), std::make_tuple(std::string(), std::string()));
  EXPECT_EQ(adapter.get_lspci_info("0000:99:00.0"), std::make_tuple(std::string(), std::string()));
  const std::vector<std::string> expected = {
      "-D -vv -s 0000:3b:00.0 ", "-D -vv -s 0000:3b:00.0 ", "-D -vv -s 0000:3B:00.1 ",
      "-D -vv -s 0000:3B:00.1 ", "-D -vv -s 0000:5e:00.0 ", "-D -vv -s 0000:5e:00.0 ",
      "-D -vv -s 0000:99:00.0 ", "-D -vv -s 0000:99:00.0 "};
  EXPECT_EQ(lspciCalls(), expected);
  const std::string debug = kivtest::debugLogOf(root());
  EXPECT_NE(debug.find("Unable to obtain the Product Name"), std::string::npos);
  EXPECT_NE(debug.find("Unable to obtain the Serial Number"), std::string::npos);

  // Addresses that are not of the one form never reach the command line.
  ::unlink(root().path("/sim/lspci/calls.log").c_str());
  for (const char* bad : {"0000:3b:00.0;touch /tmp/kivpwn", "$(id)", "3b:00.0", "0000:3b:00.0 ",
                          "-vvv", "0000:3b:00.8", "0000:3b:00.0|id", "", "0000:3b:0g.0",
                          "0000-3b-00.0", "../../etc/passwd"}) {
    EXPECT_FALSE(NICPhysicalAdapter::isValidPciAddress(bad)) << bad;
    EXPECT_EQ(adapter.get_lspci_info(bad), std::make_tuple(std::string(), std::string())) << bad;
  }
  EXPECT_TRUE(lspciCalls().empty());
  EXPECT_NE(::access("/tmp/kivpwn", F_OK), 0);
}

TEST_F(NicProbes, LspciThatCannotStartGivesEmptyTexts) {
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", root().path("/nothing").c_str(), 1);
  auto info = adapter.get_lspci_info("0000:3b:00.0");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(info, std::make_tuple(std::string(), std::string()));
  EXPECT_NE(kivtest::debugLogOf(root()).find(
                "File pointer returns null value while obtaining Product Name"),
            std::string::npos);
}

// Answers for one address and records what it was asked.
class FakeLocation : public kivtest::FakePhysLocBase {
 public:
  std::string getPhysLocForNetworkAdapter(std::string address) override {
    asked.push_back(address);
    return address == "0000:3b:00.0" ? "0123456789ABCDEF" : KIV_PHYSLOC_NONE;
  }
  std::vector<std::string> asked;
};

TEST_F(NicProbes, DescriptionAndLocation) {
  static FakeLocation fake;
  kivPhysLocFactory::pllInterface = &fake;
  kivUtils::geoIDMap["0000:3b:00.0"] = "r001u01p1i01";
  EXPECT_EQ(adapter.getOemValues("0000:3b:00.0"),
            std::make_tuple(std::string("PCI 0000:3b:00.0 r001u01p1i01"),
                            std::string("0123456789ABCDEF")));
  // Without a GeoID the description ends in a blank; the location is asked all the same.
  EXPECT_EQ(adapter.getOemValues("0000:5e:00.0"),
            std::make_tuple(std::string("PCI 0000:5e:00.0 "), std::string(KIV_PHYSLOC_NONE)));
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"0000:3b:00.0", "0000:5e:00.0"}));
  kivUtils::geoIDMap.clear();
}

TEST_F(NicProbes, EventMonitorOnlyLogsItsSteps) {
  NICEventMonitor monitor;
  EXPECT_EQ(monitor.startMonitoring(), 0);
  EXPECT_EQ(monitor.stopMonitoring(), 0);
  const std::string debug = kivtest::debugLogOf(root());
  EXPECT_NE(debug.find("Creating a producer thread"), std::string::npos);
  EXPECT_NE(debug.find("Stopping event monitoring for Ethernet"), std::string::npos);
  EXPECT_NE(debug.find("Signalled for stop"), std::string::npos);
}

// ---- Socket requests on real interfaces ----
// Each runs in a child: the driver-information socket is made once per process, in the network
// namespace of its first use.

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool run(const std::vector<std::string>& argv) {
  kivcmd::Options options;
  options.stderrMode = kivcmd::StderrMode::Discard;
  return kivcmd::runCommand(argv, options).ok();
}

// A network namespace with two interfaces of known addresses, made and removed by the test.
class NetNamespace {
 public:
  NetNamespace() : name_("kivtest" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      reason_ = "not root";
      return;
    }
    if (!run({"ip", "netns", "add", name_})) {
      reason_ = "ip netns is not available";
      return;
    }
    added_ = true;
    // A dummy interface where the kernel has the driver, else one end of a veth pair.
    if (!addInterface("kd0") || !addInterface("kivprobe0123456")) {
      reason_ = "neither dummy nor veth interfaces can be made";
      return;
    }
    ready_ = run({"ip", "-n", name_, "link", "set", "kd0", "address", "02:0a:00:0b:0c:0d"}) &&
             run({"ip", "-n", name_, "link", "set", "kivprobe0123456", "address", "0e:01:02:03:04:05"});
    if (!ready_) reason_ = "cannot set the interfaces' addresses";
  }
  ~NetNamespace() {
    if (added_) run({"ip", "netns", "del", name_});
  }
  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  std::string path() const { return "/run/netns/" + name_; }

 private:
  bool addInterface(const std::string& ifname) {
    if (run({"ip", "-n", name_, "link", "add", ifname, "type", "dummy"})) return true;
    return run({"ip", "-n", name_, "link", "add", ifname, "type", "veth", "peer", "name",
                ifname.substr(0, 12) + "p"});
  }
  std::string name_;
  std::string reason_;
  bool added_ = false;
  bool ready_ = false;
};

TEST_F(NicProbes, HardwareAddressAndDriverInformationInANetworkNamespace) {
  NetNamespace ns;
  if (!ns.ready()) GTEST_SKIP() << "no test network namespace: " << ns.reason();
  const std::string nsPath = ns.path();
  const std::string scratch = root().path(scratchFile());
  auto result = kivtest::runInChild([&] {
    int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return 10;
    ::close(fd);
    NICPhysicalAdapter a;
    if (a.getMACAddress("kd0") != "02:0A:00:0B:0C:0D") return 11;
    if (a.getMACAddress("kivprobe0123456") != "0E:01:02:03:04:05") return 12;
    // One character more would, cut to the request's field, name the interface above.
    if (a.getMACAddress("kivprobe0123456x") != "") return 13;
    if (a.getMACAddress("kd9") != "") return 14;
    // dummy and veth report no firmware and no bus; without details the state is "Other".
    auto info = a.get_ethtool_info("kd0");
    if (info != std::make_tuple(std::string(), std::string("Other"), std::string("Unknown"),
                                std::string()))
      return 15;
    kivtest::writeFile(scratch, "   Cable Type: Twisted Pair\n");
    info = a.get_ethtool_info("kd0");
    if (std::get<1>(info) != "Running" || std::get<2>(info) != "OK") return 16;
    if (::access(scratch.c_str(), F_OK) == 0) return 17;
    // A driver query that fails still gives state and health.
    info = a.get_ethtool_info("kd9");
    if (info != std::make_tuple(std::string(), std::string("Other"), std::string("Unknown"),
                                std::string()))
      return 18;
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.output;
  const std::string debug = kivtest::debugLogOf(root());
  EXPECT_NE(debug.find("ioctl call failed while obtaining MAC address of the ethernet device"),
            std::string::npos);
  EXPECT_NE(debug.find("ioctl call failed while obtaining firmware_version and bus_info"),
            std::string::npos);
}

// This machine's own interfaces: the address the kernel shows, and for PCI and virtio devices the
// bus information is the name of the device the interface's link leads to.
TEST_F(NicProbes, HostInterfacesAgreeWithTheKernelsFiles) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir("/sys/class/net")) {
    while (dirent* e = ::readdir(dir))
      if (NICPhysicalAdapter::isValidInterfaceName(e->d_name) &&
          firstLine(std::string("/sys/class/net/") + e->d_name + "/addr_len") == "6")
        names.push_back(e->d_name);
    ::closedir(dir);
  }
  if (names.empty()) GTEST_SKIP() << "no Ethernet-style interfaces on this machine";
  auto result = kivtest::runInChild([&] {
    NICPhysicalAdapter a;
    int checked = 0;
    for (const std::string& name : names) {
      const std::string base = "/sys/class/net/" + name;
      if (a.getMACAddress(name) != upper(firstLine(base + "/address"))) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), a.getMACAddress(name).c_str());
        return 20;
      }
      char target[4096];
      ssize_t n = ::readlink((base + "/device/subsystem").c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string subsystem(target, static_cast<size_t>(n));
      subsystem = subsystem.substr(subsystem.rfind('/') + 1);
      // A PCI function is its own bus address; a virtio device reports the PCI function it sits on.
      std::string where = subsystem == "pci" ? base + "/device" : base + "/device/..";
      if (subsystem != "pci" && subsystem != "virtio") continue;
      char* real = ::realpath(where.c_str(), nullptr);
      if (real == nullptr) continue;
      std::string device = real;
      std::free(real);
      device = device.substr(device.rfind('/') + 1);
      if (std::get<3>(a.get_ethtool_info(name.c_str())) != device) {
        std::fprintf(stderr, "%s: bus %s, device %s\n", name.c_str(),
                     std::get<3>(a.get_ethtool_info(name.c_str())).c_str(), device.c_str());
        return 21;
      }
      ++checked;
    }
    std::printf("%d interfaces with a bus checked\n", checked);
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
