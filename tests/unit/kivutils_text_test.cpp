// Text, file and directory utilities, the adapter PCI text and the persistent-storage sync.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

using V = std::vector<std::string>;

class TextUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::processRoot();
    kivtest::useSimBin();
  }
  static const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }
  kivUtils u;
};

// The two ends follow different rules. The rows fit a trim that first drops trailing whitespace
// but never the first character, then drops leading spaces only: " \t" becomes " " and then "",
// while "\t\t" stops at "\t" and a lone "\n" stays.
TEST_F(TextUtils, TrimTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  abc \n", "abc"}, {"\tabc", "\tabc"}, {"   ", ""},   {"\t\t", "\t"},
      {" \t", ""},         {"\n", "\n"},       {"", ""},      {" ", ""},
      {"a b  ", "a b"},    {"  0x1000\n", "0x1000"},          {"\v", "\v"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty value shows that the call overwrites its output even when the
    // result is empty.
    std::string out = "stale";
    u.trimLeadingTrailingSpaces(c.in, out);
    EXPECT_EQ(out, c.out) << "[" << c.in << "]";
  }
}

// A missing start marker means from the beginning of the text, a missing end marker means up to
// its end. The end marker is looked up from the beginning, so one that lies before the start is no
// limit: in "0i0r5" the 'i' at 1 precedes the 'r' at 3 and the rest, "5", comes back.
TEST_F(TextUtils, SubStrTable) {
  struct Case {
    std::string start, end, text, out;
  };
  const std::vector<Case> cases = {
      {"r", "i", "r001i02s03", "001"},   {"i", "s", "r001i02s03", "02"},
      {"r", "i", "0i0r5", "5"},          {"x", "s", "r001i02s03", "r001i02"},
      {"x", "y", "abc", "abc"},          {"r", "z", "r001", "001"},
      {"ab", "ab", "xxabyyab", "yyab"},  // the end marker searched from the start
  };
  for (const auto& c : cases)
    EXPECT_EQ(u.getSubStr(c.start, c.end, c.text), c.out) << c.text;
}

TEST_F(TextUtils, LinesContainingTable) {
  struct Case {
    std::string text, pattern, out;
  };
  const std::vector<Case> cases = {
      {"", "a", ""},
      {"alpha\nbeta\nalphabet\n", "alpha", "alpha\nalphabet\n"},
      {"x\nlast alpha", "alpha", "last alpha\n"},  // a last line without its newline gets one
      {"a\n\nb\n", "", "a\n\nb\n"},                // an empty line is a line; no line after the end
      {"one\ntwo\n", "three", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kivUtils::linesContaining(c.text, c.pattern), c.out) << c.text;
  // The predicate decides line by line, and here too the last line gains the newline it lacked. An
  // empty line would be harmless to this lambda, since line[0] of an empty std::string is the
  // terminating NUL.
  EXPECT_EQ(kivUtils::keptLines("  A: 1\nError\n  B: 2",
                                [](const std::string& line) { return line[0] == ' '; }),
            "  A: 1\n  B: 2\n");
}

// The first matching line comes back as it stands in the file, with its newline only if it has
// one, unlike linesContaining, which adds it. A missing file, a null path and no match all give
// "", so a caller cannot tell them apart.
TEST_F(TextUtils, LineFromFile) {
  EXPECT_EQ(u.getLineFromFile(root().path("/none").c_str(), "x"), "");
  EXPECT_EQ(u.getLineFromFile(nullptr, "x"), "");
  root().write("/f.txt", "alpha\nbeta\ngamma key here\nkey again\n");
  EXPECT_EQ(u.getLineFromFile(root().path("/f.txt").c_str(), "key"), "gamma key here\n");
  EXPECT_EQ(u.getLineFromFile(root().path("/f.txt").c_str(), ""), "alpha\n");
  EXPECT_EQ(u.getLineFromFile(root().path("/f.txt").c_str(), "zeta"), "");
  root().write("/g.txt", "one\nlast key");
  EXPECT_EQ(u.getLineFromFile(root().path("/g.txt").c_str(), "key"), "last key");
}

// The return value tells whether the adapter list could be read, not whether an address was found:
// 1 with the output untouched means no address. A caller therefore has to preset the output and
// compare it afterwards.
TEST_F(TextUtils, PciStringOfAnAdapter) {
  kivtest::installLocalcliFixtures(root());
  std::string out = "untouched";
  EXPECT_EQ(u.getPCIString("vmhba2", out), 1);
  EXPECT_EQ(out, "0000:3b:00.0");
  EXPECT_EQ(u.getPCIString("VMHBA3", out), 1);  // case ignored
  EXPECT_EQ(out, "0000:d8:00.0");
  EXPECT_EQ(kivtest::localcliCalls(root()).back(), "storage core adapter list");

  out = "untouched";
  EXPECT_EQ(u.getPCIString("vmhba64", out), 1);  // no parentheses on its line
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(u.getPCIString("vmhba99", out), 1);  // no line at all
  EXPECT_EQ(out, "untouched");

  struct Case {
    std::string list, name, out;
  };
  // These rows feed list text straight to the parser, without a command. In the second row ')'
  // stands at 7 and '(' at 11, so there is no closing bracket after the opening one and the result
  // runs to the end of the text, newline included.
  for (const auto& c : std::vector<Case>{
           {"vmhba1 x (0000:03:00.0) y\n", "vmhba1", "0000:03:00.0"},
           {"vmhba1 ) x (0000:03:00.0\n", "vmhba1", "0000:03:00.0\n"},  // ')' first: rest after '('
           {"vmhba1 (a)\nvmhba10 (b)\n", "vmhba1", "a"},               // a pattern, as grep -i
           {"vmhba1 (a)\n", "[", "none"},                              // no valid pattern
       }) {
    std::string o = "none";
    kivUtils::pciStringFromAdapterList(c.list, c.name, o);
    EXPECT_EQ(o, c.out) << c.list;
  }

  kivtest::setLocalcliStatus(root(), "storage_core_adapter_list", 1);
  out = "untouched";
  EXPECT_EQ(u.getPCIString("vmhba2", out), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_NE(kivtest::mainLogOf(root()).find("[ERROR]   233 KIV_UTILS: Error occurred in "
                                             "identifying PCI string."),
            std::string::npos);
  // The forced exit code lives in the shared root, so it is taken back here; later adapter queries
  // on that root would otherwise fail.
  kivtest::setLocalcliStatus(root(), "storage_core_adapter_list", 0);
}

// Each name would create the marker file if it were pasted into a shell line: by closing a single
// or double quote, by command substitution in both spellings, or by a pipe. Here they are plain
// patterns that match no line, hence 1 and an untouched output.
TEST_F(TextUtils, AdapterNameNeverReachesAShell) {
  kivtest::installLocalcliFixtures(root());
  const std::string marker = root().path("/planted");
  for (const std::string& name : {"vmhba2'; touch " + marker + "; echo '",
                                  "vmhba2\" ; touch " + marker + " ; \"", "$(touch " + marker + ")",
                                  "`touch " + marker + "`", "vmhba2 | touch " + marker}) {
    std::string out = "untouched";
    EXPECT_EQ(u.getPCIString(name, out), 1);
    EXPECT_EQ(out, "untouched") << name;
  }
  EXPECT_FALSE(root().exists("/planted"));
  // localcli itself only ever got its fixed arguments.
  for (const auto& call : kivtest::localcliCalls(root()))
    EXPECT_EQ(call.find("touch"), std::string::npos) << call;
}

// An errno value the C library has no name for must still give strerror's own text, not an empty
// one.
TEST_F(TextUtils, ErrorDescription) {
  EXPECT_EQ(u.getErrorDescription(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(u.getErrorDescription(99999), std::strerror(99999));
}

// The result is a status, not a count: 5 for a directory that was read, however many names were
// kept, 0 for a link that is refused, -1 for a missing path.
TEST_F(TextUtils, DirectoryListings) {
  for (const char* n : {"a", "c", "b"}) root().write(std::string("/d/") + n, "");
  V names = {"x"};
  EXPECT_EQ(u.dirList(root().path("/d"), names), 5);
  // The "x" was in the vector first and comes out last, so the call keeps what it is given and
  // sorts the whole vector.
  EXPECT_EQ(names, (V{"a", "b", "c", "x"}));

  for (const char* n : {"mlx5_ib0", "ib1", "eth0"}) root().mkdir(std::string("/ib/") + n);
  names = {"old"};
  EXPECT_EQ(u.dirListIB(root().path("/ib"), names), 5);
  EXPECT_EQ(names, (V{"ib1", "mlx5_ib0", "old"}));

  for (const char* n : {"0000:03:00.0", "ffff:00:00.0", "pci0000:00"}) root().mkdir(std::string("/pci/") + n);
  names.clear();
  EXPECT_EQ(u.dirPciList(root().path("/pci"), names), 5);
  EXPECT_EQ(names, (V{"0000:03:00.0"}));

  for (const char* n : {"nvme0n1", "nvme0n2", "nvme1n1"}) root().mkdir(std::string("/nvme/") + n);
  names = {"first"};
  EXPECT_EQ(u.dirListNvmeNameSpaces(root().path("/nvme"), "nvme0n", names), 5);
  // This listing differs from the others: existing entries stay in front and the new names follow
  // in descending order. An empty filter, as used next, takes every name.
  EXPECT_EQ(names, (V{"first", "nvme0n2", "nvme0n1"}));
  names.clear();
  EXPECT_EQ(u.dirListNvmeNameSpaces(root().path("/nvme"), "", names), 5);
  EXPECT_EQ(names, (V{"nvme1n1", "nvme0n2", "nvme0n1"}));

  // A link: refused by the three, followed by the namespace listing.
  ASSERT_EQ(::symlink(root().path("/nvme").c_str(), root().path("/link").c_str()), 0);
  names.clear();
  EXPECT_EQ(u.dirList(root().path("/link"), names), 0);
  EXPECT_EQ(u.dirListIB(root().path("/link"), names), 0);
  EXPECT_EQ(u.dirPciList(root().path("/link"), names), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(u.dirListNvmeNameSpaces(root().path("/link"), "nvme1", names), 5);
  EXPECT_EQ(names, V{"nvme1n1"});

  EXPECT_EQ(u.dirList(root().path("/missing"), names), -1);
  // A relative path is read from the top: "tmp" is /tmp, where the scratch root lives.
  const std::string relative = root().path("/d").substr(1);
  names.clear();
  EXPECT_EQ(u.dirList(relative, names), 5);
  EXPECT_EQ(names, (V{"a", "b", "c"}));
}

TEST_F(TextUtils, PersistentStorageSyncWarnings) {
  const std::string w1 = "[WARNING] 2277 KIV_UTILS: Failed to synchronize persistent storage.";
  const std::string w2 = "[WARNING] 2267 KIV_UTILS: Failed to synchronize persistent storage: ";

  kivtest::installFakeVimCmd(root(), 0);
  u.synchronizePersistentStorage();
  EXPECT_EQ(kivtest::vimCmdCalls(root()), V{"hostsvc/firmware/sync_config"});
  // The log only grows, so the absence of a warning has to be checked before the failing runs
  // below write one.
  EXPECT_EQ(kivtest::mainLogOf(root()).find("synchronize persistent storage"), std::string::npos);

  kivtest::installFakeVimCmd(root(), 1);
  u.synchronizePersistentStorage();
  // The warning shows the raw wait status, which carries the exit code in its second byte: exit
  // code 1 appears as 0x100.
  EXPECT_NE(kivtest::mainLogOf(root()).find(w1 + " (0x100)"), std::string::npos)
      << kivtest::mainLogOf(root());

  // No vim-cmd at all: it cannot be started; errno and its text.
  ASSERT_EQ(::unlink(root().path("/bin/vim-cmd").c_str()), 0);
  u.synchronizePersistentStorage();
  EXPECT_NE(kivtest::mainLogOf(root()).find(w2 + "[2] - [" + std::strerror(ENOENT) + "]"),
            std::string::npos)
      << kivtest::mainLogOf(root());
}

}  // namespace
