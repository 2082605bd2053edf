#include "kivCommand.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "kivTestDaemon.h"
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

// A process that is gone: no such process, or a zombie waiting for its new parent.
bool gone(pid_t pid) {
  const std::string stat = kivtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool goneSoon(pid_t pid) {
  return kivtest::waitFor([pid] { return gone(pid); }, 2000, 10);
}

// What the child left running in its group when it exited is ended too: a command's helper never
// outlives the command.
TEST(KivCommand, GroupLeftoversEndWithTheCommand) {
  auto r = kivcmd::runCommand({"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(r.ok()) << kivcmd::describe(r);
  const pid_t leftover = std::atoi(r.output.c_str());
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(goneSoon(leftover)) << "sleep " << leftover << " still runs";
}

// abortAll ends a running command and its group at once and refuses every later command; it is
// for good, so it runs in a child process of its own.
TEST(KivCommand, AbortAllEndsRunningCommandsAndRefusesNewOnes) {
  kivtest::ScratchRoot root;
  const std::string pidFile = root.path("/sleep.pid");
  kivtest::RunResult r = kivtest::runInChild([&] {
    kivcmd::Result running;
    std::thread worker([&] {
      running = kivcmd::runCommand({"/bin/sh", "-c", "sleep 30 & echo $! >\"$0\"; wait", pidFile});
    });
    if (!kivtest::waitFor([&] { return !kivtest::readFile(pidFile).empty(); }, 5000, 10)) return 10;
    const pid_t helper = std::atoi(kivtest::readFile(pidFile).c_str());
    const auto start = std::chrono::steady_clock::now();
    kivcmd::abortAll();
    worker.join();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) return 11;
    if (!running.started || !running.aborted || running.ok()) return 12;
    if (kivcmd::describe(running) != "aborted") return 13;
    if (!goneSoon(helper)) return 14;
    const kivcmd::Result later = kivcmd::runCommand({"/bin/true"});
    if (later.started || !later.aborted || later.error != ECANCELED) return 15;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

// stopAll gives the commands a grace: a short one still ends in it, a hung one is ended when it has
// passed, and afterwards nothing starts.
TEST(KivCommand, StopAllEndsCommandsWithinItsGrace) {
  kivtest::RunResult r = kivtest::runInChild([] {
    kivcmd::Result hung;
    std::thread worker([&] { hung = kivcmd::runCommand({"/bin/sh", "-c", "sleep 30"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    kivcmd::stopAll(400);
    const kivcmd::Result quick = kivcmd::runCommand({"/bin/sh", "-c", "echo done"});
    if (!quick.ok() || quick.output != "done\n") return 10;
    kivcmd::stopAll(5000);  // cannot give more time
    worker.join();
    const auto took = std::chrono::steady_clock::now() - start;
    if (took < std::chrono::milliseconds(350) || took > std::chrono::milliseconds(1500)) return 11;
    if (!hung.aborted || hung.timedOut || hung.termSignal != SIGKILL) return 12;
    const kivcmd::Result later = kivcmd::runCommand({"/bin/true"});
    if (later.started || !later.aborted) return 13;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
