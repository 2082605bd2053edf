#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "kivCommand.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

// An interface list of our own for the address scans, so no test depends on this machine's
// addresses. Each entry: interface name and IPv4 text, or an empty address for an AF_INET6 entry.
struct FakeInterfaces {
  struct Entry {
    std::string name;
    std::string ipv4;  // empty: an IPv6 entry (::1) that the scan must skip
  };
  static std::vector<Entry> entries;
  static bool fail;
  static int scans;

  static int get(struct ifaddrs** out) {
    ++scans;
    if (fail) return -1;
    struct ifaddrs* head = nullptr;
    struct ifaddrs** tail = &head;
    for (const auto& e : entries) {
      auto* node = new ifaddrs{};
      node->ifa_name = strdup(e.name.c_str());
      if (e.ipv4.empty()) {
        auto* sa6 = new sockaddr_in6{};
        sa6->sin6_family = AF_INET6;
        sa6->sin6_addr = in6addr_loopback;
        node->ifa_addr = reinterpret_cast<sockaddr*>(sa6);
      } else {
        auto* sa = new sockaddr_in{};
        sa->sin_family = AF_INET;
        inet_pton(AF_INET, e.ipv4.c_str(), &sa->sin_addr);
        node->ifa_addr = reinterpret_cast<sockaddr*>(sa);
      }
      *tail = node;
      tail = &node->ifa_next;
    }
    // An entry without an address (an interface that is down) is skipped too.
    auto* bare = new ifaddrs{};
    bare->ifa_name = strdup("bare0");
    *tail = bare;
    *out = head;
    return 0;
  }
  static void release(struct ifaddrs* list) {
    while (list != nullptr) {
      struct ifaddrs* next = list->ifa_next;
      free(list->ifa_name);
      if (list->ifa_addr != nullptr && list->ifa_addr->sa_family == AF_INET6)
        delete reinterpret_cast<sockaddr_in6*>(list->ifa_addr);
      else
        delete reinterpret_cast<sockaddr_in*>(list->ifa_addr);
      delete list;
      list = next;
    }
  }
};
std::vector<FakeInterfaces::Entry> FakeInterfaces::entries;
bool FakeInterfaces::fail = false;
int FakeInterfaces::scans = 0;

class HostFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::processRoot();
    kivtest::useSimBin();
    kivUtils::setInterfaceListSource(FakeInterfaces::get, FakeInterfaces::release);
    FakeInterfaces::fail = false;
    FakeInterfaces::scans = 0;
    std::lock_guard<std::mutex> guard(kivUtils::mutex_lock);
    kivUtils::primaryIPv4Address.clear();
    kivUtils::auxIPv4Address.clear();
  }
  void TearDown() override { kivUtils::setInterfaceListSource(nullptr, nullptr); }
  void interfaces(std::vector<FakeInterfaces::Entry> e) { FakeInterfaces::entries = std::move(e); }
  kivUtils u;
};

using V = std::vector<std::string>;

TEST_F(HostFacts, AddressScanTable) {
  struct Case {
    const char* what;
    std::vector<FakeInterfaces::Entry> entries;
    V expected;
  };
  const std::vector<Case> cases = {
      {"loopback and one other", {{"lo", "127.0.0.1"}, {"vmk0", "10.0.0.5"}}, {"10.0.0.5"}},
      {"loopback only", {{"lo", "127.0.0.1"}, {"lo", ""}}, {}},
      {"127.0.0.1 not on lo", {{"vmk1", "127.0.0.1"}}, {}},
      {"127.0.0.2 on lo", {{"lo", "127.0.0.2"}}, {}},
      {"127.0.0.2 elsewhere", {{"vmk1", "127.0.0.2"}}, {"127.0.0.2"}},
      {"lo0 and LO are not lo", {{"lo0", "10.1.1.1"}, {"LO", "10.1.1.2"}}, {"10.1.1.1", "10.1.1.2"}},
      {"two on one interface, in list order",
       {{"vmk0", "192.168.7.9"}, {"vmk0", "", }, {"vmk0", "10.0.0.1"}},
       {"192.168.7.9", "10.0.0.1"}},
      {"same text twice", {{"vmk0", "10.0.0.1"}, {"vmk1", "10.0.0.1"}}, {"10.0.0.1", "10.0.0.1"}},
  };
  for (const auto& c : cases) {
    interfaces(c.entries);
    kivUtils::auxIPv4Address.clear();
    EXPECT_EQ(u.getIPAddresses(), c.expected) << c.what;
    EXPECT_EQ(kivUtils::auxIPv4Address, c.expected.empty() ? "127.0.0.1" : c.expected.front())
        << c.what;
  }
}

TEST_F(HostFacts, RefreshSetsPrimaryWhileAuxiliaryStaysPut) {
  interfaces({{"lo", "127.0.0.1"}, {"vmk0", "10.0.0.5"}});
  EXPECT_EQ(u.updateAndFetchIPAddresses(), V{"10.0.0.5"});
  EXPECT_EQ(kivUtils::primaryIPv4Address, "10.0.0.5");
  EXPECT_EQ(kivUtils::auxIPv4Address, "10.0.0.5");

  interfaces({{"vmk1", "10.0.0.9"}, {"vmk0", "10.0.0.5"}});
  EXPECT_EQ(u.updateAndFetchIPAddresses(), (V{"10.0.0.9", "10.0.0.5"}));
  EXPECT_EQ(kivUtils::primaryIPv4Address, "10.0.0.9");
  EXPECT_EQ(kivUtils::auxIPv4Address, "10.0.0.5");  // still present: kept

  interfaces({{"vmk2", "10.0.0.7"}});
  u.getIPAddresses();
  EXPECT_EQ(kivUtils::auxIPv4Address, "10.0.0.7");  // gone: moves to the first entry
  // A stored primary address survives its interface until the next refresh, without a scan.
  int scans = FakeInterfaces::scans;
  EXPECT_EQ(u.getPrimaryIPAddress(), "10.0.0.9");
  EXPECT_EQ(FakeInterfaces::scans, scans);

  // A failed interface query: empty list, loopback text for both after a refresh.
  FakeInterfaces::fail = true;
  EXPECT_TRUE(u.updateAndFetchIPAddresses().empty());
  EXPECT_EQ(kivUtils::auxIPv4Address, "127.0.0.1");
  EXPECT_EQ(u.getPrimaryIPAddress(), "127.0.0.1");
}

TEST_F(HostFacts, PrimaryLookupChoosesOnce) {
  // Only the auxiliary address set: it becomes the primary one without a scan.
  interfaces({{"vmk0", "10.0.0.5"}});
  u.getIPAddresses();
  int scans = FakeInterfaces::scans;
  EXPECT_EQ(u.getPrimaryIPAddress(), "10.0.0.5");
  EXPECT_EQ(FakeInterfaces::scans, scans);
  EXPECT_EQ(kivUtils::primaryIPv4Address, "10.0.0.5");

  // Both empty: one scan, its auxiliary choice is returned and stored; the debug line comes first.
  {
    std::lock_guard<std::mutex> guard(kivUtils::mutex_lock);
    kivUtils::primaryIPv4Address.clear();
    kivUtils::auxIPv4Address.clear();
  }
  interfaces({{"lo", "127.0.0.1"}, {"vmk3", "172.16.0.3"}});
  EXPECT_EQ(u.getPrimaryIPAddress(), "172.16.0.3");
  EXPECT_EQ(FakeInterfaces::scans, scans + 1);
  EXPECT_EQ(kivUtils::primaryIPv4Address, "172.16.0.3");
  const std::string debug = kivtest::debugLogOf(kivtest::processRoot());
  auto populated = debug.rfind("KIV_UTILS: Get aux IPv4 address populated");
  auto scanned = debug.rfind("KIV_UTILS: vmk3 IP Address 172.16.0.3");
  ASSERT_NE(populated, std::string::npos) << debug;
  ASSERT_NE(scanned, std::string::npos) << debug;
  EXPECT_LT(populated, scanned);
  EXPECT_NE(debug.find("primaryIPv4Address= 172.16.0.3 auxIPv4Address=172.16.0.3 "
                       "tempIP=172.16.0.3"),
            std::string::npos);
}

TEST_F(HostFacts, AddressesFromThisHost) {
  kivUtils::setInterfaceListSource(nullptr, nullptr);
  // Whatever this machine has: every entry a listed IPv4 address of a non-lo interface.
  std::vector<std::string> expected;
  struct ifaddrs* head = nullptr;
  ASSERT_EQ(getifaddrs(&head), 0);
  for (auto* i = head; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char t[16];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, t, sizeof t);
    if (std::strcmp(i->ifa_name, "lo") != 0 && std::strcmp(t, "127.0.0.1") != 0)
      expected.push_back(t);
  }
  freeifaddrs(head);
  EXPECT_EQ(u.getIPAddresses(), expected);
  EXPECT_FALSE(u.getPrimaryIPAddress().empty());
}

// The real interface list, with addresses of our own: a network namespace made for the test (needs
// root and veth support; skipped otherwise).
TEST_F(HostFacts, AddressesFromANetworkNamespaceOfOurOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  kivUtils::setInterfaceListSource(nullptr, nullptr);
  auto r = kivtest::runInChild([]() -> int {
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    kivcmd::Options quiet;
    quiet.stderrMode = kivcmd::StderrMode::Merge;
    for (const std::vector<std::string>& cmd :
         std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                               {"ip", "link", "add", "v0", "type", "veth", "peer",
                                                "name", "v1"},
                                               {"ip", "addr", "add", "10.0.0.5/24", "dev", "v0"},
                                               {"ip", "addr", "add", "10.0.0.9/24", "dev", "v0"},
                                               {"ip", "addr", "add", "172.16.1.1/16", "dev", "v1"}}) {
      auto c = kivcmd::runCommand(cmd, quiet);
      if (!c.ok()) {
        std::printf("%s\n", c.output.c_str());
        return 77;
      }
    }
    kivUtils utils;
    std::vector<std::string> list = utils.updateAndFetchIPAddresses();
    std::string joined;
    for (const auto& a : list) joined += a + ",";
    std::printf("list=%s primary=%s aux=%s\n", joined.c_str(), utils.getPrimaryIPAddress().c_str(),
                kivUtils::auxIPv4Address.c_str());
    return 0;
  });
  if (r.status == 77) GTEST_SKIP() << "no network namespace with veth here: " << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  // The kernel registers a veth peer (v1) before the device itself (v0): that is the list order;
  // lo's 127.0.0.1 is left out.
  EXPECT_NE(r.output.find("list=172.16.1.1,10.0.0.5,10.0.0.9, primary=172.16.1.1 aux=172.16.1.1"),
            std::string::npos)
      << r.output;
}

TEST_F(HostFacts, Ipv4TextTest) {
  EXPECT_TRUE(u.is_ipv4_address("10.1.2.3"));
  for (const char* bad : {"0.0.0.0", "10.1.2", "", "::1", "10.1.2.3 ", "256.1.1.1"})
    EXPECT_FALSE(u.is_ipv4_address(bad)) << bad;
}

TEST_F(HostFacts, UnameFacts) {
  struct utsname n;
  ASSERT_EQ(uname(&n), 0);
  EXPECT_EQ(u.readHostName(), n.nodename);
  EXPECT_EQ(u.readHostOSDescription(), std::string(n.sysname) + " " + n.nodename + " " +
                                           n.release + " " + n.version + " " + n.machine);
  int type = 0;
  EXPECT_EQ(u.getOSType(&type), 1);
  EXPECT_EQ(type, 104);
}

TEST_F(HostFacts, VersionOutputFilterTable) {
  struct Case {
    std::string output, key, expected;
  };
  const std::vector<Case> cases = {
      {kivtest::readFile(kivtest::fixturePath("localcli/system_version_get.txt")), "Version:",
       "6.7.0"},
      {kivtest::readFile(kivtest::fixturePath("localcli/system_version_get.txt")), "Product",
       "VMwareESXi"},
      {"   Product: Example OS\n", "Product", "ExampleOS"},
      {"   version: 7.0\n   Version: x\n", "Version:", "7.0Version:x"},  // grep -i: both lines
      {"   Product\tExample OS\r\n", "Product", "ProductExampleOS"},       // no ':': whole text
      {"   Build: Releasebuild-1\n", "Version:", ""},
      {"", "Product", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kivUtils::hostFactFromVersionOutput(c.output, c.key), c.expected) << c.output;

  // The output of a failing run: only lines of localcli's field layout count.
  const std::vector<Case> failing = {
      {"   Product: VMware ESXi\n   Version: 6.7.0\nError getting field Build\n", "Version:", "6.7.0"},
      {"Error getting field Version: connection refused\n", "Version:", ""},
      {"Error: Unable to connect to hostd. Version: none\n   Product: VMware ESXi\n", "Version:", ""},
      {"Version: 6.7.0\n", "Version:", ""},  // not indented: not a field line
      {"   Product: VMware ESXi\r\n", "Product", "VMwareESXi"},
      {"   Bad-Field (x): 1\n", "Field", ""},
  };
  for (const auto& c : failing)
    EXPECT_EQ(kivUtils::hostFactFromVersionOutput(c.output, c.key, true), c.expected) << c.output;
}

TEST_F(HostFacts, FieldLineTable) {
  const struct {
    const char* line;
    bool field;
  } cases[] = {
      {"   Version: 6.7.0", true},
      {"   Hardware Version: ", true},
      {"   Node Name: 20:00:f4:e9:d4:58:dd:b6", true},
      {"\tAdapter: vmhba3", true},
      {"   VMkernel Name:", true},
      {"   Dependent Device Address: 0000:3b:00.0", true},
      {"Error getting field DriverVersion", false},
      {"FcDevice:", false},
      {"0000:00:00.0", false},
      {"   0000:00:00.0", false},
      {"   Adapter:vmhba3", false},
      {"   Port (x): 1", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kivUtils::isFieldLine(c.line), c.field) << c.line;
}

// The caches are process-wide: one test walks empty output, failure and success in order.
TEST_F(HostFacts, OsTextsFromLocalcliAreCachedOnceFilled) {
  const auto& root = kivtest::processRoot();
  kivUtils::setHostFactTiming(10000, 0);  // a failure is not remembered here
  kivUtils::OSName.clear();
  kivUtils::OSVersion.clear();
  kivtest::setLocalcliFixture(root, "system_version_get", "");
  EXPECT_EQ(u.readHostOSVersion(), "");
  EXPECT_EQ(u.readHostOSVersion(), "");  // empty output: not cached, the command runs again
  EXPECT_EQ(kivtest::localcliCalls(root).size(), 2u);

  // A failing localcli is judged by what it printed: an error text is no answer...
  kivtest::setLocalcliFixture(root, "system_version_get",
                              "Error getting field Version: Unable to connect to hostd\n");
  kivtest::setLocalcliStatus(root, "system_version_get", 1);
  EXPECT_EQ(u.readHostOSVersion(), "");
  EXPECT_EQ(kivUtils::OSVersion, "");
  std::string log = kivtest::mainLogOf(root);
  EXPECT_NE(log.find("[ERROR]   327 KIV_UTILS: Error occurred in identifying OS version."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("KIV_UTILS: localcli system version get: exit status 1; its well-formed "
                     "fields are used."),
            std::string::npos)
      << log;
  // ...while its well-formed fields are.
  kivtest::setLocalcliFixture(root, "system_version_get",
                              "   Product: VMware ESXi\n   Version: 9.9.9\nError getting field Build\n");
  EXPECT_EQ(u.readHostOSVersion(), "9.9.9");
  EXPECT_EQ(u.readHostOSName(), "VMwareESXi");
  kivUtils::OSName.clear();
  kivUtils::OSVersion.clear();

  kivtest::installLocalcliFixtures(root);
  kivtest::setLocalcliStatus(root, "system_version_get", 0);
  EXPECT_EQ(u.readHostOSVersion(), "6.7.0");
  EXPECT_EQ(u.readHostOSName(), "VMwareESXi");
  const std::size_t calls = kivtest::localcliCalls(root).size();
  EXPECT_EQ(u.readHostOSVersion(), "6.7.0");
  EXPECT_EQ(u.readHostOSName(), "VMwareESXi");
  EXPECT_EQ(kivtest::localcliCalls(root).size(), calls);  // served from the caches
  EXPECT_EQ(kivtest::localcliCalls(root).back(), "system version get");
  kivUtils::setHostFactTiming(10000, 300);
}

// A localcli that hangs costs one short timeout, and its failure is remembered: the next look-ups
// (of either text, as every event makes one) answer at once until the retry time has passed.
TEST_F(HostFacts, HungLocalcliIsBoundedAndRemembered) {
  const auto& root = kivtest::processRoot();
  kivtest::installLocalcliFixtures(root);
  kivtest::setLocalcliStatus(root, "system_version_get", 0);
  kivUtils::OSName.clear();
  kivUtils::OSVersion.clear();
  kivUtils::setHostFactTiming(300, 2);
  kivtest::setLocalcliDelay(root, "system_version_get", 60);
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  EXPECT_EQ(u.readHostOSVersion(), "");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_NE(kivtest::mainLogOf(root).find("KIV_UTILS: localcli system version get: timed out"),
            std::string::npos);
  const size_t calls = kivtest::localcliCalls(root).size();
  start = Clock::now();
  for (int event = 0; event < 5; ++event) {
    EXPECT_EQ(u.readHostOSVersion(), "");
    EXPECT_EQ(u.readHostOSName(), "");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(kivtest::localcliCalls(root).size(), calls) << "remembered: not run again";

  // Later, the command runs again and its answer is kept.
  kivtest::setLocalcliDelay(root, "system_version_get", 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(u.readHostOSVersion(), "6.7.0");
  EXPECT_EQ(u.readHostOSName(), "VMwareESXi");
  EXPECT_EQ(kivtest::localcliCalls(root).size(), calls + 2);
  kivUtils::setHostFactTiming(10000, 300);
}

}  // namespace
