#include "kivCommand.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kivTestSupport.h"

namespace {

TEST(KivCommand, CapturesOutputAndExitStatus) {
  auto r = kivcmd::runCommand({"/bin/sh", "-c", "printf 'a\\nb'; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.rawStatus, 3 << 8);  // the undecoded form system() gives
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_EQ(kivcmd::describe(r), "exit status 3");
}

TEST(KivCommand, ArgumentsReachTheProgramVerbatim) {
  kivtest::ScratchRoot root;
  const std::string marker = root.path("/planted");
  const std::string hostile = "x'; touch " + marker + "; echo '$(id) `id` \"q\" | & > <";
  auto r = kivcmd::runCommand({"printf", "%s", hostile});  // found on PATH
  ASSERT_TRUE(r.ok()) << kivcmd::describe(r);
  EXPECT_EQ(r.output, hostile);
  EXPECT_FALSE(root.exists("/planted"));
}

TEST(KivCommand, MissingProgramIsNotStarted) {
  auto r = kivcmd::runCommand({"/nonexistent/kiv-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(kivcmd::describe(r).rfind("not started: ", 0), 0u);
  EXPECT_FALSE(kivcmd::runCommand({}).started);
}

TEST(KivCommand, TimeoutKillsTheWholeGroup) {
  kivcmd::Options opt;
  opt.timeoutMs = 200;
  auto t0 = std::chrono::steady_clock::now();
  // The shell's child keeps the pipe open: only a group kill ends the read.
  auto r = kivcmd::runCommand({"/bin/sh", "-c", "sleep 30; echo late"}, opt);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(KivCommand, StderrModesAndOutputCap) {
  const std::vector<std::string> both = {"/bin/sh", "-c", "echo out; echo err >&2"};
  kivcmd::Options opt;
  opt.stderrMode = kivcmd::StderrMode::Discard;
  EXPECT_EQ(kivcmd::runCommand(both, opt).output, "out\n");
  opt.stderrMode = kivcmd::StderrMode::Merge;
  EXPECT_EQ(kivcmd::runCommand(both, opt).output, "out\nerr\n");

  opt.maxOutput = 10;
  auto r = kivcmd::runCommand({"/bin/sh", "-c", "head -c 100000 /dev/zero"}, opt);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output.size(), 10u);
}

TEST(KivCommand, ChildGetsNullStdinAndOnlyItsOwnEndOfThePipe) {
  // cat ends at once on /dev/null; then count the descriptors that refer to our pipe: only fd 1.
  auto r = kivcmd::runCommand(
      {"/bin/sh", "-c",
       "cat; p=$(readlink /proc/$$/fd/1); n=0; for f in /proc/$$/fd/*; do "
       "[ \"$(readlink $f)\" = \"$p\" ] && n=$((n+1)); done; echo $n"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "1\n");
}

TEST(KivCommand, ChildInheritsNoOtherDescriptorOfOurs) {
  // Log streams (std::ofstream) and other handles opened without O_CLOEXEC must not reach localcli,
  // vim-cmd or esxtop: the child sees its three standard descriptors only.
  kivtest::ScratchRoot root;
  const std::string path = root.dir() + "/held.log";
  std::ofstream log(path, std::ios::out | std::ios::app);
  ASSERT_TRUE(log.is_open());
  int raw = ::open(path.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(raw, 0);
  auto r = kivcmd::runCommand(
      {"/bin/sh", "-c", "n=0; for f in /proc/$$/fd/*; do case ${f##*/} in 0|1|2) ;; *) "
                        "[ \"$(readlink $f)\" = \"$1\" ] && n=$((n+1));; esac; done; echo $n",
       "sh", path});
  ::close(raw);
  ASSERT_TRUE(r.ok()) << kivcmd::describe(r);
  EXPECT_EQ(r.output, "0\n");
}

}  // namespace
