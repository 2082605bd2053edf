/*
 * Exercises the sysfs and proc readers, directory filters, timers and file readers against small
 * files under a scratch root. The fixture gives each test a new root, and attr writes one
 * attribute and returns its full path for readers that take a path. Functions that take just an
 * interface name, or nothing, look under the same root themselves. Results are compared with fixed
 * values, including the distinct answer each reader gives for a missing or unconvertible file.
 */
#include "kivSysfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kivTestSupport.h"

namespace {

struct Freer {
  // The tested functions hand out memory that the caller releases with free, so the default delete
  // of unique_ptr would not match.
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

class Sysfs : public ::testing::Test {
 protected:
  std::string attr(const std::string& name, const std::string& content) {
    root.write("/sys/test/" + name, content);
    return root.path("/sys/test/" + name);
  }
  kivtest::ScratchRoot root;
};

TEST_F(Sysfs, TextAndBytes) {
  Owned<char> s(get_sysfs_str(attr("a", "first\nsecond\n").c_str()));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s.get(), "first");

  uint64_t n = 0;
  Owned<char> b(get_sysfs_buf(root.path("/sys/test/a").c_str(), &n));
  ASSERT_NE(b, nullptr);
  // The length is passed because the buffer is taken as bytes. It counts both newlines, 13 bytes
  // here, where the text reader stopped before the first newline.
  EXPECT_EQ(std::string(b.get(), n), "first\nsecond\n");

  EXPECT_EQ(get_sysfs_str(root.path("/sys/test/missing").c_str()), nullptr);
  // 77 is a marker: a failed read must leave the caller's length as it was.
  n = 77;
  EXPECT_EQ(get_sysfs_buf(root.path("/sys/test/missing").c_str(), &n), nullptr);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(get_sysfs_str(attr("empty", "").c_str()), nullptr);
  // The explicit length 2 keeps the NUL in the content. A text that starts with NUL is reported as
  // a failure, not as an empty string.
  EXPECT_EQ(get_sysfs_str(attr("nul", std::string("\0x", 2)).c_str()), nullptr);
  // An empty first line is a text of its own (empty), not a failure.
  Owned<char> e(get_sysfs_str(attr("nl", "\n").c_str()));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e.get(), "");

  // More than one page: only the first 4096 bytes are read.
  std::string big(5000, 'x');
  Owned<char> l(get_sysfs_str(attr("big", big).c_str()));
  EXPECT_EQ(std::string(l.get()).size(), 4096u);
  Owned<char> lb(get_sysfs_buf(root.path("/sys/test/big").c_str(), &n));
  EXPECT_EQ(n, 4096u);
}

TEST_F(Sysfs, TypedReadersTable) {
  const std::string missing = root.path("/sys/test/none");
  // Failure is reported as all ones in the width of the reader, here 16 bits. The same answer
  // comes from a file that is missing and from one that holds no number.
  EXPECT_EQ(get_sysfs_shex(attr("h", "0x1f\n").c_str()), 0x1F);
  EXPECT_EQ(get_sysfs_shex(attr("nl", "\n").c_str()), 0xFFFF);
  EXPECT_EQ(get_sysfs_shex(missing.c_str()), 0xFFFF);
  EXPECT_EQ(get_sysfs_chex(attr("c", "7f").c_str()), 0x7F);
  EXPECT_EQ(get_sysfs_chex(missing.c_str()), 0xFF);
  EXPECT_EQ(get_sysfs_ihex(attr("i", "0x8086\n").c_str()), 0x8086u);
  EXPECT_EQ(get_sysfs_ihex(missing.c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(get_sysfs_llhex(attr("ll", "500605b0000272d0\n").c_str()), 0x500605b0000272d0ull);
  EXPECT_EQ(get_sysfs_llhex(missing.c_str()), ~0ull);
  EXPECT_EQ(get_sysfs_lhex(attr("l", "ff").c_str()), 0xFFu);
  EXPECT_EQ(get_sysfs_lhex(missing.c_str()), ~0ull);
  // One below the failure value 0xFFFFFFFF, so this is the largest number that a caller can tell
  // from a failed read.
  EXPECT_EQ(get_sysfs_uint(attr("u", "4294967294\n").c_str()), 4294967294u);
  EXPECT_EQ(get_sysfs_uint(missing.c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(get_sysfs_ullong(attr("ul", "18446744073709551614").c_str()), 18446744073709551614ull);
  EXPECT_EQ(get_sysfs_ullong(missing.c_str()), ~0ull);
  EXPECT_EQ(get_sysfs_int(attr("d", "-42\n").c_str()), -42);
  EXPECT_EQ(get_sysfs_int(attr("bad", "abc\n").c_str()), -1);
  EXPECT_EQ(get_sysfs_int(missing.c_str()), -1);
  EXPECT_EQ(get_sysfs_llong(attr("ld", "-9000000000").c_str()), -9000000000LL);
  EXPECT_EQ(get_sysfs_llong(missing.c_str()), -1);

  int v = 5;
  // The file bad still holds abc from the get_sysfs_int check above, so this line depends on that
  // one having run.
  EXPECT_EQ(_get_sysfs_numeric(root.path("/sys/test/bad").c_str(), "%d", &v), 0);
  EXPECT_EQ(v, 5);  // read but not converted: 0, value untouched
  EXPECT_EQ(_get_sysfs_numeric(missing.c_str(), "%d", &v), -1);
}

dirent entry(const char* name) {
  // Fields other than the name stay zero, so the filters cannot rely on the entry type.
  dirent d{};
  std::snprintf(d.d_name, sizeof d.d_name, "%s", name);
  return d;
}

TEST_F(Sysfs, DirectoryFilters) {
  struct Case {
    const char* name;
    int file, pci, proc;
  };
  // Just "." and ".." are refused as files, while other names with a leading dot pass. A PCI name
  // needs its device and function part, so "0000:00" fails, and a process name must be digits
  // throughout, so "0abc" fails.
  const std::vector<Case> cases = {
      {".", 0, 0, 0},          {"..", 0, 0, 0},         {"..a", 1, 0, 0},
      {".x", 1, 0, 0},         {"0000:00:1f.3", 1, 1, 0}, {"pci0000:00", 1, 0, 0},
      {"0000:00", 1, 0, 0},    {"1234", 1, 0, 1},       {"0abc", 1, 0, 0},
      {"self", 1, 0, 0},
  };
  for (const auto& c : cases) {
    dirent d = entry(c.name);
    EXPECT_EQ(file_select(&d), c.file) << c.name;
    EXPECT_EQ(pci_select(&d), c.pci) << c.name;
    EXPECT_EQ(proc_select(&d), c.proc) << c.name;
  }

  // An Ethernet address has 6 bytes and an InfiniBand one 20, and this length decides. lo has no
  // addr_len file here and is refused.
  root.write("/sys/class/net/eth0/addr_len", "6\n");
  root.write("/sys/class/net/ib0/addr_len", "20\n");
  dirent eth = entry("eth0"), ib = entry("ib0"), lo = entry("lo"), dot = entry(".");
  EXPECT_EQ(enet_select(&eth), 1);
  EXPECT_EQ(enet_select(&ib), 0);
  EXPECT_EQ(enet_select(&lo), 0);
  EXPECT_EQ(enet_select(&dot), 0);
}

TEST_F(Sysfs, Uptime) {
  EXPECT_EQ(uptime(), 0ul);  // no /proc/uptime under the root
  root.write("/proc/uptime", "12345.67 54321.00\n");
  // The result is in hundredths of a second: 12345.67 becomes 1234567.
  EXPECT_EQ(uptime(), 1234567ul);
  root.write("/proc/uptime", "garbage\n");
  EXPECT_EQ(uptime(), 0ul);
}

TEST_F(Sysfs, ElapsedTimeCounter) {
  struct timeval counter[2];
  ASSERT_EQ(init_etime(counter), 0);
  // Moving the mark back gives a known interval without a sleep.
  counter[1].tv_sec -= 2;  // pretend the mark was set 2.0 s earlier
  uint32_t ms = get_etime(counter);
  EXPECT_GE(ms, 2000u);
  EXPECT_LT(ms, 3000u);
  // The reading became the new mark: the next interval is short.
  counter[1].tv_usec -= 1500;
  // Borrows a second so that tv_usec stays in 0 to 999999: 700 - 1500 = -800 becomes 999200 with
  // one second less.
  if (counter[1].tv_usec < 0) {
    counter[1].tv_usec += 1000000;
    counter[1].tv_sec -= 1;
  }
  uint32_t us = get_uetime(counter);
  EXPECT_GE(us, 1500u);
  // Had get_etime kept the old mark, more than 2000000 microseconds would be measured here.
  EXPECT_LT(us, 1000000u);
}

TEST_F(Sysfs, NicPort) {
  // eth1 alone on its device, whose address ends in function 1: port 2.
  root.mkdir("/sys/devices/pci0000:00/0000:03:00.1/net/eth1");
  root.mkdir("/sys/class/net/eth1");
  ASSERT_EQ(::symlink(root.path("/sys/devices/pci0000:00/0000:03:00.1").c_str(),
                      root.path("/sys/class/net/eth1/device").c_str()),
            0);
  EXPECT_EQ(get_nic_port("eth1"), 2);

  // Two interfaces on one device: the position decides.
  root.mkdir("/sys/class/net/eth3/device/net/eth2");
  root.mkdir("/sys/class/net/eth3/device/net/eth3");
  // eth3 comes second after eth2 in the device's list, which makes it port 2.
  EXPECT_EQ(get_nic_port("eth3"), 2);
  // Not in its device's list, or no device at all.
  root.mkdir("/sys/class/net/eth9/device/net/eth8");
  EXPECT_EQ(get_nic_port("eth9"), -1);
  EXPECT_EQ(get_nic_port("nothere"), -1);
  // First of its device but no link to read: 1.
  root.mkdir("/sys/class/net/eth5/device/net/eth5");
  EXPECT_EQ(get_nic_port("eth5"), 1);
}

TEST_F(Sysfs, WholeFileAndLines) {
  EXPECT_EQ(ReadFile(nullptr), nullptr);
  EXPECT_EQ(ReadFile(root.path("/none").c_str()), nullptr);

  std::string big;
  for (int i = 0; i < 1000; ++i) big += "line " + std::to_string(i) + "\n";
  // The text is 8890 bytes long, so this reader must go past the 4096 bytes at which the sysfs
  // readers stop.
  Owned<file_data> whole(ReadFile(attr("big", big).c_str()));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->length, static_cast<int32_t>(big.size()));
  EXPECT_EQ(std::string(whole->data, static_cast<size_t>(whole->length)), big);
  EXPECT_EQ(whole->data[whole->length], '\0');

  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  // A line counts once its newline is there, so "a\nb" gives one line and "ab" none. A NUL inside
  // a line ends its text early: "x\0y" compares equal to "x".
  const std::vector<Case> cases = {
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a"}},
      {"ab", {}},
      {"", {}},
      {std::string("x\0y\nz\n", 6), {std::string("x"), "z"}},
  };
  for (const auto& c : cases) {
    file_lines* fl = ReadFileLines(attr("f", c.content).c_str());
    ASSERT_NE(fl, nullptr);
    // Stops before the loop on a wrong count, because a larger one would index past the expected
    // lines.
    ASSERT_EQ(fl->count, c.lines.size()) << c.content;
    for (uint32_t i = 0; i < fl->count; ++i) EXPECT_EQ(fl->line[i], c.lines[i]);
    // The file pointer is read from fl, so fl has to be freed last.
    std::free(fl->file);
    std::free(fl);
  }
}

}  // namespace
