// The sysfs mirror on a fixture subtree laid out as the kernel does (device directories, class and
// bus links, attributes with newlines and blanks, an unreadable attribute, a debug directory), on
// link loops and a very deep tree, and on this machine's /sys/class/net.
#include "SysFs.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "kivTestSupport.h"

namespace {

using Paths = std::list<std::string>;

void link(const kivtest::ScratchRoot& root, const std::string& target, const std::string& at) {
  std::string p = root.path(at);
  kivtest::makeDirs(p.substr(0, p.rfind('/')));
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << at;
}

const std::string kNic = "/sys/devices/pci0000:00/0000:00:03.0";
const std::string kNvme = "/sys/devices/pci0000:00/0000:00:04.0";

void layOutSubtree(const kivtest::ScratchRoot& root) {
  root.write(kNic + "/class", "0x020000\n");
  root.write(kNic + "/vendor", "0x1af4\n");
  root.write(kNic + "/label", "two  words\n");
  root.write(kNic + "/modalias", "line one\nline two\n");
  root.write(kNic + "/secret", "hidden\n", 0);
  root.write(kNic + "/net/eth0/address", "02:fc:00:00:00:01\n");
  root.write(kNic + "/net/eth0/speed", "1000\n");
  link(root, "../../../bus/pci", kNic + "/subsystem");
  root.write(kNvme + "/class", "0x010802\n");
  root.write(kNvme + "/label", "");
  root.mkdir("/sys/bus/pci/drivers");
  link(root, "../../../devices/pci0000:00/0000:00:03.0", "/sys/bus/pci/devices/0000:00:03.0");
  link(root, "../../../devices/pci0000:00/0000:00:04.0", "/sys/bus/pci/devices/0000:00:04.0");
  link(root, "../../devices/pci0000:00/0000:00:03.0/net/eth0", "/sys/class/net/eth0");
  link(root, "../../devices/virtual/net/lo", "/sys/class/net/lo");
  root.write("/sys/devices/virtual/net/lo/address", "00:00:00:00:00:00\n");
  root.write("/sys/kernel/debug/tracing/trace", "must not be read\n");
}

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    layOutSubtree(root);
    sysfs.synchronize(root.path("/sys"));
  }
  std::string at(const std::string& system) { return root.path(system); }
  kivtest::ScratchRoot root;
  SysFs sysfs;
};

TEST_F(Mirror, NameAndValueQueries) {
  EXPECT_TRUE(sysfs.exists("vendor"));
  EXPECT_TRUE(sysfs.exists("vendor", "0x1af4"));  // newline dropped
  EXPECT_FALSE(sysfs.exists("vendor", "0x1af4\n"));
  EXPECT_TRUE(sysfs.exists("label", "two words"));  // runs of blanks become one
  EXPECT_TRUE(sysfs.exists("modalias", "line one line two"));  // a newline between words: a blank
  EXPECT_FALSE(sysfs.exists(""));
  EXPECT_FALSE(sysfs.exists("nothing"));
  EXPECT_TRUE(sysfs.exists("eth0"));  // directories and links are elements too

  // The class attribute as a PCI device's "class" reads, with programming interface 00.
  EXPECT_TRUE(sysfs.exists("class", "0x020000"));
  EXPECT_TRUE(sysfs.existsDeviceClass(0x0200));
  EXPECT_FALSE(sysfs.existsDeviceClass(0x0108));  // 0x010802 has programming interface 02
  EXPECT_EQ(sysfs.existsDeviceClass(0x0108), sysfs.exists("class", "0x010800"));

  // An empty value: exists matches any value, getPaths only empty ones, "notset" every one.
  EXPECT_TRUE(sysfs.exists("label", ""));
  EXPECT_EQ(sysfs.getPaths("label", ""), Paths{at(kNvme + "/label")});
  EXPECT_EQ(sysfs.getPaths("label", "notset"), (Paths{at(kNic + "/label"), at(kNvme + "/label")}));
  EXPECT_EQ(sysfs.getPaths("address", "notset"),
            (Paths{at(kNic + "/net/eth0/address"), at("/sys/devices/virtual/net/lo/address")}));
  EXPECT_EQ(sysfs.getPaths("address", "02:fc:00:00:00:01"), Paths{at(kNic + "/net/eth0/address")});
  // Nothing below a match is examined: "net" matches, its own "eth0" entry is not looked at.
  EXPECT_EQ(sysfs.getPaths("net", "notset"),
            (Paths{at("/sys/class/net"), at(kNic + "/net"), at("/sys/devices/virtual/net")}));
  // The directory eth0 has the empty value, the class link eth0 its target.
  EXPECT_EQ(sysfs.getPaths("eth0", ""), Paths{at(kNic + "/net/eth0")});
}

TEST_F(Mirror, PathQueriesFollowLinksOnlyForValues) {
  EXPECT_TRUE(sysfs.existsPath(at(kNic + "/class")));
  EXPECT_TRUE(sysfs.existsPath(at("/sys")));
  EXPECT_TRUE(sysfs.existsPath(at("/sys//devices/")));  // empty components are dropped
  EXPECT_FALSE(sysfs.existsPath(at(kNic + "/nothing")));
  EXPECT_FALSE(sysfs.existsPath(""));
  EXPECT_FALSE(sysfs.existsPath("/"));  // fewer components than the mirror's root
  EXPECT_FALSE(sysfs.existsPath("/elsewhere/sys/devices"));

  // A link is a leaf of the mirror: a path through it does not exist, its value is followed.
  EXPECT_TRUE(sysfs.existsPath(at("/sys/class/net/eth0")));
  EXPECT_FALSE(sysfs.existsPath(at("/sys/class/net/eth0/address")));
  EXPECT_EQ(sysfs.getValue(at("/sys/class/net/eth0/address")), "02:fc:00:00:00:01");
  EXPECT_EQ(sysfs.getValue(at("/sys/bus/pci/devices/0000:00:03.0/net/eth0/speed")), "1000");
  EXPECT_EQ(sysfs.getValue(at("/sys/bus/pci/devices/0000:00:04.0/class")), "0x010802");
  EXPECT_EQ(sysfs.getValue(at("/sys/class/net/lo/address")), "00:00:00:00:00:00");
  EXPECT_EQ(sysfs.getValue(at("/sys/class/net/eth0/missing")), "");
  EXPECT_EQ(sysfs.getValue(at(kNic + "/net")), "");  // a directory has no value
  EXPECT_EQ(sysfs.getValue("/elsewhere"), "");

  // A path that ends at a link gives the link's target as an absolute path, without a final '/'.
  EXPECT_EQ(sysfs.getValue(at(kNic + "/subsystem")), at("/sys/bus/pci"));
  EXPECT_EQ(sysfs.getValue(at("/sys/class/net/eth0")), at(kNic + "/net/eth0"));
  EXPECT_EQ(sysfs.getValue(at("/sys/bus/pci/devices/0000:00:03.0/subsystem")), at("/sys/bus/pci"));
  // ... read again at the time of the query.
  ASSERT_EQ(::unlink(at("/sys/class/net/lo").c_str()), 0);
  ASSERT_EQ(::symlink("../../devices/virtual/net/lo2", at("/sys/class/net/lo").c_str()), 0);
  EXPECT_EQ(sysfs.getValue(at("/sys/class/net/lo")), at("/sys/devices/virtual/net/lo2"));

  // Values are those of the synchronisation.
  root.write(kNic + "/vendor", "0x8086\n");
  EXPECT_EQ(sysfs.getValue(at(kNic + "/vendor")), "0x1af4");
}

TEST_F(Mirror, DebugDirectoriesAreNotListed) {
  EXPECT_TRUE(sysfs.existsPath(at("/sys/kernel/debug")));
  EXPECT_FALSE(sysfs.existsPath(at("/sys/kernel/debug/tracing")));
  EXPECT_FALSE(sysfs.exists("trace"));
  SysFs debug;
  debug.synchronize(at("/sys/kernel/debug"));
  EXPECT_TRUE(debug.existsPath(at("/sys/kernel/debug")));
  EXPECT_FALSE(debug.exists("tracing"));
  // An attribute under a debug directory is not read even when asked for directly.
  SysFsAttrib attribute("trace", at("/sys/kernel/debug/tracing/trace"));
  EXPECT_EQ(attribute.getValue(), "");
}

TEST_F(Mirror, UnreadableAttributeHasTheEmptyValue) {
  // Root reads any file, so the mirror is built without the capabilities that let it.
  const std::string dir = at("/sys");
  const std::string secret = at(kNic + "/secret");
  auto result = kivtest::runInChild([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return 10;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) return 11;
    int fd = ::open(secret.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::close(fd);
      return 12;
    }
    SysFs mirror;
    mirror.synchronize(dir);
    if (!mirror.existsPath(secret)) return 13;
    if (!mirror.exists("secret", "")) return 14;
    if (mirror.getValue(secret) != "") return 15;
    if (mirror.getValue(at(kNic + "/vendor")) != "0x1af4") return 16;
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(Mirror, ListingsAndElements) {
  std::list<std::string> names{"kept"};
  EXPECT_EQ(sysfs.dirList(at(kNic + "/net/eth0"), names), 4);  // ".", "..", address, speed
  EXPECT_EQ(names, (std::list<std::string>{"address", "speed", "kept"}));
  EXPECT_EQ(sysfs.dirList(at("/sys/class/net/eth0"), names), 0);  // a link: not listed
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(sysfs.dirList(at("/sys/nothing"), names), -1);
  // A path without its leading '/' is taken from the file-system root.
  std::string relative = at(kNic + "/net/eth0").substr(1);
  std::list<std::string> again;
  EXPECT_EQ(sysfs.dirList(relative, again), 4);

  ::chmod(at(kNic + "/net").c_str(), 0755);
  SysFsDirectory dir("net", at(kNic + "/net"));
  EXPECT_EQ(dir.getPermissions(), "[drwxr-xr-x]");
  EXPECT_EQ(dir.getValue(), "");
  EXPECT_EQ(dir.getValueSeparator(), "");
  SysFsAttrib attribute("label", at(kNic + "/label"));
  EXPECT_EQ(attribute.getPermissions(), "[-rw-r--r--]");
  EXPECT_EQ(attribute.getValueSeparator(), " = ");
  SysFsAttrib copy(attribute);
  EXPECT_EQ(copy.getValue(), "two words");
  EXPECT_EQ(copy.getPath(), attribute.getPath());
  SysFsLink net("eth0", at("/sys/class/net/eth0"));
  EXPECT_EQ(net.getPermissions().substr(0, 2), "[l");
  EXPECT_EQ(net.getValue(), "../../devices/pci0000:00/0000:00:03.0/net/eth0");
  EXPECT_EQ(net.getValueSeparator(), " -> ");
  SysFsElement gone("x", at("/sys/gone"));
  EXPECT_FALSE(gone.loadStatData(at("/sys/gone")));
  EXPECT_EQ(gone.getStat().st_mode, 0u);
  EXPECT_EQ(SysFs::networkPath, "/sys/class/net");
}

TEST(MirrorEmpty, QueriesBeforeAnySynchronisation) {
  SysFs sysfs;
  EXPECT_FALSE(sysfs.exists("class"));
  EXPECT_FALSE(sysfs.existsPath("/sys"));
  EXPECT_TRUE(sysfs.getPaths("class", "notset").empty());
  EXPECT_EQ(sysfs.getValue("/sys/class"), "");
  sysfs.toCout(true, true, 0);
  sysfs.stats();
  sysfs.deleteAll();
  EXPECT_FALSE(sysfs.exists("class"));
}

TEST(MirrorLoops, LinksThatLeadIntoEachOtherEnd) {
  kivtest::ScratchRoot root;
  link(root, "b", "/sys/loop/a");
  link(root, "a", "/sys/loop/b");
  link(root, "self", "/sys/loop/self");
  link(root, "../loop/up", "/sys/loop/up");
  // A long chain inside the mirror that ends at an attribute.
  root.write("/sys/chain/end/value", "reached\n");
  for (int i = 0; i < 30; ++i)
    link(root, "c" + std::to_string(i + 1), "/sys/chain/c" + std::to_string(i));
  link(root, "end", "/sys/chain/c30");
  // An absolute target is a path of its own, not one relative to the link's directory.
  link(root, root.path("/sys/chain/end"), "/sys/absolute");
  SysFs sysfs;
  sysfs.synchronize(root.path("/sys"));
  EXPECT_EQ(sysfs.getValue(root.path("/sys/loop/a/x")), "");
  EXPECT_EQ(sysfs.getValue(root.path("/sys/loop/self/x/y")), "");
  EXPECT_EQ(sysfs.getValue(root.path("/sys/loop/up/x")), "");
  EXPECT_EQ(sysfs.getValue(root.path("/sys/loop/a")), "b");
  EXPECT_EQ(sysfs.getValue(root.path("/sys/chain/c0/value")), "reached");
  EXPECT_EQ(sysfs.getValue(root.path("/sys/absolute/value")), "reached");
}

// Runs `body` on a thread with a small stack.
void onSmallStack(void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  struct Call {
    void (*body)(void*);
    void* arg;
  } call{body, arg};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->body(c->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(MirrorDeep, AVeryDeepTreeNeedsNoDeepStack) {
  kivtest::ScratchRoot root;
  std::string deep = root.path("/sys/deep");
  const size_t levels = (4000 - deep.size()) / 2;
  for (size_t i = 0; i < levels; ++i) deep += "/d";
  kivtest::makeDirs(deep);
  kivtest::writeFile(deep + "/leaf", "bottom\n");
  struct Args {
    std::string top, deep;
    bool exists = false, found = false;
    std::string value;
  } args{root.path("/sys"), deep, false, false, std::string()};
  onSmallStack(
      [](void* p) {
        auto* a = static_cast<Args*>(p);
        SysFs sysfs;
        sysfs.synchronize(a->top);
        a->exists = sysfs.existsPath(a->deep + "/leaf");
        a->found = sysfs.exists("leaf", "bottom");
        a->value = sysfs.getValue(a->deep + "/leaf");
        sysfs.toCout(false, false, 0);
      },  // the mirror is destroyed here, on the small stack too
      &args);
  EXPECT_GT(levels, 1900u);
  EXPECT_TRUE(args.exists);
  EXPECT_TRUE(args.found);
  EXPECT_EQ(args.value, "bottom");
}

// This machine's interfaces: each class entry's value is the absolute form of the kernel's link.
TEST(MirrorRealSysfs, ClassNetLinksAreTheKernelsTargets) {
  const std::string dir = "/sys/class/net";
  SysFs sysfs;
  std::list<std::string> names;
  if (sysfs.dirList(dir, names) <= 2) GTEST_SKIP() << "no interfaces in " << dir;
  sysfs.synchronize(dir);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(sysfs.existsPath(path));
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    ASSERT_EQ(t.rfind("../../", 0), 0u);  // relative to /sys/class/net
    EXPECT_EQ(sysfs.getValue(path), "/sys/" + t.substr(6));
  }
}

}  // namespace
